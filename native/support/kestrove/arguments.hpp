// How native functions take their arguments: the parameter table, bound as CPython binds a def's.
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

// The function object (function.hpp), as binding reads it: its table and parameter names.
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

}  // namespace detail

}  // namespace kv
