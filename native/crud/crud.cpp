// Kestrove.bi.crud: the job log and the user and mail-token queries, over a caller's ORM session.
#include <kestrove/job_log.hpp>
#include <kestrove/support.hpp>

#include <cstddef>
#include <initializer_list>
#include <tuple>
#include <utility>

namespace {

// Serves an ORM session that the caller owns: it adds and flushes job-log rows, finds a user by
// one keyword, and reads the active mail token. On import, exec_module fills a per-module State
// with interned names, the log field names and the function type, then binds the collaborators as
// module attributes and adds three functions. Each call gets its State back from the module,
// fetches the models anew and drives the session through Python calls. Nothing here commits, rolls
// back or closes the session.
constexpr const char* home_package = "Kestrove.bi";

// The interned names, each written once: N(id) is spelled as its id, T(id, text) otherwise.
#define CRUD_NAMES(N, T)                                                                          \
    N(models) N(Log) N(User) N(OutlookRefreshToken) N(query) N(filter) N(first) N(add) N(flush)   \
    N(log_id) N(email) N(username) N(user_id) N(datapoint) N(all) N(is_active) N(is_)             \
    T(annotations, "__annotations__")

// Both this enum and name_texts expand CRUD_NAMES, so an id is also the index of its text:
// n_models is 0, n_annotations is 17 and name_count is 18. Add names to the list, not here.
enum name_id : size_t {
#define CRUD_ID(id) n_##id,
#define CRUD_ID_T(id, text) n_##id,
    CRUD_NAMES(CRUD_ID, CRUD_ID_T)
#undef CRUD_ID
#undef CRUD_ID_T
    name_count
};

constexpr const char* const name_texts[name_count] = {
#define CRUD_TEXT(id) #id,
#define CRUD_TEXT_T(id, text) text,
    CRUD_NAMES(CRUD_TEXT, CRUD_TEXT_T)
#undef CRUD_TEXT
#undef CRUD_TEXT_T
};

// One per module object, filled by exec_module before any function here can be called; the calls
// only read it.
struct State {
    PyObject* function_type = nullptr;
    kv::interned<name_count> names;
    // The job-log fields, in the order they are read from the entry and passed to Log.
    PyObject* log_fields = nullptr;
    // std::tie yields references to the fields themselves, not copies, so a new field must be
    // added here to be reached through refs().
    auto refs() noexcept { return std::tie(function_type, names, log_fields); }
};

State& state(PyObject* module) noexcept { return kv::state_of<State>(module); }

PyObject* name(const State& st, name_id id) noexcept { return st.names[id]; }

constexpr Py_ssize_t log_field_count = static_cast<Py_ssize_t>(kv::job_log_field_count);

// add_log(db, token, log): adds one Log row built from the entry, flushes, returns its key.
kv::object add_log(const kv::call_args& a) {
    const State& st = state(a.module);
    const kv::handle db = a[0];
    const kv::handle token = a[1];
    const kv::handle log = a[2];
    // Checked before the session is touched; a str subclass is refused too.
    if (!token.is_none() && !PyUnicode_CheckExact(token.get())) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "token",
                     "str", Py_TYPE(token.get())->tp_name);
        kv::raise_pending();
    }
    // From here on every step calls the session or the models: one level of recursion for them.
    const kv::recursion_guard guard;
    kv::object models = kv::global(a.module, name(st, n_models));
    kv::object log_class = kv::getattr(models.borrowed(), name(st, n_Log));

    // values owns the field values while argv holds bare pointers to them, so it has to live until
    // the call to Log returns.
    kv::object values[log_field_count];
    // The extra slot in front is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee may
    // overwrite it for a while. Field 0 thus sits in argv[1], which the callee sees as its
    // argument 0.
    PyObject* argv[1 + log_field_count] = {nullptr};
    for (Py_ssize_t i = 0; i < log_field_count; ++i) {
        values[i] = kv::getattr(log, PyTuple_GET_ITEM(st.log_fields, i));
        argv[1 + i] = values[i].get();
    }
    // The flag alone means zero positional arguments: each value is a keyword argument, paired by
    // position with its name in log_fields.
    kv::object db_log = kv::check(kv::compat::vectorcall(
        log_class.get(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, st.log_fields));

    kv::call_method(db, name(st, n_add), db_log);
    // A key generated by the database is not on the object until the INSERT is sent, so the flush
    // comes before log_id is read. The row stays in the caller's transaction.
    kv::call_method(db, name(st, n_flush));
    return kv::getattr(db_log.borrowed(), name(st, n_log_id));
}

// One way to find a user: the keyword that names the column, and the datapoint error text.
struct user_filter {
    // Serves twice: as the keyword looked up in kwargs and as the attribute read from User.
    name_id key;
    const char* invalid_datapoint;
};

// The order is the precedence: given email, user_id and datapoint, only email is used and user_id
// is ignored.
constexpr user_filter user_filters[] = {
    {n_email, "Invalid datapoint. Use 'all' to query User table by email."},
    {n_username, "Invalid datapoint. Use 'all' to query User table by username."},
    {n_user_id, "Invalid datapoint. Use 'all' to query User table by user_id."},
};

bool has_key(PyObject* dict, PyObject* key) { return kv::check_status(PyDict_Contains(dict, key)) != 0; }

// PyDict_GetItemWithError returns null both for an absent key and for a failed lookup; only the
// first leaves no error set, and it becomes a KeyError here.
kv::object item(PyObject* dict, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, key);
        }
        kv::raise_pending();
    }
    return kv::object::borrow(found);
}

// user_table_query(db, **kwargs): the first User matching the first key pair present, or None.
kv::object user_table_query(const kv::call_args& a) {
    const State& st = state(a.module);
    const kv::handle db = a[0];
    PyObject* kwargs = a.kwargs;
    PyObject* datapoint_key = name(st, n_datapoint);
    const kv::recursion_guard guard;  // the keys' comparisons and the session's query methods
    for (const user_filter& f : user_filters) {
        PyObject* key = name(st, f.key);
        // A key without datapoint does not count, so email='x' alone passes through all three
        // filters and ends in the ValueError below.
        if (!(has_key(kwargs, key) && has_key(kwargs, datapoint_key))) {
            continue;
        }
        kv::object value = item(kwargs, key);
        kv::object datapoint = item(kwargs, datapoint_key);
        kv::object equal =
            kv::check(PyObject_RichCompare(datapoint.get(), name(st, n_all), Py_EQ));
        if (!kv::truthy(equal.borrowed())) {
            kv::object message = kv::text(f.invalid_datapoint);
            // The exception carries two arguments, the rejected datapoint and then the message:
            // datapoint='one' with email gives Exception('one', 'Invalid datapoint. ...').
            kv::object error = kv::call(kv::handle(PyExc_Exception), datapoint, message);
            PyErr_SetObject(PyExc_Exception, error.get());
            kv::raise_pending();
        }
        kv::object models = kv::global(a.module, name(st, n_models));
        kv::object user = kv::getattr(models.borrowed(), name(st, n_User));
        kv::object query = kv::call_method(db, name(st, n_query), user);
        kv::object filter = kv::getattr(query.borrowed(), name(st, n_filter));
        kv::object column = kv::getattr(user.borrowed(), key);
        // On an ORM column == builds an SQL condition rather than a bool, so the result goes to
        // filter as it is and is never tested for truth.
        kv::object condition = kv::check(PyObject_RichCompare(column.get(), value.get(), Py_EQ));
        kv::object filtered = kv::call(filter.borrowed(), condition);
        return kv::call_method(filtered.borrowed(), name(st, n_first));
    }
    kv::raise(PyExc_ValueError, "Invalid arguments for User table queries.");
}

// Kept apart from its caller so that an error at any step, the recursion guard included, reaches a
// single catch.
kv::object active_token_query(const State& st, PyObject* module, kv::handle db) {
    const kv::recursion_guard guard;  // a RecursionError here is a failed query, as any other
    kv::object models = kv::global(module, name(st, n_models));
    kv::object token_class = kv::getattr(models.borrowed(), name(st, n_OutlookRefreshToken));
    kv::object query = kv::call_method(db, name(st, n_query), token_class);
    kv::object filter = kv::getattr(query.borrowed(), name(st, n_filter));
    kv::object column = kv::getattr(token_class.borrowed(), name(st, n_is_active));
    // Python's own `is` cannot be overloaded, so the column's is_ method builds the SQL IS test.
    kv::object condition = kv::call_method(column.borrowed(), name(st, n_is_), kv::handle(Py_True));
    kv::object filtered = kv::call(filter.borrowed(), condition);
    return kv::call_method(filtered.borrowed(), name(st, n_first));
}

// get_active_outlook_refresh_token_record(db): the active record, or None, also when the query fails.
kv::object get_active_outlook_refresh_token_record(const kv::call_args& a) {
    try {
        return active_token_query(state(a.module), a.module, a[0]);
    } catch (const kv::python_error&) {
        // Callers treat a failed lookup as "no token"; an interrupt still gets through.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            // KeyboardInterrupt and SystemExit derive from BaseException, not Exception, so they
            // take this path with the Python error still set.
            throw;
        }
        // Returning a value with an error still set would make the interpreter raise SystemError.
        PyErr_Clear();
        return kv::object::none();
    }
}

// The order fixes the indexes add_log reads: db is a[0], token a[1], log a[2]. The count in the
// spec must follow the array's length.
const kv::param p_add_log[] = {{"db", false}, {"token", false}, {"log", false}};
const kv::param p_db[] = {{"db", false}};

const kv::function_spec spec_add_log = {
    "add_log", "add_log",
    "Add one job-log row built from the entry's fields, flush it, and return its log_id.",
    p_add_log, 3, nullptr, add_log, nullptr};
const kv::function_spec spec_user_table_query = {
    "user_table_query", "user_table_query",
    "The first User whose email, username or user_id matches (datapoint='all'), or None.",
    p_db, 1, "kwargs", user_table_query, nullptr};
const kv::function_spec spec_get_active = {
    "get_active_outlook_refresh_token_record", "get_active_outlook_refresh_token_record",
    "The OutlookRefreshToken row marked active, or None (also when the query fails).",
    p_db, 1, nullptr, get_active_outlook_refresh_token_record, nullptr};

// Binds a collaborator as a module attribute: `from <absolute> import <name>`, tried relative
// to the package first.
kv::object bind(PyObject* module, const char* absolute, const char* attr) {
    kv::object value = kv::import_with_fallback(module, home_package, absolute, attr);
    kv::add(module, attr, value);
    return value;
}

void add_function(PyObject* module, const State& st, const kv::function_spec& spec,
                  const kv::object& annotations) {
    kv::object f = kv::make_function(st.function_type, module, &spec);
    kv::setattr(f.borrowed(), name(st, n_annotations), annotations.borrowed());
    kv::add(module, spec.name, f);
}

// The items are bare pointers; the dict takes its own reference to each, so the caller's objects
// need only outlive this call.
kv::object annotations(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    kv::object d = kv::check(PyDict_New());
    for (const auto& it : items) {
        kv::check_status(PyDict_SetItemString(d.get(), it.first, it.second));
    }
    return d;
}

// The order matters: add_function needs the interned names and function_type, and the annotations
// need Session and LogCreate, so the functions come last.
void exec_module(PyObject* module, State& st) {
    st.names.init(name_texts);
    st.log_fields = kv::name_tuple(kv::job_log_fields, kv::job_log_field_count).release();

    kv::object session = bind(module, "sqlalchemy.orm", "Session");
    bind(module, "datetime", "timedelta");
    bind(module, "Kestrove.bi", "models");
    kv::object schemas = bind(module, "Kestrove.bi", "schemas");
    bind(module, "Kestrove.bi.master_helper", "get_current_time");
    kv::object log_create = kv::getattr(schemas.borrowed(), "LogCreate");

    st.function_type = kv::make_function_type(module).release();
    kv::object token_annotation = kv::text("str");
    add_function(module, st, spec_add_log,
                 annotations({{"db", session.get()},
                              {"token", token_annotation.get()},
                              {"log", log_create.get()}}));
    add_function(module, st, spec_user_table_query, annotations({{"db", session.get()}}));
    add_function(module, st, spec_get_active, annotations({{"db", session.get()}}));
}

PyModuleDef def = kv::module_def<State, exec_module>::define(
    "crud", "Job log and record queries over an ORM session that the caller opens and ends.");

}  // namespace

// Returning the definition selects multi-phase initialisation: the import system creates the
// module and then runs exec_module on it.
PyMODINIT_FUNC PyInit_crud() { return PyModuleDef_Init(&def); }
