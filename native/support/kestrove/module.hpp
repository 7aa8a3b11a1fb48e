// Module-level helpers: the module definition, state access, late-bound names, imports, classes.
#pragma once

#include "call.hpp"

#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kv {

template <class State>
inline State& state_of(PyObject* module) noexcept {
    return *static_cast<State*>(PyModule_GetState(module));
}

// Binds `value` as a module attribute.
inline void add(PyObject* module, const char* name, const object& value) {
    check_status(compat::module_add_ref(module, name, value.get()));
}

// The builtins a global lookup falls back on: the module's `__builtins__` (a dict, or a module
// whose dict is used), as for a Python function of that module; without one, the running
// frame's builtins, or the interpreter's when no frame runs (as CPython 3.10+ does).
inline PyObject* builtins_of(PyObject* globals) {
    object key = check(PyUnicode_FromString("__builtins__"));
    PyObject* found = PyDict_GetItemWithError(globals, key.get());
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            raise_pending();
        }
        return PyEval_GetBuiltins();
    }
    return PyModule_Check(found) ? PyModule_GetDict(found) : found;
}

// Whether looking up a global of `module` runs no code: the module's dict and its builtins, an exact
// dict, hold only exact text keys (comparing with any other key can run code).
inline bool lookups_run_no_code(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    PyObject* builtins = builtins_of(globals);
    for (PyObject* dict : {globals, builtins}) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (dict == nullptr || !PyDict_CheckExact(dict)) {
            return false;
        }
        while (PyDict_Next(dict, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                return false;
            }
        }
    }
    return true;
}

// A module-level name as Python resolves a global at the moment of use: module dict, builtins.
inline object global(PyObject* module, PyObject* name) {
    PyObject* globals = PyModule_GetDict(module);
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (found != nullptr) {
        return object::borrow(found);
    }
    if (PyErr_Occurred()) {
        raise_pending();
    }
    PyObject* builtins = builtins_of(globals);
    object held = object::borrow(builtins);  // a lookup may run code that rebinds __builtins__
    if (builtins != nullptr) {
        if (PyDict_CheckExact(builtins)) {
            found = PyDict_GetItemWithError(builtins, name);
            if (found != nullptr) {
                return object::borrow(found);
            }
            if (PyErr_Occurred()) {
                raise_pending();
            }
        } else {
            // A mapping that is not a dict: CPython looks it up by subscription.
            PyObject* got = PyObject_GetItem(builtins, name);
            if (got != nullptr) {
                return object::steal(got);
            }
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                raise_pending();
            }
            PyErr_Clear();
        }
    }
    // CPython's text, which cuts a long name at 200 bytes.
    const char* utf8 = PyUnicode_AsUTF8(name);
    if (utf8 == nullptr) {
        raise_pending();
    }
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", utf8);
#if PY_VERSION_HEX >= 0x030A0000
    // From 3.10 the error also carries the name; like CPython, a failure to attach it is ignored.
    error_dropped_unless_restored error;
    if (PyObject_SetAttrString(error.value().get(), "name", name) < 0) {
        PyErr_Clear();
    }
    error.restore();
#endif
    raise_pending();
}

namespace detail {

// What m_traverse and m_clear do to each member a state lists in refs().
struct visit_refs {
    visitproc visit;
    void* arg;
    int rc = 0;
    void operator()(PyObject*& p) noexcept {
        if (rc == 0 && p != nullptr) {
            rc = visit(p, arg);
        }
    }
    template <size_t N>
    void operator()(PyObject* (&items)[N]) noexcept {
        for (PyObject*& p : items) {
            (*this)(p);
        }
    }
    template <size_t N>
    void operator()(interned<N>& names) noexcept {
        if (rc == 0) {
            rc = names.traverse(visit, arg);
        }
    }
};

struct clear_refs {
    void operator()(PyObject*& p) noexcept { Py_CLEAR(p); }
    template <size_t N>
    void operator()(PyObject* (&items)[N]) noexcept {
        for (PyObject*& p : items) {
            Py_CLEAR(p);
        }
    }
    template <size_t N>
    void operator()(interned<N>& names) noexcept {
        names.clear();
    }
};

template <class Refs, class Action>
void for_each_ref(Refs refs, Action& action) noexcept {
    std::apply([&](auto&... member) { (action(member), ...); }, refs);
}

// A module's code runs with `__builtins__` in its namespace; exec() puts the caller's there.
inline void give_builtins(PyObject* module) {
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins == nullptr) {
        raise(PyExc_SystemError, "no builtins to give the module");
    }
    if (PyDict_SetDefault(PyModule_GetDict(module), text("__builtins__").get(), builtins) ==
        nullptr) {
        raise_pending();
    }
}

}  // namespace detail

// The definition of a module with state `State`, populated by `Exec(module, state)`.
// State lists every reference it owns once, in `auto refs() noexcept { return std::tie(...); }`
// (PyObject* members, arrays of them, interned tables); traverse, clear and free follow from it.
// The state is constructed in exec and destroyed in m_free, and kv::state_of<State> reaches it.
template <class State, void (*Exec)(PyObject*, State&)>
class module_def {
    // The interpreter hands over zeroed memory: `live` is false until exec built the state.
    struct storage {
        State state;
        bool live;
    };
    static_assert(std::is_standard_layout<storage>::value,
                  "the state must start the module's memory, where kv::state_of looks");

    static storage* storage_of(PyObject* module) noexcept {
        storage* s = static_cast<storage*>(PyModule_GetState(module));
        return s != nullptr && s->live ? s : nullptr;
    }

    static int exec(PyObject* module) noexcept {
        return guarded_status([&] {
            storage* s = static_cast<storage*>(PyModule_GetState(module));
            if (s == nullptr) {
                raise_pending();
            }
            if (!s->live) {
                new (&s->state) State();
                s->live = true;
            }
            detail::give_builtins(module);
            Exec(module, s->state);
        });
    }

    static int traverse(PyObject* module, visitproc visit, void* arg) noexcept {
        storage* s = storage_of(module);
        if (s == nullptr) {
            return 0;  // before 3.9 the GC may visit a module whose state is not allocated
        }
        detail::visit_refs v{visit, arg};
        detail::for_each_ref(s->state.refs(), v);
        return v.rc;
    }

    static int clear(PyObject* module) noexcept {
        if (storage* s = storage_of(module)) {
            detail::clear_refs c;
            detail::for_each_ref(s->state.refs(), c);
        }
        return 0;
    }

    static void free(void* module) noexcept {
        if (storage* s = storage_of(static_cast<PyObject*>(module))) {
            clear(static_cast<PyObject*>(module));
            s->state.~State();
            s->live = false;
        }
    }

    static inline PyModuleDef_Slot slots[] = {
        {Py_mod_exec, reinterpret_cast<void*>(exec)},
#ifdef Py_mod_multiple_interpreters
        // Every object lives in the module's own state: any interpreter, with its own GIL or not.
        {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
        {0, nullptr},
    };

public:
    // For `PyModuleDef def = kv::module_def<State, exec>::define(...)` at namespace scope.
    static PyModuleDef define(const char* name, const char* doc) noexcept {
        return {
            PyModuleDef_HEAD_INIT,
            name,
            doc,
            static_cast<Py_ssize_t>(sizeof(storage)),
            nullptr,
            slots,
            traverse,
            clear,
            free,
        };
    }
};

namespace detail {

// An attribute read by importlib's rules: missing or failing counts as absent (an empty object);
// 3.13 lets errors other than AttributeError through.
inline object attr_if_any(PyObject* o, const char* name) {
    PyObject* got = PyObject_GetAttrString(o, name);
    if (got == nullptr) {
#if PY_VERSION_HEX >= 0x030D0000
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            raise_pending();
        }
#endif
        PyErr_Clear();
    }
    return object::steal(got);
}

// Whether `spec._initializing` is true: the module is still running its own body. As in
// CPython, a missing or failing attribute counts as false (3.13 lets other errors through).
inline bool initializing(handle module) {
    object spec = attr_if_any(module.get(), "__spec__");
    object flag = spec ? attr_if_any(spec.get(), "_initializing") : object();
    if (!flag) {
        return false;
    }
    const int truth = PyObject_IsTrue(flag.get());
    if (truth < 0) {
#if PY_VERSION_HEX >= 0x030D0000
        raise_pending();
#else
        PyErr_Clear();
        return false;
#endif
    }
    return truth != 0;
}

// ImportError(message, name=module, path=path), and name_from=name on 3.12+, as `from` sets.
[[noreturn]] inline void raise_import_error(PyObject* message, PyObject* module_name,
                                            PyObject* path, PyObject* name) {
#if PY_VERSION_HEX >= 0x030C0000
    object kwargs = check(PyDict_New());
    check_status(PyDict_SetItemString(kwargs.get(), "name", module_name ? module_name : Py_None));
    check_status(PyDict_SetItemString(kwargs.get(), "path", path ? path : Py_None));
    check_status(PyDict_SetItemString(kwargs.get(), "name_from", name));
    object args = check(PyTuple_Pack(1, message));
    object error = check(PyObject_Call(PyExc_ImportError, args.get(), kwargs.get()));
    PyErr_SetObject(PyExc_ImportError, error.get());
#else
    (void)name;
    PyErr_SetImportError(message, module_name, path);
#endif
    raise_pending();
}

// `from <module> import <name>` once the module is imported: attribute, then sys.modules, then
// the interpreter's ImportError with its wording for a module that is still initialising.
inline object import_name(handle from, const char* name_text) {
    object name = check(PyUnicode_FromString(name_text));
    PyObject* got = PyObject_GetAttr(from.get(), name.get());
    if (got != nullptr) {
        return object::steal(got);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        raise_pending();
    }
    PyErr_Clear();
    object modname = object::steal(PyObject_GetAttrString(from.get(), "__name__"));
    if (modname && PyUnicode_Check(modname.get())) {
        object full = check(PyUnicode_FromFormat("%U.%U", modname.get(), name.get()));
        object sub = object::steal(PyImport_GetModule(full.get()));
        if (sub) {
            return sub;
        }
        if (PyErr_Occurred()) {
            raise_pending();
        }
    } else {
        PyErr_Clear();  // no usable __name__: the message says so instead
        modname.reset();
    }
    object path = object::steal(PyModule_GetFilenameObject(from.get()));
    object shown = modname ? modname.copy() : text("<unknown module name>");
    object message;
    if (!path || !PyUnicode_Check(path.get())) {
        PyErr_Clear();
        path.reset();
        message = check(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                             name.get(), shown.get()));
    } else {
        const char* format = initializing(from)
                                 ? "cannot import name %R from partially initialized module %R "
                                   "(most likely due to a circular import) (%S)"
                                 : "cannot import name %R from %R (%S)";
        message = check(PyUnicode_FromFormat(format, name.get(), shown.get(), path.get()));
    }
    raise_import_error(message.get(), modname.get(), path.get(), name.get());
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
