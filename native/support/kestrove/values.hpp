// Numbers read out of Python objects in place, without running any Python code.
#pragma once

#include "compat.hpp"

#include <cstring>

namespace kv {

// An exact int within 64 bits, into `v`.
inline bool small_int(PyObject* o, long long& v) noexcept {
    int overflow = 0;
    if (!PyLong_CheckExact(o)) {
        return false;
    }
    v = PyLong_AsLongLongAndOverflow(o, &overflow);
    return overflow == 0;
}

// Whether a buffer format string describes one C double in native byte order.
inline bool is_double_format(const char* format) noexcept {
    if (format == nullptr) {
        return false;  // no format means unsigned bytes
    }
    const unsigned short one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    if (format[0] == '@' || format[0] == '=' || format[0] == (first == 1 ? '<' : '>')) {
        ++format;
    }
    return std::strcmp(format, "d") == 0;
}

// A one-dimensional buffer of C doubles, held while alive; ok() is false when `source` (which
// may be null) exports none. Asking runs code only for a type whose buffer is defined in Python.
class double_buffer {
public:
    explicit double_buffer(PyObject* source) noexcept {
        if (source == nullptr || !PyObject_CheckBuffer(source)) {
            return;
        }
        if (PyObject_GetBuffer(source, &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return;
        }
        ok_ = view_.ndim == 1 && view_.itemsize == static_cast<Py_ssize_t>(sizeof(double)) &&
              is_double_format(view_.format);
        if (!ok_) {
            PyBuffer_Release(&view_);  // another layout: the object is free to change again
        }
    }
    ~double_buffer() {
        if (ok_) {
            PyBuffer_Release(&view_);
        }
    }
    double_buffer(const double_buffer&) = delete;
    double_buffer& operator=(const double_buffer&) = delete;

    bool ok() const noexcept { return ok_; }
    Py_ssize_t size() const noexcept { return ok_ ? view_.shape[0] : 0; }
    const char* base() const noexcept { return static_cast<const char*>(view_.buf); }
    Py_ssize_t stride() const noexcept { return view_.strides[0]; }
    // memcpy: a buffer's items need not be aligned.
    double operator[](Py_ssize_t i) const noexcept {
        double v;
        std::memcpy(&v, base() + i * stride(), sizeof v);
        return v;
    }

private:
    Py_buffer view_{};
    bool ok_ = false;
};

}  // namespace kv
