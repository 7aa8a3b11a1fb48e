// Test-only module that exposes each piece of the support layer to the test suite.
#include <kestrove/support.hpp>

#include <tuple>

namespace {

struct State {
    PyObject* function_type = nullptr;
    auto refs() noexcept { return std::tie(function_type); }
};

// Returns what was bound: a tuple of the parameters, plus the ** dict when there is one.
kv::object echo(const kv::call_args& a) {
    const Py_ssize_t n = a.spec->nparams + (a.kwargs ? 1 : 0);
    kv::object out = kv::check(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < a.spec->nparams; ++i) {
        PyTuple_SET_ITEM(out.get(), i, kv::compat::new_ref(a.args[i]));
    }
    if (a.kwargs) {
        PyTuple_SET_ITEM(out.get(), a.spec->nparams, kv::compat::new_ref(a.kwargs));
    }
    return out;
}

// lookup(name): the module-level name as a global lookup sees it.
kv::object lookup(const kv::call_args& a) {
    return kv::global(a.module, a[0].get());
}

// import_fallback(home, absolute, name): kv::import_with_fallback on this module.
kv::object import_fallback(const kv::call_args& a) {
    const char* home = PyUnicode_AsUTF8(a[0].get());
    const char* absolute = home ? PyUnicode_AsUTF8(a[1].get()) : nullptr;
    if (!absolute) {
        kv::raise_pending();
    }
    const char* name = nullptr;
    if (!a[2].is_none()) {
        name = PyUnicode_AsUTF8(a[2].get());
        if (!name) {
            kv::raise_pending();
        }
    }
    return kv::import_with_fallback(a.module, home, absolute, name);
}

// fail(exc): raises exc from inside C++ code, through kv::python_error.
kv::object fail(const kv::call_args& a) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(a[0].get())), a[0].get());
    kv::raise_pending();
}

// cleanup_keeps(exc, cleanup): raises exc, and calls cleanup() while exc is set aside.
kv::object cleanup_keeps(const kv::call_args& a) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(a[0].get())), a[0].get());
    kv::error_dropped_unless_restored pending;
    kv::object ignored = kv::call(a[1]);
    pending.restore();
    kv::raise_pending();
}

// slice_of(seq, lo, hi): kv::py::slice, seq[lo:hi].
kv::object slice_of(const kv::call_args& a) { return kv::py::slice(a[0], a[1], a[2]); }

// range_values(range_fn, bound): the values kv::py::range_loop gives, and whether it counted them.
kv::object range_values(const kv::call_args& a) {
    kv::object values = kv::check(PyList_New(0));
    kv::py::range_loop each(a[0], a[1]);
    for (kv::object i; each.next(i);) {
        kv::check_status(PyList_Append(values.get(), i.get()));
    }
    return kv::check(Py_BuildValue("(OO)", values.get(), each.counted() ? Py_True : Py_False));
}

// buffer_doubles(obj): the items kv::double_buffer reads from obj, or None when it reads none.
kv::object buffer_doubles(const kv::call_args& a) {
    const kv::double_buffer buffer(a[0].get());
    if (!buffer.ok()) {
        return kv::object::none();
    }
    kv::object items = kv::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < buffer.size(); ++i) {
        kv::check_status(PyList_Append(items.get(), kv::real(buffer[i]).get()));
    }
    return items;
}

// small_int_of(x): the value kv::small_int reads, or None.
kv::object small_int_of(const kv::call_args& a) {
    long long v;
    return kv::small_int(a[0].get(), v) ? kv::integer(v) : kv::object::none();
}

// box_as(item, x): the float x boxed by kv::real_type as item's type, or None when it refuses that type.
kv::object box_as(const kv::call_args& a) {
    const kv::real_type as(a[0]);
    const double x = PyFloat_AsDouble(a[1].get());
    if (x == -1.0 && PyErr_Occurred()) {
        kv::raise_pending();
    }
    return as.ok() ? as(x) : kv::object::none();
}

extern const kv::function_spec functions[];

// make_fresh_function(): a new function object like `four`, for tests that change one.
kv::object make_fresh_function(const kv::call_args& a) {
    return kv::make_function(kv::state_of<State>(a.module).function_type, a.module, &functions[0]);
}

const kv::param p_abcd[] = {{"a", false}, {"b", false}, {"c", true}, {"d", true}};
const kv::param p_one[] = {{"x", false}};
const kv::param p_two[] = {{"item", false}, {"x", false}};
const kv::param p_self_kw[] = {{"self", false}, {"db", false}};
const kv::param p_lookup[] = {{"name", false}};
const kv::param p_import[] = {{"home", false}, {"absolute", false}, {"name", false}};
const kv::param p_fail[] = {{"exc", false}};
const kv::param p_cleanup[] = {{"exc", false}, {"cleanup", false}};
const kv::param p_slice[] = {{"seq", false}, {"lo", false}, {"hi", false}};
const kv::param p_range[] = {{"range_fn", false}, {"bound", false}};
const kv::param p_spelled[] = {
    {"self", false}, {"alpha", false}, {"beta_value", true}, {"gamma", true}, {"gamme", true}};

extern const kv::function_spec functions[] = {
    {"four", "four", "Two required, two optional.", p_abcd, 4, nullptr, echo, nullptr},
    {"none", "none", nullptr, nullptr, 0, nullptr, echo, nullptr},
    {"spelled", "spelled", nullptr, p_spelled, 5, nullptr, echo, nullptr},
    {"one", "one", nullptr, p_one, 1, nullptr, echo, nullptr},
    {"collect", "collect", nullptr, p_one, 1, "kwargs", echo, nullptr},
    {"lookup", "lookup", nullptr, p_lookup, 1, nullptr, lookup, nullptr},
    {"import_fallback", "import_fallback", nullptr, p_import, 3, nullptr, import_fallback, nullptr},
    {"fail", "fail", nullptr, p_fail, 1, nullptr, fail, nullptr},
    {"cleanup_keeps", "cleanup_keeps", nullptr, p_cleanup, 2, nullptr, cleanup_keeps, nullptr},
    {"make_fresh_function", "make_fresh_function", nullptr, nullptr, 0, nullptr,
     make_fresh_function, nullptr},
    {"slice_of", "slice_of", nullptr, p_slice, 3, nullptr, slice_of, nullptr},
    {"range_values", "range_values", nullptr, p_range, 2, nullptr, range_values, nullptr},
    {"buffer_doubles", "buffer_doubles", nullptr, p_one, 1, nullptr, buffer_doubles, nullptr},
    {"small_int_of", "small_int_of", nullptr, p_one, 1, nullptr, small_int_of, nullptr},
    {"box_as", "box_as", nullptr, p_two, 2, nullptr, box_as, nullptr},
};

const kv::function_spec method_spec = {
    "method", "Plain.method", "A method.", p_self_kw, 2, "kwargs", echo, nullptr};

void exec_module(PyObject* module, State& st) {
    st.function_type = kv::make_function_type(module).release();
    for (const kv::function_spec& spec : functions) {
        kv::add(module, spec.name, kv::make_function(st.function_type, module, &spec));
    }
    kv::object method = kv::make_function(st.function_type, module, &method_spec);
    kv::add(module, "Plain",
            kv::make_class(module, "Plain", "A plain class.", {{"method", method.get()}}));
    kv::add(module, "function_type", kv::object::borrow(st.function_type));
}

PyModuleDef def =
    kv::module_def<State, exec_module>::define("_support_check", "Support layer probes for the tests.");

}  // namespace

PyMODINIT_FUNC PyInit__support_check() { return PyModuleDef_Init(&def); }
