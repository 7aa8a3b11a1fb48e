// Calls into Python, attribute access and tables of interned names kept in module state.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <initializer_list>

namespace kv {

// Wraps C-API calls so that results come back as owned `object` values and failures go through
// check, check_status or raise_pending. The ptr overloads let the call templates take handles,
// objects and raw pointers alike; they only borrow, so the caller keeps the arguments alive during
// the call. Those pointers are laid out in a stack array for vectorcall. Interned names are
// created up front, and the owner of a table must forward traverse and clear to it.
inline PyObject* ptr(handle h) noexcept { return h.get(); }
inline PyObject* ptr(const object& o) noexcept { return o.get(); }
inline PyObject* ptr(PyObject* p) noexcept { return p; }

inline object getattr(handle o, PyObject* name) { return check(PyObject_GetAttr(o.get(), name)); }
inline object getattr(handle o, const char* name) {
    return check(PyObject_GetAttrString(o.get(), name));
}
inline void setattr(handle o, PyObject* name, handle value) {
    check_status(PyObject_SetAttr(o.get(), name, value.get()));
}

// callable(args...): every argument positional; the callable is any reference.
template <class C, class... A>
inline object call(const C& callable, const A&... args) {
    // Slot 0 is a spare that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite during the
    // call, for example to put self in front without copying; hence argv + 1.
    PyObject* argv[1 + sizeof...(A)] = {nullptr, ptr(args)...};
    return check(compat::vectorcall(ptr(callable), argv + 1,
                                    sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(args..., name=value...): the last len(kwnames) arguments are the keyword values.
template <class... A>
inline object call_kw(handle callable, handle kwnames, const A&... args) {
    PyObject* argv[1 + sizeof...(A)] = {nullptr, ptr(args)...};
    const size_t nkw = static_cast<size_t>(PyTuple_GET_SIZE(kwnames.get()));
    // Vectorcall counts positionals only and reads the keyword values right after them: three args
    // with one keyword name give npos 2. kwnames must not be longer than args, or this unsigned
    // subtraction wraps.
    const size_t npos = sizeof...(A) - nkw;
    return check(compat::vectorcall(callable.get(), argv + 1,
                                    npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

// obj.name(args...), without making a bound method where the interpreter allows it.
template <class... A>
inline object call_method(handle obj, PyObject* name, const A&... args) {
#if PY_VERSION_HEX >= 0x03090000
    // obj is itself the first argument and is counted, so no spare slot is needed; here the flag
    // lets argv[0] be changed temporarily.
    PyObject* argv[] = {obj.get(), ptr(args)...};
    return check(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
#else
    object method = getattr(obj, name);
    return call(method.borrowed(), args...);
#endif
}

inline object str(handle o) { return check(PyObject_Str(o.get())); }
inline object text(const char* s) { return check(PyUnicode_FromString(s)); }
inline object integer(long long v) { return check(PyLong_FromLongLong(v)); }
inline object real(double v) { return check(PyFloat_FromDouble(v)); }

inline bool truthy(handle o) { return check_status(PyObject_IsTrue(o.get())) != 0; }

inline object getitem(handle o, PyObject* key) { return check(PyObject_GetItem(o.get(), key)); }

// Names interned once per module and released with it.
template <size_t N>
class interned {
public:
    void init(const char* const (&texts)[N]) {
        // Run this once, on an empty table: entries are overwritten without being released. If a
        // name fails, the later slots stay null, which traverse and clear accept.
        for (size_t i = 0; i < N; ++i) {
            items_[i] = PyUnicode_InternFromString(texts[i]);
            if (items_[i] == nullptr) {
                raise_pending();
            }
        }
    }
    PyObject* operator[](size_t i) const noexcept { return items_[i]; }
    int traverse(visitproc visit, void* arg) noexcept {
        for (PyObject* p : items_) {
            Py_VISIT(p);
        }
        return 0;
    }
    void clear() noexcept {
        for (PyObject*& p : items_) {
            Py_CLEAR(p);
        }
    }

private:
    PyObject* items_[N] = {};
};

// A tuple of interned names, as vectorcall wants for keyword names.
inline object name_tuple(const char* const* names, size_t count) {
    object t = check(PyTuple_New(static_cast<Py_ssize_t>(count)));
    for (size_t i = 0; i < count; ++i) {
        PyObject* s = PyUnicode_InternFromString(names[i]);
        if (s == nullptr) {
            raise_pending();
        }
        // Steals s, so t alone owns the names and releases those already stored if a later one
        // fails.
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), s);
    }
    return t;
}
inline object name_tuple(std::initializer_list<const char*> names) {
    return name_tuple(names.begin(), names.size());
}

}  // namespace kv
