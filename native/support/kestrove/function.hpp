// The native function type: binds arguments like a Python def and binds to instances as a method.
#pragma once

#include "call.hpp"
#include "recursion.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace kv {

constexpr Py_ssize_t max_params = 16;

struct param {
    const char* name;
    bool optional;  // an optional parameter defaults to None
};

struct function_spec;

// What an implementation receives: one bound value per parameter, borrowed.
struct call_args {
    PyObject* module;
    const function_spec* spec;
    PyObject* const* args;
    PyObject* kwargs;  // the ** collector, or nullptr when the function has none
    handle operator[](Py_ssize_t i) const noexcept { return handle(args[i]); }
};

using impl_fn = object (*)(const call_args&);

struct function_spec {
    const char* name;
    const char* qualname;
    const char* doc;  // nullptr: no docstring
    const param* params;
    Py_ssize_t nparams;
    const char* var_keyword;  // name of the ** parameter, or nullptr
    impl_fn impl;
    const void* data;  // the implementation's own row (e.g. a job class)
};

// An implementation's body is a Python frame: callbacks into it recurse as deeply as Python allows.
using frame_guard = recursion_guard;

// What a def raises when it reads local `name` before binding it.
[[noreturn]] inline void raise_unbound_local(const char* name) {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_Format(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
                 name);
#else
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", name);
#endif
    raise_pending();
}

struct function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const function_spec* spec;
    PyObject* module;
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;
    PyObject* annotations;  // created on first use
    PyObject* param_names;  // tuple of interned names, in order
    PyObject* dict;         // arbitrary attributes, as a Python function has
    PyObject* weakrefs;
};

namespace detail {

inline function_object* as_function(PyObject* self) noexcept {
    return reinterpret_cast<function_object*>(self);
}

// CPython names the function in argument errors by its code name before 3.10, by __qualname__ after.
inline PyObject* error_name(function_object* f) noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    return f->qualname;
#else
    return PyTuple_GET_ITEM(f->param_names, f->spec->nparams + (f->spec->var_keyword ? 1 : 0));
#endif
}

inline void raise_too_many(function_object* f, Py_ssize_t given) {
    const function_spec* s = f->spec;
    Py_ssize_t defaults = 0;
    for (Py_ssize_t i = 0; i < s->nparams; ++i) {
        defaults += s->params[i].optional ? 1 : 0;
    }
    object sig;
    bool plural;
    if (defaults) {
        sig = check(PyUnicode_FromFormat("from %zd to %zd", s->nparams - defaults, s->nparams));
        plural = true;
    } else {
        sig = check(PyUnicode_FromFormat("%zd", s->nparams));
        plural = s->nparams != 1;
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 error_name(f), sig.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
    raise_pending();
}

inline void raise_missing(function_object* f, PyObject* const* slots, Py_ssize_t given) {
    const function_spec* s = f->spec;
    object names = check(PyList_New(0));
    for (Py_ssize_t i = given; i < s->nparams; ++i) {
        if (!s->params[i].optional && slots[i] == nullptr) {
            object r = check(PyObject_Repr(PyTuple_GET_ITEM(f->param_names, i)));
            check_status(PyList_Append(names.get(), r.get()));
        }
    }
    const Py_ssize_t n = PyList_GET_SIZE(names.get());
    object joined;
    if (n == 1) {
        joined = object::borrow(PyList_GET_ITEM(names.get(), 0));
    } else if (n == 2) {
        joined = check(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0),
                                            PyList_GET_ITEM(names.get(), 1)));
    } else {
        object tail = check(PyUnicode_FromFormat("%U, and %U", PyList_GET_ITEM(names.get(), n - 2),
                                                 PyList_GET_ITEM(names.get(), n - 1)));
        check_status(PyList_SetSlice(names.get(), n - 2, n, nullptr));
        check_status(PyList_Append(names.get(), tail.get()));
        object comma = text(", ");
        joined = check(PyUnicode_Join(comma.get(), names.get()));
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 error_name(f), n, n == 1 ? "" : "s", joined.get());
    raise_pending();
}

inline Py_ssize_t find_param(function_object* f, PyObject* key) {
    const Py_ssize_t n = f->spec->nparams;
    for (Py_ssize_t j = 0; j < n; ++j) {
        if (PyTuple_GET_ITEM(f->param_names, j) == key) {
            return j;
        }
    }
    for (Py_ssize_t j = 0; j < n; ++j) {
        const recursion_guard guard;  // a str subclass's __eq__ may call back
        int eq = PyObject_RichCompareBool(key, PyTuple_GET_ITEM(f->param_names, j), Py_EQ);
        if (eq < 0) {
            raise_pending();
        }
        if (eq) {
            return j;
        }
    }
    return -1;
}

#if PY_VERSION_HEX >= 0x030D0000
// The edit distance behind the interpreter's "Did you mean" (on UTF-8 bytes): changing the case
// of an ASCII letter costs 1, any other edit 2. Anything above `most` comes back as most + 1.
inline size_t suggestion_distance(const char* a, size_t na, const char* b, size_t nb,
                                  size_t most) noexcept {
    constexpr size_t move = 2;
    constexpr size_t longest = 40;  // longer remainders are never suggested
    while (na && nb && a[0] == b[0]) {
        ++a, ++b, --na, --nb;
    }
    while (na && nb && a[na - 1] == b[nb - 1]) {
        --na, --nb;
    }
    if (na == 0 || nb == 0) {
        return (na + nb) * move;
    }
    if (na > longest || nb > longest) {
        return most + 1;
    }
    if (nb < na) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    if ((nb - na) * move > most) {
        return most + 1;
    }
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto substitution = [&](char x, char y) -> size_t {
        return x == y ? 0 : lower(x) == lower(y) ? 1 : move;
    };
    size_t row[longest];  // row[i]: cost of b[:j] against a[:i + 1]
    for (size_t i = 0; i < na; ++i) {
        row[i] = (i + 1) * move;
    }
    size_t result = 0;
    for (size_t j = 0; j < nb; ++j) {
        size_t diagonal = j * move;  // b[:j] against a[:0]
        size_t left = (j + 1) * move;  // b[:j + 1] against a[:0]
        size_t lowest = static_cast<size_t>(-1);
        for (size_t i = 0; i < na; ++i) {
            const size_t up = row[i];
            const size_t best = std::min({diagonal + substitution(b[j], a[i]), up + move, left + move});
            diagonal = up;
            left = best;
            row[i] = best;
            lowest = std::min(lowest, best);
        }
        result = left;
        if (lowest > most) {
            return most + 1;
        }
    }
    return result;
}

// The nearest parameter name to `key` by the interpreter's rule, or nullptr (borrowed).
inline PyObject* suggested_keyword(function_object* f, PyObject* key) noexcept {
    Py_ssize_t key_size;
    const char* key_text = PyUnicode_AsUTF8AndSize(key, &key_size);
    if (key_text == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* best = nullptr;
    size_t best_distance = static_cast<size_t>(-1);
    for (Py_ssize_t i = 0; i < f->spec->nparams; ++i) {
        PyObject* candidate = PyTuple_GET_ITEM(f->param_names, i);
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(candidate, &size);
        if (text == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        if (PyUnicode_Compare(key, candidate) == 0) {
            continue;
        }
        // At most a third of the characters involved may change, and it must beat the best so far.
        size_t most = static_cast<size_t>(key_size + size + 3) * 2 / 6;
        most = std::min(most, best_distance - 1);
        const size_t d = suggestion_distance(key_text, static_cast<size_t>(key_size), text,
                                             static_cast<size_t>(size), most);
        if (d <= most && (best == nullptr || d < best_distance)) {
            best = candidate;
            best_distance = d;
        }
    }
    return best;
}
#endif

[[noreturn]] inline void raise_unexpected_keyword(function_object* f, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    // 3.13 names the nearest parameter, as it does for a Python function.
    if (PyObject* near = suggested_keyword(f, key)) {
        PyErr_Format(PyExc_TypeError,
                     "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     error_name(f), key, near);
        raise_pending();
    }
#endif
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", error_name(f),
                 key);
    raise_pending();
}

// Binds in CPython's order: positionals, then keywords, then the count check, then missing ones.
inline object invoke(function_object* f, PyObject* const* args, Py_ssize_t given,
                     PyObject* kwnames) {
    const function_spec* s = f->spec;
    const Py_ssize_t n = s->nparams;
    PyObject* slots[max_params] = {};
    for (Py_ssize_t i = 0; i < n && i < given; ++i) {
        slots[i] = args[i];
    }
    object collected;
    if (s->var_keyword) {
        collected = check(PyDict_New());
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[given + k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", error_name(f));
            raise_pending();
        }
        const Py_ssize_t j = find_param(f, key);
        if (j < 0) {
            if (!collected) {
                raise_unexpected_keyword(f, key);
            }
            check_status(PyDict_SetItem(collected.get(), key, value));
            continue;
        }
        if (slots[j] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         error_name(f), key);
            raise_pending();
        }
        slots[j] = value;
    }
    if (given > n) {
        raise_too_many(f, given);
    }
    for (Py_ssize_t i = given; i < n; ++i) {
        if (slots[i] == nullptr && !s->params[i].optional) {
            raise_missing(f, slots, given);
        }
    }
    for (Py_ssize_t i = given; i < n; ++i) {
        if (slots[i] == nullptr) {
            slots[i] = Py_None;
        }
    }
    call_args ca{f->module, s, slots, collected.get()};
    return s->impl(ca);
}

inline PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept {
    return guarded([&] {
        return invoke(as_function(self), args, PyVectorcall_NARGS(nargsf), kwnames);
    });
}

inline PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

inline int fn_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    function_object* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module_name);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->param_names);
    Py_VISIT(f->dict);
    return 0;
}

inline int fn_clear(PyObject* self) noexcept {
    function_object* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->param_names);
    Py_CLEAR(f->dict);
    return 0;
}

inline void fn_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    fn_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject* fn_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

inline int set_text(PyObject** field, PyObject* value, const char* what) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*field, value);
    return 0;
}

inline PyObject* get_name(PyObject* self, void*) noexcept {
    return compat::new_ref(as_function(self)->name);
}
inline int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_text(&as_function(self)->name, value, "__name__");
}
inline PyObject* get_qualname(PyObject* self, void*) noexcept {
    return compat::new_ref(as_function(self)->qualname);
}
inline int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_text(&as_function(self)->qualname, value, "__qualname__");
}

inline PyObject* get_annotations(PyObject* self, void*) noexcept {
    function_object* f = as_function(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) {
            return nullptr;
        }
    }
    return compat::new_ref(f->annotations);
}
// As for a Python function: del (or None) forgets them, and the next read starts a new dict.
inline int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->annotations, value);
    return 0;
}

// inspect.Signature built from the parameter table and the annotations.
inline object build_signature(function_object* f) {
    object inspect = check(PyImport_ImportModule("inspect"));
    object parameter = getattr(inspect.borrowed(), "Parameter");
    object signature = getattr(inspect.borrowed(), "Signature");
    object positional = getattr(parameter.borrowed(), "POSITIONAL_OR_KEYWORD");
    object var_keyword = getattr(parameter.borrowed(), "VAR_KEYWORD");
    object annotations = check(get_annotations(reinterpret_cast<PyObject*>(f), nullptr));
    const function_spec* s = f->spec;
    const Py_ssize_t total = s->nparams + (s->var_keyword ? 1 : 0);
    object params = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < total; ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->param_names, i);
        const bool is_var = i == s->nparams;
        object kw = check(PyDict_New());
        if (!is_var && s->params[i].optional) {
            check_status(PyDict_SetItemString(kw.get(), "default", Py_None));
        }
        PyObject* ann = PyDict_GetItemWithError(annotations.get(), name);
        if (ann != nullptr) {
            check_status(PyDict_SetItemString(kw.get(), "annotation", ann));
        } else if (PyErr_Occurred()) {
            raise_pending();
        }
        object pargs = check(PyTuple_Pack(2, name, is_var ? var_keyword.get() : positional.get()));
        object p = check(PyObject_Call(parameter.get(), pargs.get(), kw.get()));
        check_status(PyList_Append(params.get(), p.get()));
    }
    object kw = check(PyDict_New());
    PyObject* ret = PyDict_GetItemString(annotations.get(), "return");
    if (ret != nullptr) {
        check_status(PyDict_SetItemString(kw.get(), "return_annotation", ret));
    }
    object sargs = check(PyTuple_Pack(1, params.get()));
    return check(PyObject_Call(signature.get(), sargs.get(), kw.get()));
}

inline PyObject* get_signature(PyObject* self, void*) noexcept {
    return guarded([&] { return build_signature(as_function(self)); });
}

inline PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// copy and pickle take a function by reference: the qualified name, found again in its module.
inline PyObject* fn_reduce(PyObject* self, PyObject*) noexcept {
    return compat::new_ref(as_function(self)->qualname);
}

inline PyMethodDef function_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __module__ and __doc__ are served here rather than as members: a member descriptor of that
// name would shadow the type's own __module__ and __doc__ texts.
inline PyObject** special_field(function_object* f, PyObject* name) noexcept {
    if (!PyUnicode_Check(name)) {
        return nullptr;
    }
    if (PyUnicode_CompareWithASCIIString(name, "__module__") == 0) {
        return &f->module_name;
    }
    if (PyUnicode_CompareWithASCIIString(name, "__doc__") == 0) {
        return &f->doc;
    }
    return nullptr;
}

inline PyObject* fn_getattro(PyObject* self, PyObject* name) noexcept {
    if (PyObject** field = special_field(as_function(self), name)) {
        return compat::new_ref(*field ? *field : Py_None);
    }
    return PyObject_GenericGetAttr(self, name);
}

inline int fn_setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
    if (PyObject** field = special_field(as_function(self), name)) {
        Py_XINCREF(value);
        Py_XSETREF(*field, value);
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

#if PY_VERSION_HEX >= 0x03090000
inline PyMemberDef function_members[] = {
    {"__vectorcalloffset__", compat::member_ssize_t,
     static_cast<Py_ssize_t>(offsetof(function_object, vectorcall)), compat::member_readonly,
     nullptr},
    {"__dictoffset__", compat::member_ssize_t,
     static_cast<Py_ssize_t>(offsetof(function_object, dict)), compat::member_readonly, nullptr},
    {"__weaklistoffset__", compat::member_ssize_t,
     static_cast<Py_ssize_t>(offsetof(function_object, weakrefs)), compat::member_readonly,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
#endif

inline PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
#if PY_VERSION_HEX >= 0x03090000
    {Py_tp_members, function_members},
#endif
    {Py_tp_getattro, reinterpret_cast<void*>(fn_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(fn_setattro)},
    {Py_tp_doc, const_cast<char*>("Function of a native module, bound like a Python function.")},
    {0, nullptr},
};

// Immutable from 3.10 on, as the interpreter's own types are; 3.8 and 3.9 have no such flag for
// heap types, so there the type's attributes stay assignable.
#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned long function_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                         Py_TPFLAGS_METHOD_DESCRIPTOR |
                                         Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                         Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_VECTORCALL;
#elif PY_VERSION_HEX >= 0x03090000
constexpr unsigned long function_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                         Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
#else
constexpr unsigned long function_flags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR;
#endif

inline PyType_Spec function_type_spec = {
    "Kestrove.native_function",
    static_cast<int>(sizeof(function_object)),
    0,
    static_cast<unsigned int>(function_flags),
    function_slots,
};

}  // namespace detail

// Creates this module's function type; the module keeps it in its state.
inline object make_function_type(PyObject* module) {
    object type = check(compat::type_from_spec(module, &detail::function_type_spec));
#if PY_VERSION_HEX < 0x030A0000
    // No instances from Python: only make_function builds a valid one.
    reinterpret_cast<PyTypeObject*>(type.get())->tp_new = nullptr;
#endif
#if PY_VERSION_HEX < 0x03090000
    // 3.8 takes no offsets from a spec; they are set on the new type instead.
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type.get());
    t->tp_vectorcall_offset = offsetof(function_object, vectorcall);
    t->tp_dictoffset = offsetof(function_object, dict);
    t->tp_weaklistoffset = offsetof(function_object, weakrefs);
    t->tp_flags |= _Py_TPFLAGS_HAVE_VECTORCALL;
#endif
    return type;
}

// A function of `module`, described by a static spec.
inline object make_function(PyObject* function_type, PyObject* module, const function_spec* spec) {
    if (spec->nparams > max_params) {
        raise(PyExc_SystemError, "too many parameters for a native function");
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(function_type);
    object self = check(type->tp_alloc(type, 0));
    function_object* f = detail::as_function(self.get());
    f->vectorcall = detail::fn_vectorcall;
    f->spec = spec;
    f->module = compat::new_ref(module);
    f->name = PyUnicode_InternFromString(spec->name);
    f->qualname = PyUnicode_FromString(spec->qualname);
    f->module_name = PyModule_GetNameObject(module);
    f->doc = spec->doc ? PyUnicode_FromString(spec->doc) : compat::new_ref(Py_None);
    if (!f->name || !f->qualname || !f->module_name || !f->doc) {
        raise_pending();
    }
    // Parameter names, then the ** name if any, then the code name used by argument errors.
    const Py_ssize_t total = spec->nparams + (spec->var_keyword ? 1 : 0);
    f->param_names = PyTuple_New(total + 1);
    if (f->param_names == nullptr) {
        raise_pending();
    }
    for (Py_ssize_t i = 0; i <= total; ++i) {
        const char* n = i < spec->nparams ? spec->params[i].name
                        : i == spec->nparams && spec->var_keyword ? spec->var_keyword
                                                                   : spec->name;
        PyObject* s = PyUnicode_InternFromString(n);
        if (s == nullptr) {
            raise_pending();
        }
        PyTuple_SET_ITEM(f->param_names, i, s);
    }
    return self;
}

}  // namespace kv
