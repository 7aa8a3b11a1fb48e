// Kestrove.Quillon: the module setup, binding its collaborators and the five job classes.
#include "frame.hpp"

#include <kestrove/job_log.hpp>

#include <string>
#include <vector>

namespace {

using namespace kestrove_quillon;

// Static descriptions of the ten methods, built once from the rows; they keep the qualified names.
struct MethodSpecs {
    std::string init_qualname[class_count];
    std::string fit_qualname[class_count];
    // Entry i of both arrays describes the class in row i, and its last value points to that row.
    // This is how one job_init and one job_fit serve all five classes.
    kv::function_spec init[class_count];
    kv::function_spec fit[class_count];
};

// One array serves the five fit methods, which take nothing but self; the length 1 passed with it
// below must follow any change here.
const kv::param fit_params[] = {{"self", false}};

// Built on the first call and then reused, because the function objects are created from the
// addresses of these entries.
MethodSpecs& method_specs() {
    static MethodSpecs specs = [] {
        MethodSpecs m;
        const auto& rows = job_classes();
        for (size_t i = 0; i < class_count; ++i) {
            const JobClass& job = rows[i];
            m.init_qualname[i] = std::string(job.name) + ".__init__";
            m.fit_qualname[i] = std::string(job.name) + ".fit";
            // The parameter array is borrowed from the static row, not copied, so its pointer and
            // length must come from the same job.
            m.init[i] = {"__init__", m.init_qualname[i].c_str(), nullptr, job.params.data(),
                         static_cast<Py_ssize_t>(job.params.size()), nullptr, job_init, &job};
            m.fit[i] = {"fit", m.fit_qualname[i].c_str(), nullptr, fit_params, 1, nullptr,
                        job_fit, &job};
        }
        return m;
    }();
    return specs;
}

// ---------------------------------------------------------------------------------------------
// Loading.

struct Binding {
    // The module attribute name. It matches the imported attribute except for whole modules, where
    // pandas is bound as pd.
    const char* bound_as;
    const char* absolute;
    const char* attribute;  // nullptr: the module itself
};

// In load order; each is tried relative to the package first.
const Binding bindings[] = {
    {"models", "Kestrove.bi", "models"},
    {"schemas", "Kestrove.bi", "schemas"},
    {"crud", "Kestrove.bi", "crud"},
    {"get_db_session", "Kestrove.bi.database", "get_db_session"},
    {"KestroveQuillon", "Kestrove.bi.master", "KestroveQuillon"},
    {"preprocessing", "Kestrove.bi.preprocessing", "preprocessing"},
    {"get_current_time", "Kestrove.bi.master_helper", "get_current_time"},
    {"verify_token", "Kestrove.bi.admin.auth", "verify_token"},
    {"send_error_notification_mail", "Kestrove.bi.scheduler_tasks.subscription_mail",
     "send_error_notification_mail"},
    {"pd", "pandas", nullptr},
    {"os", "os", nullptr},
};

// Runs when the module is executed. The table check comes first, so a bad row fails before any
// state is filled; names must be interned before the keyword tuples, and the function type made
// before the classes.
void exec_module(PyObject* module, State& st) {
    check_tables();
    st.names.init(name_texts);
    st.one = kv::integer(1).release();
    st.kw_log = kv::name_tuple(kv::job_log_fields, kv::job_log_field_count).release();
    st.kw_mail = kv::name_tuple({"job_type", "platform"}).release();
    st.kw_deep = kv::name_tuple({"deep"}).release();
    const auto& rows = job_classes();
    // Builds the keyword names for each engine call in engine_args order, so values have to be
    // supplied in that order. Keywords whose value is None are included: train still names
    // training_slug, prediction_algorithm and test_data.
    for (size_t i = 0; i < class_count; ++i) {
        const std::vector<EngineArg>& args = rows[i].engine_args;
        kv::object t = kv::check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
        for (size_t j = 0; j < args.size(); ++j) {
            // PyTuple_SET_ITEM takes over a reference, so a new one is made and the interned name
            // keeps its own.
            PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(j),
                             kv::compat::new_ref(st.names[args[j].keyword]));
        }
        st.kw_engine[i] = t.release();
    }
    st.function_type = kv::make_function_type(module).release();

    for (const Binding& b : bindings) {
        kv::add(module, b.bound_as,
                kv::import_with_fallback(module, "Kestrove", b.absolute, b.attribute));
    }

    // Kept in the module state only, unlike the collaborators above, which become attributes of
    // the module.
    st.job_user = kv::import_with_fallback(module, "Kestrove", "Kestrove.bi.admin.auth", "JOB_USER").release();

    MethodSpecs& specs = method_specs();
    for (size_t i = 0; i < class_count; ++i) {
        const JobClass& job = rows[i];
        kv::object init = kv::make_function(st.function_type, module, &specs.init[i]);
        kv::object fit = kv::make_function(st.function_type, module, &specs.fit[i]);
        // The class is added under its row's name, so the Python names are quillon, train, score,
        // AutoFE and AutoFE_Test, in table order.
        kv::add(module, job.name,
                kv::make_class(module, job.name, job.doc,
                               {{"__init__", init.get()}, {"fit", fit.get()}}));
    }
}

PyModuleDef def = kv::module_def<State, exec_module>::define(
    "Quillon",
    "Automated modelling jobs: train, score, train-and-test and feature engineering, each run "
    "timed, logged and reported in a status dictionary.");

}  // namespace

// Returns only the definition, as multi-phase initialisation requires; the interpreter then
// creates the module and runs exec_module on it.
PyMODINIT_FUNC PyInit_Quillon() { return PyModuleDef_Init(&def); }
