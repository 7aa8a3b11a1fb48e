// Module-level helpers: state access, late-bound names, imports with fallback, plain classes.
#pragma once

#include "call.hpp"

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

namespace kv {

template <class State>
inline State& state_of(PyObject* module) noexcept {
    return *static_cast<State*>(PyModule_GetState(module));
}

// For m_traverse and m_clear: before 3.9 the GC may visit a module whose state is not allocated.
template <class State>
inline State* state_if_any(PyObject* module) noexcept {
    return static_cast<State*>(PyModule_GetState(module));
}

// Binds `value` as a module attribute.
inline void add(PyObject* module, const char* name, const object& value) {
    check_status(compat::module_add_ref(module, name, value.get()));
}

// A module-level name as Python resolves a global at the moment of use: module dict, builtins.
inline object global(PyObject* module, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (found == nullptr && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins != nullptr) {
            found = PyDict_GetItemWithError(builtins, name);
        }
        if (found == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    if (found == nullptr) {
        raise_pending();
    }
    return object::borrow(found);
}

namespace detail {

// `from <module> import <name>` once the module is imported: attribute, then sys.modules.
inline object import_name(handle from, const char* name) {
    PyObject* got = PyObject_GetAttrString(from.get(), name);
    if (got != nullptr) {
        return object::steal(got);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        raise_pending();
    }
    PyErr_Clear();
    object modname = check(PyObject_GetAttrString(from.get(), "__name__"));
    object full = check(PyUnicode_FromFormat("%U.%s", modname.get(), name));
    object sub = object::steal(PyImport_GetModule(full.get()));
    if (sub) {
        return sub;
    }
    if (PyErr_Occurred()) {
        raise_pending();
    }
    object path = object::steal(PyModule_Check(from.get()) ? PyModule_GetFilenameObject(from.get())
                                                            : nullptr);
    PyErr_Clear();
    object message =
        path ? check(PyUnicode_FromFormat("cannot import name '%s' from %R (%S)", name,
                                          modname.get(), path.get()))
             : check(PyUnicode_FromFormat("cannot import name '%s' from %R (unknown location)",
                                          name, modname.get()));
    PyErr_SetImportError(message.get(), modname.get(), path ? path.get() : Py_None);
    raise_pending();
}

inline object import_at(PyObject* importer, const std::string& dotted, const char* name,
                        int level) {
    object modname = check(PyUnicode_FromString(dotted.c_str()));
    object fromlist;
    if (name != nullptr) {
        fromlist = check(Py_BuildValue("(s)", name));
    }
    object mod = check(PyImport_ImportModuleLevelObject(
        modname.get(), PyModule_GetDict(importer), nullptr, fromlist.get(), level));
    if (name == nullptr) {
        return mod;
    }
    return import_name(mod.borrowed(), name);
}

}  // namespace detail

// Imports `absolute` (and takes `name` from it when given), first relative to `home`, the package
// that holds the importing module, then absolutely when that raises ImportError. A failing
// absolute import carries the relative failure in its context chain, as the same fallback
// written in Python does (after importlib's own errors, if the failure has any).
inline object import_with_fallback(PyObject* importer, const char* home, const char* absolute,
                                   const char* name = nullptr) {
    const size_t home_len = std::strlen(home);
    std::string relative;
    if (std::strncmp(absolute, home, home_len) == 0 && absolute[home_len] == '.') {
        relative = absolute + home_len + 1;
    } else if (std::strcmp(absolute, home) == 0) {
        relative = "";
    } else {
        relative = absolute;
    }
    try {
        return detail::import_at(importer, relative, name, 1);
    } catch (const python_error&) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
            throw;
        }
    }
    error_dropped_unless_restored relative_failure;
    try {
        return detail::import_at(importer, absolute, name, 0);
    } catch (const python_error&) {
        relative_failure.chain_under_pending();
        throw;
    }
}

// A plain class, as `type(name, (), namespace)` builds it for a class statement.
inline object make_class(PyObject* module, const char* name, const char* doc,
                         std::initializer_list<std::pair<const char*, PyObject*>> members) {
    object ns = check(PyDict_New());
    object modname = check(PyModule_GetNameObject(module));
    object qualname = text(name);
    object docobj = doc ? text(doc) : object::none();
    check_status(PyDict_SetItemString(ns.get(), "__module__", modname.get()));
    check_status(PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()));
    check_status(PyDict_SetItemString(ns.get(), "__doc__", docobj.get()));
    for (const auto& m : members) {
        check_status(PyDict_SetItemString(ns.get(), m.first, m.second));
    }
    object bases = check(PyTuple_New(0));
    return call(handle(reinterpret_cast<PyObject*>(&PyType_Type)), qualname, bases, ns);
}

}  // namespace kv
