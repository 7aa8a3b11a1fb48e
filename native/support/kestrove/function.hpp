// The native function type: a function of a native module, bound to instances as a method.
#pragma once

#include "arguments.hpp"

#include <cstddef>

namespace kv {

namespace detail {

// Builds Python function objects from static function_spec tables and gives them what Python code
// expects of a function: calls, binding, names, annotations, a signature, pickling and garbage
// collection. make_function_type comes first, because make_function allocates from the type it
// returns. A call enters through the vectorcall pointer stored in each object, and fn_vectorcall
// passes it to invoke with the offset flag stripped from the argument count. The spec is shared
// and only read, while names, doc and annotations live in the object, where Python can replace
// them and the getters, repr and reduce read them back.
inline PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept {
    return guarded([&] {
        return invoke(as_function(self), args, PyVectorcall_NARGS(nargsf), kwnames);
    });
}

// Looked up on the class, or with None as the instance, the function comes back unbound as itself,
// as a Python function does. Otherwise PyMethod_New pairs it with the instance, which then arrives
// as the first positional argument.
inline PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

inline int fn_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    function_object* f = as_function(self);
    // An instance of a heap type owns a reference to its type, the one fn_dealloc drops last, so
    // the collector has to be told about it. Each object reference the function owns must be
    // visited here and cleared in fn_clear; a field missing from either can leave a cycle
    // uncollected.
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

// Runs from the collector to break cycles and again from fn_dealloc. Py_CLEAR nulls each field
// before dropping its reference, so the second pass finds nothing left to release. The spec is not
// owned and stays untouched.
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
    // The type is read first because self is gone after tp_free, and released last because tp_free
    // is reached through it.
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes before any field is cleared, so a collection triggered by the releases
    // below cannot traverse a half-destroyed object.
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

// Shared by the __name__ and __qualname__ setters. A null value means del, which is refused along
// with non-strings, so the field keeps its old string on failure. The new reference is taken
// before the old one is dropped, which keeps assigning the same object harmless.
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
    // The dict is made on first read and kept, so later reads return the same object and edits to
    // it show up in build_signature.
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
    // A null value stores null, which get_annotations takes as the cue to make a new dict.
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
    // With two parameters and a ** name, total is 3 and index 2 is the ** entry; without one,
    // total is 2 and is_var never holds. The code name that make_function puts last in param_names
    // is left out either way.
    const Py_ssize_t total = s->nparams + (s->var_keyword ? 1 : 0);
    object params = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < total; ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->param_names, i);
        const bool is_var = i == s->nparams;
        object kw = check(PyDict_New());
        // An optional parameter is shown with None as its default, since the table records only
        // that it may be omitted.
        if (!is_var && s->params[i].optional) {
            check_status(PyDict_SetItemString(kw.get(), "default", Py_None));
        }
        // The result is borrowed, and null can mean either no annotation or a failed lookup, hence
        // the PyErr_Occurred test below.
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
    // A string result, rather than a tuple, is what tells pickle to store a global name. Assigning
    // __qualname__ therefore changes what is pickled.
    return compat::new_ref(as_function(self)->qualname);
}

inline PyMethodDef function_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __module__ and __doc__ are served here rather than as members: a member descriptor of that
// name would shadow the type's own __module__ and __doc__ texts.
inline PyObject** special_field(function_object* f, PyObject* name) noexcept {
    // PyUnicode_CompareWithASCIIString needs a str, so other names fall through to the generic
    // attribute code, which raises the TypeError.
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
    // Deleting arrives as a null value and leaves the field null, which fn_getattro reads as None.
    // Any object is accepted here, with no type check.
    if (PyObject** field = special_field(as_function(self), name)) {
        Py_XINCREF(value);
        Py_XSETREF(*field, value);
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

#if PY_VERSION_HEX >= 0x03090000
// From 3.9 the type builder recognises these three names and copies the offsets into the type's
// own slots. Without them the interpreter would not find the vectorcall pointer, the instance dict
// or the weak reference list.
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
// 3.8 spells the vectorcall flag with an underscore; make_function_type adds it together with the
// offset it depends on.
constexpr unsigned long function_flags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR;
#endif

// The basic size makes tp_alloc reserve a whole function_object. The part of the name before the
// dot becomes the type's __module__.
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
    // 3.8 takes no member offsets from a PyType_Spec; they are set on the new type instead.
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type.get());
    t->tp_vectorcall_offset = offsetof(function_object, vectorcall);
    t->tp_dictoffset = offsetof(function_object, dict);
    t->tp_weaklistoffset = offsetof(function_object, weakrefs);
    t->tp_flags |= _Py_TPFLAGS_HAVE_VECTORCALL;
#endif
    return type;
}

// A function of `module`, described by a static function_spec.
inline object make_function(PyObject* function_type, PyObject* module, const function_spec* spec) {
    if (spec->nparams > max_params) {
        raise(PyExc_SystemError, "too many parameters for a native function");
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(function_type);
    // tp_alloc zero-fills the object, so if a later step fails, fn_dealloc meets null fields and
    // releases only what was already set.
    object self = check(type->tp_alloc(type, 0));
    function_object* f = detail::as_function(self.get());
    f->vectorcall = detail::fn_vectorcall;
    // Only the pointer is kept, so the spec must outlive the function.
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
    // For parameters a and b, a ** name kw and a function f, total is 3 and the tuple holds a, b,
    // kw, f; without kw it holds a, b, f.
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
        // PyTuple_SET_ITEM takes over the reference to s, so it is not released here.
        PyTuple_SET_ITEM(f->param_names, i, s);
    }
    return self;
}

}  // namespace kv
