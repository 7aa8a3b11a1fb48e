// Python's operators on any reference, and `for i in range(bound)` as the interpreter runs it: for
// native code that must do what its Python counterpart does, operation by operation.
#pragma once

#include "call.hpp"
#include "values.hpp"

#include <climits>

namespace kv::py {

template <PyObject* (*F)(PyObject*, PyObject*)>
struct binary_op {
    template <class A, class B>
    object operator()(const A& a, const B& b) const {
        return check(F(ptr(a), ptr(b)));
    }
};
inline constexpr binary_op<PyNumber_Add> add;
inline constexpr binary_op<PyNumber_Subtract> sub;
inline constexpr binary_op<PyNumber_Multiply> mul;
inline constexpr binary_op<PyNumber_TrueDivide> truediv;
inline constexpr binary_op<PyNumber_InPlaceAdd> iadd;
inline constexpr binary_op<PyNumber_Remainder> mod;
inline constexpr binary_op<PyObject_GetItem> item;

// a <op> b as a condition, op one of Py_LT .. Py_GE.
template <class A, class B>
bool compare(const A& a, const B& b, int op) {
    return check_status(PyObject_RichCompareBool(ptr(a), ptr(b), op)) != 0;
}

// seq[lo:hi]. An exact list's items are copied only once the new list exists: making it can run
// code that changes the list, and CPython's own list slicing then reads freed items (before 3.12).
template <class S, class L, class H>
object slice(const S& seq, const L& lo, const H& hi) {
    long long l, h;
    PyObject* s = ptr(seq);
    if (!PyList_CheckExact(s) || !small_int(ptr(lo), l) || !small_int(ptr(hi), h) || l < 0 || h < l) {
        object bounds = check(PySlice_New(ptr(lo), ptr(hi), nullptr));
        return item(seq, bounds);
    }
    object out = check(PyList_New(0));
    for (long long k = l; k < h && k < PyList_GET_SIZE(s); ++k) {
        check_status(PyList_Append(out.get(), PyList_GET_ITEM(s, k)));
    }
    return out;
}

// `for i in range(bound)` with whatever `range` names: counted here for the built-in over an exact
// int (and then resumable at any position), iterated as Python does otherwise.
class range_loop {
public:
    template <class R, class B>
    range_loop(const R& range_fn, const B& bound) {
        if (ptr(range_fn) == reinterpret_cast<PyObject*>(&PyRange_Type) && PyLong_CheckExact(ptr(bound))) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(ptr(bound), &overflow);
            counted_ = true;
            stop_ = overflow > 0 ? LLONG_MAX : overflow < 0 || v < 0 ? 0 : v;
            return;
        }
        object values = call(range_fn, bound);
        iter_ = check(PyObject_GetIter(values.get()));
    }
    bool next(object& i) {
        if (++steps_ % 1024 == 0) {
            check_status(PyErr_CheckSignals());
        }
        if (counted_) {
            if (cur_ >= stop_) {
                return false;
            }
            i = integer(cur_++);
            return true;
        }
        PyObject* v = PyIter_Next(iter_.get());
        if (v == nullptr && PyErr_Occurred()) {
            raise_pending();
        }
        i = object::steal(v);
        return v != nullptr;
    }
    bool counted() const noexcept { return counted_; }
    long long at() const noexcept { return cur_ - 1; }  // the value last given, when counted
    long long stop() const noexcept { return stop_; }
    void resume_at(long long position) noexcept { cur_ = position; }

private:
    bool counted_ = false;
    long long cur_ = 0, stop_ = 0;
    unsigned steps_ = 0;
    object iter_;
};

}  // namespace kv::py
