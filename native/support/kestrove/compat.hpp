// Version guards for C-API calls newer than the oldest interpreter we support (3.8).
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

// Before 3.9 PyMODINIT_FUNC gives the entry point no visibility of its own; we build with hidden
// symbols, so the interpreter would not find PyInit_<name> in the shared library.
#if PY_VERSION_HEX < 0x03090000 && defined(__GNUC__) && !defined(_WIN32) && !defined(__CYGWIN__)
#undef PyMODINIT_FUNC
#define PyMODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*
#endif

namespace kv::compat {

// Py_NewRef arrived in 3.10.
inline PyObject* new_ref(PyObject* o) noexcept {
    Py_INCREF(o);
    return o;
}

// PyModule_AddObjectRef arrived in 3.10; before it, PyModule_AddObject steals only on success.
inline int module_add_ref(PyObject* module, const char* name, PyObject* value) {
#if PY_VERSION_HEX >= 0x030A0000
    return PyModule_AddObjectRef(module, name, value);
#else
    Py_XINCREF(value);
    int rc = PyModule_AddObject(module, name, value);
    if (rc < 0) {
        Py_XDECREF(value);
    }
    return rc;
#endif
}

// Py_SET_SIZE arrived in 3.9.
inline void set_size(PyObject* o, Py_ssize_t size) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_SIZE(o, size);
#else
    Py_SIZE(o) = size;
#endif
}

// Vectorcall was provisional (underscored) in 3.8.
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#endif
}

// Member-table constants were renamed (and moved into Python.h) in 3.12.
#if PY_VERSION_HEX >= 0x030C0000
constexpr int member_ssize_t = Py_T_PYSSIZET;
constexpr int member_readonly = Py_READONLY;
#else
constexpr int member_ssize_t = T_PYSSIZET;
constexpr int member_readonly = READONLY;
#endif

// Heap types bound to their module exist from 3.9; 3.8 builds them from the PyType_Spec alone.
inline PyObject* type_from_spec(PyObject* module, PyType_Spec* spec) {
#if PY_VERSION_HEX >= 0x03090000
    return PyType_FromModuleAndSpec(module, spec, nullptr);
#else
    (void)module;
    return PyType_FromSpec(spec);
#endif
}

// The pending exception as one object (3.12+) or as a normalised triple (before).
struct pending_error {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = nullptr;
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
#endif
};

inline pending_error fetch_error() {
    pending_error e;
#if PY_VERSION_HEX >= 0x030C0000
    e.exc = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&e.type, &e.value, &e.tb);
    if (e.type) {
        PyErr_NormalizeException(&e.type, &e.value, &e.tb);
        if (e.tb && e.value) {
            PyException_SetTraceback(e.value, e.tb);
        }
    }
#endif
    return e;
}

inline void restore_error(pending_error& e) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(e.exc);
    e.exc = nullptr;
#else
    PyErr_Restore(e.type, e.value, e.tb);
    e.type = e.value = e.tb = nullptr;
#endif
}

inline void clear_error(pending_error& e) {
#if PY_VERSION_HEX >= 0x030C0000
    Py_CLEAR(e.exc);
#else
    Py_CLEAR(e.type);
    Py_CLEAR(e.value);
    Py_CLEAR(e.tb);
#endif
}

// The exception object itself (borrowed), or nullptr.
inline PyObject* error_value(const pending_error& e) {
#if PY_VERSION_HEX >= 0x030C0000
    return e.exc;
#else
    return e.value;
#endif
}

inline bool has_error(const pending_error& e) { return error_value(e) != nullptr; }

}  // namespace kv::compat

namespace kv::compat {

// The exception being handled, as sys.exc_info() sees it: one object from 3.11, a triple before.
struct handled_error {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* exc = nullptr;
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
#endif
};

// The innermost handled exception on the thread's stack (new references); empty when none.
inline handled_error get_handled() noexcept {
    handled_error h;
#if PY_VERSION_HEX >= 0x030B0000
    h.exc = PyErr_GetHandledException();
#else
    PyErr_GetExcInfo(&h.type, &h.value, &h.tb);
    if (h.type == nullptr || h.type == Py_None) {  // the interpreter marks "none" either way
        Py_CLEAR(h.type);
        Py_CLEAR(h.value);
        Py_CLEAR(h.tb);
    }
#endif
    return h;
}

// The same exception object, or both empty.
inline bool same_handled(const handled_error& a, const handled_error& b) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return a.exc == b.exc;
#else
    return a.type == b.type && a.value == b.value;
#endif
}

// Makes h the handled exception of the innermost frame's slot; takes h's references.
inline void set_handled(handled_error& h) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(h.exc);
    Py_CLEAR(h.exc);
#else
    PyErr_SetExcInfo(h.type, h.value, h.tb);  // steals all three
    h.type = h.value = h.tb = nullptr;
#endif
}

// The handled state of an `except` that caught exc (an exception instance), with its traceback.
inline handled_error handled_of(PyObject* exc) noexcept {
    handled_error h;
#if PY_VERSION_HEX >= 0x030B0000
    Py_XINCREF(exc);
    h.exc = exc;
#else
    if (exc != nullptr) {
        h.type = new_ref(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
        h.value = new_ref(exc);
        h.tb = PyException_GetTraceback(exc);
    }
#endif
    return h;
}

inline void clear_handled(handled_error& h) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    Py_CLEAR(h.exc);
#else
    Py_CLEAR(h.type);
    Py_CLEAR(h.value);
    Py_CLEAR(h.tb);
#endif
}

}  // namespace kv::compat
