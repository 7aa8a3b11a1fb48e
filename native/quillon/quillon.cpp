// Kestrove.Quillon: the five job classes and the run frame they share (timing, job log, failure mail).
#include <kestrove/job_log.hpp>
#include <kestrove/support.hpp>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Interned names: collaborators, attributes, keys and the texts the jobs write.

// Each name written once: N(id) is spelled as its id, T(id, text) is any other text.
#define QUILLON_NAMES(N, T)                                                                        \
    /* module-level collaborators */                                                               \
    N(models) N(schemas) N(crud) N(get_db_session) N(KestroveQuillon) N(preprocessing)             \
    N(get_current_time) N(verify_token) N(send_error_notification_mail) N(pd) N(os) N(print)       \
    /* attributes and methods of collaborators */                                                  \
    N(close) N(commit) N(query) N(filter) N(first) N(User) N(email) N(username) N(LogCreate)       \
    N(add_log) N(DataFrame) N(memory_usage) N(sum) N(path) N(getsize) N(seconds) N(split) N(fit)   \
    N(auto_feature_engineering) N(auto_feature_engineering_test)                                   \
    /* job attributes */                                                                           \
    N(token) N(platform) N(filename) N(model_directory) N(db) N(user_id) N(token_id) N(response)   \
    N(target) N(train_data) N(test_data) N(label_level) N(app_type) N(prediction_algorithm)        \
    N(training_slug) N(df) N(fe_slug)                                                              \
    /* engine result keys and status keys */                                                       \
    T(model_result, "model result") T(score_result, "score result") N(model_evaluation_results)    \
    N(model_slug) T(prediction_rules, "prediction rules") T(predicted_data, "predicted data")      \
    T(completion_status, "completion status") T(completion_time, "completion time")                \
    N(model_evaluation_metrics)                                                                    \
    /* texts */                                                                                    \
    N(success) N(failure) T(not_available, "Not available") N(azure) N(aws) N(databricks) N(pypi)  \
    T(slash, "/") T(bytes_suffix, " bytes") T(seconds_suffix, " Seconds")                          \
    T(job_failed, "job failed : ") T(rt_train_test, "quillon-train-test")                          \
    T(rt_train, "quillon-train") T(rt_score, "quillon-score") T(rt_fe_train, "auto-fe-train")      \
    T(rt_fe_test, "auto-fe-test")                                                                  \
    /* marks "pass None" in engine argument tables; never looked up */                             \
    T(none, "None")

enum Name : size_t {
#define QUILLON_ID(id) N_##id,
#define QUILLON_ID_T(id, text) N_##id,
    QUILLON_NAMES(QUILLON_ID, QUILLON_ID_T)
#undef QUILLON_ID
#undef QUILLON_ID_T
    N_COUNT
};

const char* const name_texts[N_COUNT] = {
#define QUILLON_TEXT(id) #id,
#define QUILLON_TEXT_T(id, text) text,
    QUILLON_NAMES(QUILLON_TEXT, QUILLON_TEXT_T)
#undef QUILLON_TEXT
#undef QUILLON_TEXT_T
};

// ---------------------------------------------------------------------------------------------
// Class documentation texts, each one literal, made of the entries the classes share.

#define DOC_RULE "\n    Parameters\n    ----------\n"
#define DOC_TARGET \
    "    target:\n" \
    "    Variable that needs to be predicted by Quillon. It can be a discrete for " \
        "classification or it can be continuous for regression.\n" \
    "\n"
#define DOC_TRAIN_DATA \
    "    train_data:\n" \
    "    Data set to be used for training Quillon models, must have a target column.\n" \
    "    Provide path to the train data or pass the data-frame itself.\n" \
    "\n"
#define DOC_TEST_DATA \
    "    test_data:\n" \
    "    Data set for which model has to do the prediction, target variable should not " \
        "be present.\n" \
    "    Provide path to the test data or pass the data-frame itself.\n" \
    "\n"
#define DOC_LABEL_LEVEL \
    "    label_level:\n" \
    "    Target variable sub-level to calculate model evaluation metrics, not required " \
        "in case of regression. Sub-level with maximum number of occurance is selected by " \
        "default value.\n" \
    "\n"
#define DOC_APP_TYPE \
    "    app_type:\n" \
    "    Whether it is a \"classification\" or \"regression\" problem. Quillon automatically " \
        "tags the app_type in case of no user input.\n" \
    "\n"
#define DOC_PREDICTION_ALGORITHM \
    "    prediction_algorithm:\n" \
    "    algorithm to be used for prediction. Best algorithm in selected by default.\n" \
    "    for \"classification\" use,\n" \
    "    'Random Forest', 'Logistic Regression', 'XGBoost', 'Naive Bayes', 'Neural " \
        "Network (Sklearn)', 'Neural Network (TensorFlow)', 'Neural Network (PyTorch)', " \
        "'Adaboost' or 'Ensemble'\n" \
    "\n" \
    "    for \"regression\" use,\n" \
    "    'Linear Regression', 'GBT Regression', 'DTREE Regression' or 'RF Regression'\n" \
    "\n"
#define DOC_TOKEN \
    "    token:\n" \
    "    Access token of the caller; the job runs and is logged as its owner.\n" \
    "\n"
#define DOC_PLATFORM \
    "    platform:\n" \
    "    internal reference variable\n" \
    "\n"
#define DOC_FILENAME \
    "    filename:\n" \
    "    dataset name\n" \
    "\n"
#define DOC_MODEL_DIRECTORY \
    "    model_directory:\n" \
    "    base directory where you need save all the models and dependent files\n" \
    "\n"

const char* const doc_quillon =
    DOC_RULE "\n"
    DOC_TARGET
    DOC_TRAIN_DATA
    DOC_TEST_DATA
    DOC_LABEL_LEVEL
    DOC_APP_TYPE
    DOC_PREDICTION_ALGORITHM
    DOC_TOKEN
    DOC_PLATFORM
    DOC_FILENAME
    DOC_MODEL_DIRECTORY
    "    ";

const char* const doc_train =
    DOC_RULE "\n"
    DOC_TARGET
    DOC_TRAIN_DATA
    DOC_LABEL_LEVEL
    DOC_APP_TYPE
    DOC_TOKEN
    DOC_PLATFORM
    DOC_FILENAME
    DOC_MODEL_DIRECTORY
    "    ";

const char* const doc_score =
    DOC_RULE "\n"
    DOC_TEST_DATA
    DOC_PREDICTION_ALGORITHM
    "    training_slug:\n"
    "    Training slug is the unique name given to the model while training. Provide "
        "training slug if running score alone.\n"
    "\n"
    DOC_TOKEN
    DOC_PLATFORM
    DOC_FILENAME
    DOC_MODEL_DIRECTORY
    "    ";

const char* const doc_autofe =
    DOC_RULE
    DOC_TARGET
    "    train_df:\n"
    "    train dataframe to be used.\n"
    "\n"
    DOC_APP_TYPE
    DOC_TOKEN
    DOC_PLATFORM
    DOC_FILENAME
    DOC_MODEL_DIRECTORY
    "    ";

const char* const doc_autofe_test =
    DOC_RULE
    "    test_df:\n"
    "    test dataframe to be used.\n"
    "\n"
    "    fe-slug:\n"
    "        Unique slug value received from train data feature engineering\n"
    "\n"
    DOC_TOKEN
    DOC_PLATFORM
    DOC_FILENAME
    DOC_MODEL_DIRECTORY
    "    ";

#undef DOC_RULE
#undef DOC_TARGET
#undef DOC_TRAIN_DATA
#undef DOC_TEST_DATA
#undef DOC_LABEL_LEVEL
#undef DOC_APP_TYPE
#undef DOC_PREDICTION_ALGORITHM
#undef DOC_TOKEN
#undef DOC_PLATFORM
#undef DOC_FILENAME
#undef DOC_MODEL_DIRECTORY

// ---------------------------------------------------------------------------------------------
// The job classes, one row each.

enum class Summary { three_way, two_way };
enum class Engine { model, component };
// What a model job reads from the engine's result, in order; each read is a result item or a print.
enum class Read { print_evaluation, model_slug, prediction_rules, predicted_data };

struct Store {
    Name attr;
    const char* param;  // the constructor parameter whose value is kept
};
struct EngineArg {
    Name keyword;
    Name attr;  // N_none: pass None
};

struct JobClass {
    const char* name;
    const char* doc;
    std::vector<kv::param> params;  // self first
    std::vector<Store> stores;      // construction step 1, in order
    std::vector<Name> kept_platforms;
    Name request_type;
    Summary summary;
    Name summarised;
    Engine engine;
    std::vector<EngineArg> engine_args;
    Name method;              // of the engine object
    std::vector<Read> reads;  // model engine only
    Py_ssize_t unpack;        // component only: items expected
    Py_ssize_t leading;       // items before the status dictionary
    bool evaluation_metrics;  // status carries "model_evaluation_metrics"
};

kv::param P(const char* n) { return {n, false}; }
kv::param O(const char* n) { return {n, true}; }

const std::vector<JobClass>& job_classes() {
    static const std::vector<JobClass> rows = {
        {"quillon", doc_quillon,
         {P("self"), P("target"), P("train_data"), P("test_data"), P("token"), O("label_level"),
          O("app_type"), O("prediction_algorithm"), O("platform"), O("filename"),
          O("model_directory")},
         {{N_label_level, "label_level"}, {N_target, "target"}, {N_app_type, "app_type"},
          {N_prediction_algorithm, "prediction_algorithm"}, {N_test_data, "test_data"},
          {N_train_data, "train_data"}, {N_token, "token"}},
         {N_azure, N_aws},
         N_rt_train_test, Summary::three_way, N_train_data, Engine::model,
         {{N_target, N_target}, {N_training_slug, N_none}, {N_label_level, N_label_level},
          {N_app_type, N_app_type}, {N_prediction_algorithm, N_prediction_algorithm},
          {N_train_data, N_train_data}, {N_test_data, N_test_data}, {N_platform, N_platform},
          {N_model_directory, N_model_directory}},
         N_fit,
         {Read::print_evaluation, Read::model_slug, Read::prediction_rules, Read::predicted_data},
         0, 3, true},
        {"train", doc_train,
         {P("self"), P("target"), P("train_data"), P("token"), O("label_level"), O("app_type"),
          O("platform"), O("filename"), O("model_directory")},
         {{N_label_level, "label_level"}, {N_target, "target"}, {N_app_type, "app_type"},
          {N_train_data, "train_data"}, {N_token, "token"}},
         {N_azure, N_aws, N_databricks},
         N_rt_train, Summary::three_way, N_train_data, Engine::model,
         {{N_target, N_target}, {N_training_slug, N_none}, {N_label_level, N_label_level},
          {N_app_type, N_app_type}, {N_prediction_algorithm, N_none},
          {N_train_data, N_train_data}, {N_test_data, N_none}, {N_platform, N_platform},
          {N_model_directory, N_model_directory}},
         N_fit,
         {Read::print_evaluation, Read::model_slug},
         0, 1, true},
        {"score", doc_score,
         {P("self"), P("test_data"), P("training_slug"), P("token"), O("prediction_algorithm"),
          O("platform"), O("filename"), O("model_directory")},
         {{N_prediction_algorithm, "prediction_algorithm"}, {N_test_data, "test_data"},
          {N_training_slug, "training_slug"}, {N_token, "token"}},
         {N_azure, N_aws},
         N_rt_score, Summary::three_way, N_test_data, Engine::model,
         {{N_training_slug, N_training_slug}, {N_prediction_algorithm, N_prediction_algorithm},
          {N_test_data, N_test_data}, {N_platform, N_platform},
          {N_model_directory, N_model_directory}},
         N_fit,
         {Read::prediction_rules, Read::predicted_data},
         0, 2, false},
        {"AutoFE", doc_autofe,
         {P("self"), P("target"), P("train_df"), P("token"), O("app_type"), O("platform"),
          O("filename"), O("model_directory")},
         {{N_target, "target"}, {N_app_type, "app_type"}, {N_df, "train_df"}, {N_token, "token"}},
         {N_azure, N_aws},
         N_rt_fe_train, Summary::two_way, N_df, Engine::component,
         {{N_df, N_df}, {N_target, N_target}, {N_app_type, N_app_type}, {N_platform, N_platform},
          {N_model_directory, N_model_directory}},
         N_auto_feature_engineering, {}, 3, 3, false},
        {"AutoFE_Test", doc_autofe_test,
         {P("self"), P("test_df"), P("fe_slug"), P("token"), O("platform"), O("filename"),
          O("model_directory")},
         {{N_df, "test_df"}, {N_fe_slug, "fe_slug"}, {N_token, "token"}},
         {N_azure, N_aws},
         N_rt_fe_test, Summary::two_way, N_df, Engine::component,
         {{N_df, N_df}, {N_fe_slug, N_fe_slug}, {N_platform, N_platform},
          {N_model_directory, N_model_directory}},
         N_auto_feature_engineering_test, {}, 2, 2, false},
    };
    return rows;
}

constexpr size_t class_count = 5;

// Static descriptions of the ten methods, built once from the rows; they keep the qualified names.
struct MethodSpecs {
    std::string init_qualname[class_count];
    std::string fit_qualname[class_count];
    kv::function_spec init[class_count];
    kv::function_spec fit[class_count];
};

// ---------------------------------------------------------------------------------------------
// Module state.

struct State {
    PyObject* function_type = nullptr;
    kv::interned<N_COUNT> names;
    PyObject* one = nullptr;
    PyObject* kw_log = nullptr;   // the job-log fields, as LogCreate keywords
    PyObject* kw_mail = nullptr;  // job_type, platform
    PyObject* kw_deep = nullptr;  // deep
    PyObject* kw_engine[class_count] = {};
    PyObject* job_user = nullptr;  // the context variable that names the running job's user
    auto refs() noexcept {
        return std::tie(function_type, names, one, kw_log, kw_mail, kw_deep, kw_engine, job_user);
    }
};

State& state(PyObject* module) { return kv::state_of<State>(module); }

// ---------------------------------------------------------------------------------------------
// One run of fit(): the steps of the frame.

class Run {
public:
    Run(PyObject* module, const JobClass& job, kv::handle self)
        : module_(module), st_(state(module)), job_(job), self_(self) {}

    kv::object fit() {
        // The run has a context of its own: what the engine stores names the user of this
        // job's token (whichever job checked a token last), and what it leaves for the job's
        // log row goes no further than this run.
        kv::own_context context;
        kv::object user = attr(N_user_id);
        context.set(kv::handle(st_.job_user), user.borrowed());
        request_type_ = kv::object::borrow(name(job_.request_type));
        request_time_ = now();
        summarise();
        try {
            engine_work();
            kv::object response_time = now();
            log_block(name(N_success), response_time, nullptr);
            kv::object completion = completion_time(response_time);
            return success_result(completion);
        } catch (const kv::python_error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                throw;
            }
        }
        kv::error_dropped_unless_restored e;
        // `except Exception as e:` handles e until the failure path ends; what is raised there
        // takes e as its context from the interpreter.
        kv::handled_exception_scope handling(e.value());
        return failure_path(e);
    }

private:
    PyObject* name(Name n) const { return st_.names[n]; }
    kv::object global(Name n) const { return kv::global(module_, name(n)); }
    kv::object attr(Name n) const { return kv::getattr(self_, name(n)); }
    kv::object now() const { return kv::call(global(N_get_current_time).borrowed()); }

    bool equals(kv::handle value, Name text) const {
        return kv::check_status(PyObject_RichCompareBool(value.get(), name(text), Py_EQ)) != 0;
    }

    // str(x) + suffix
    kv::object with_suffix(kv::handle x, Name suffix) const {
        kv::object s = kv::str(x);
        return kv::check(PyUnicode_Concat(s.get(), name(suffix)));
    }

    // str(X.memory_usage(deep=True).sum()) + " bytes"
    kv::object deep_size(kv::handle x) const {
        kv::object usage_fn = kv::getattr(x, name(N_memory_usage));
        kv::object usage = kv::call_kw(usage_fn.borrowed(), kv::handle(st_.kw_deep), Py_True);
        kv::object total = kv::call_method(usage.borrowed(), name(N_sum));
        return with_suffix(total.borrowed(), N_bytes_suffix);
    }

    // Any failure, whatever its kind, leaves both values "Not available" and the run goes on.
    void summarise() {
        try {
            if (job_.summary == Summary::three_way) {
                summarise_three_way();
            } else {
                summarise_two_way();
            }
        } catch (const kv::python_error&) {
            PyErr_Clear();
            file_name_ = kv::object::borrow(name(N_not_available));
            file_size_ = kv::object::borrow(name(N_not_available));
        }
    }

    void summarise_three_way() {
        kv::object x = attr(job_.summarised);
        kv::object platform = attr(N_platform);
        if (equals(platform.borrowed(), N_azure)) {
            file_name_ = attr(N_filename);
            file_size_ = deep_size(x.borrowed());
            return;
        }
        kv::object frame_type = kv::getattr(global(N_pd).borrowed(), name(N_DataFrame));
        if (kv::check_status(PyObject_IsInstance(x.get(), frame_type.get()))) {
            file_name_ = kv::object::borrow(name(N_not_available));
            file_size_ = deep_size(x.borrowed());
            return;
        }
        // A path: only its size on disk is read; the file is never opened.
        kv::object parts = kv::call_method(x.borrowed(), name(N_split), name(N_slash));
        kv::object minus_one = kv::integer(-1);
        file_name_ = kv::getitem(parts.borrowed(), minus_one.get());
        kv::object ospath = kv::getattr(global(N_os).borrowed(), name(N_path));
        kv::object size = kv::call_method(ospath.borrowed(), name(N_getsize), x);
        file_size_ = with_suffix(size.borrowed(), N_bytes_suffix);
    }

    void summarise_two_way() {
        kv::object platform = attr(N_platform);
        file_name_ = equals(platform.borrowed(), N_azure) ? attr(N_filename)
                                                          : kv::object::borrow(name(N_not_available));
        kv::object df = attr(N_df);
        file_size_ = deep_size(df.borrowed());
    }

    // Run step 5: fills the leading items of the success tuple.
    void engine_work() {
        const bool model = job_.engine == Engine::model;
        kv::object callee = global(model ? N_KestroveQuillon : N_preprocessing);
        constexpr size_t most = 9;
        const size_t count = job_.engine_args.size();
        if (count > most) {
            kv::raise(PyExc_SystemError, "engine argument table too long");
        }
        kv::object values[most];
        PyObject* argv[most + 1] = {nullptr};  // argv[0]: vectorcall's spare slot
        for (size_t i = 0; i < count; ++i) {
            const EngineArg& arg = job_.engine_args[i];
            values[i] = arg.attr == N_none ? kv::object::none() : attr(arg.attr);
            argv[i + 1] = values[i].get();
        }
        const size_t class_index = static_cast<size_t>(&job_ - job_classes().data());
        kv::object engine = kv::check(kv::compat::vectorcall(
            callee.get(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, st_.kw_engine[class_index]));
        kv::object result = kv::call_method(engine.borrowed(), name(job_.method));
        if (model) {
            read_model_result(result);
        } else {
            unpack(result, job_.unpack);
        }
    }

    kv::object response_at(Name section, Name key) const {
        kv::object response = attr(N_response);
        kv::object part = kv::getitem(response.borrowed(), name(section));
        return kv::getitem(part.borrowed(), name(key));
    }

    kv::object frame_of(Name section, Name key) const {
        kv::object frame_type = kv::getattr(global(N_pd).borrowed(), name(N_DataFrame));
        kv::object data = response_at(section, key);
        return kv::call(frame_type.borrowed(), data);
    }

    void read_model_result(kv::object& result) {
        kv::setattr(self_, name(N_response), result.borrowed());
        Py_ssize_t next = 0;
        for (Read r : job_.reads) {
            kv::object item;
            switch (r) {
                case Read::print_evaluation: {
                    kv::object print = global(N_print);
                    kv::object table = frame_of(N_model_result, N_model_evaluation_results);
                    kv::call(print.borrowed(), table);
                    continue;
                }
                case Read::model_slug:
                    item = response_at(N_model_result, N_model_slug);
                    break;
                case Read::prediction_rules:
                    item = response_at(N_score_result, N_prediction_rules);
                    break;
                case Read::predicted_data:
                    item = frame_of(N_score_result, N_predicted_data);
                    break;
            }
            leading_[next++] = std::move(item);
        }
    }

    // `a, b, c = result`, with the messages of a fixed-size unpack.
    void unpack(kv::object& result, Py_ssize_t n) {
        kv::object iter = kv::check(PyObject_GetIter(result.get()));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyIter_Next(iter.get());
            if (item == nullptr) {
                if (!PyErr_Occurred()) {
                    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i,
                                 i == 1 ? "" : "s");
                }
                kv::raise_pending();
            }
            leading_[i] = kv::object::steal(item);
        }
        kv::object extra = kv::object::steal(PyIter_Next(iter.get()));
        if (extra) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
            kv::raise_pending();
        }
        if (PyErr_Occurred()) {
            kv::raise_pending();
        }
    }

    // Job-log block. Every failure inside it is dropped once the session is closed; only a
    // failing close in that cleanup escapes.
    void log_block(PyObject* run_status, const kv::object& response_time,
                   kv::error_dropped_unless_restored* e) {
        kv::object session;
        try {
            session = kv::call(global(N_get_db_session).borrowed());
            kv::object log_create = kv::getattr(global(N_schemas).borrowed(), name(N_LogCreate));
            kv::object token_id = attr(N_token_id);
            kv::object user_id = attr(N_user_id);
            kv::object platform = attr(N_platform);
            kv::object entry = kv::call_kw(log_create.borrowed(), kv::handle(st_.kw_log),
                                           request_type_, st_.one, request_time_, response_time,
                                           file_name_, file_size_, token_id, user_id, platform,
                                           run_status);
            kv::object add_log = kv::getattr(global(N_crud).borrowed(), name(N_add_log));
            kv::object token = attr(N_token);
            kv::object log_key = kv::call(add_log.borrowed(), session, token, entry);
            kv::call_method(session.borrowed(), name(N_commit));
            if (e != nullptr) {
                notify_owner(session, log_key, *e);
            }
            kv::call_method(session.borrowed(), name(N_close));
        } catch (const kv::python_error&) {
            kv::error_dropped_unless_restored dropped;
            // The close runs while the dropped error is handled; it is freed after the scope.
            kv::handled_exception_scope handling(dropped.value());
            if (session) {
                kv::call_method(session.borrowed(), name(N_close));
            }
        }
    }

    void notify_owner(const kv::object& session, const kv::object& log_key,
                      kv::error_dropped_unless_restored& e) {
        kv::object user_model = kv::getattr(global(N_models).borrowed(), name(N_User));
        kv::object query = kv::call_method(session.borrowed(), name(N_query), user_model);
        // query.filter is looked up before its argument is built, as Python evaluates it.
        kv::object filter = kv::getattr(query.borrowed(), name(N_filter));
        kv::object column = kv::getattr(user_model.borrowed(), name(N_user_id));
        kv::object user_id = attr(N_user_id);
        kv::object condition = kv::check(PyObject_RichCompare(column.get(), user_id.get(), Py_EQ));
        kv::object filtered = kv::call(filter.borrowed(), condition);
        kv::object user = kv::call_method(filtered.borrowed(), name(N_first));
        kv::object mail = global(N_send_error_notification_mail);
        kv::object email = kv::getattr(user.borrowed(), name(N_email));
        kv::object username = kv::getattr(user.borrowed(), name(N_username));
        kv::object error_text = kv::str(e.value());
        kv::object platform = attr(N_platform);
        kv::call_kw(mail.borrowed(), kv::handle(st_.kw_mail), email, username, file_name_, log_key,
                    error_text, request_type_, platform);
    }

    // str((response - request).seconds) + " Seconds"
    kv::object completion_time(const kv::object& response_time) const {
        kv::object elapsed = kv::check(PyNumber_Subtract(response_time.get(), request_time_.get()));
        kv::object seconds = kv::getattr(elapsed.borrowed(), name(N_seconds));
        return with_suffix(seconds.borrowed(), N_seconds_suffix);
    }

    kv::object success_result(const kv::object& completion) {
        kv::object status = kv::check(PyDict_New());
        kv::check_status(PyDict_SetItem(status.get(), name(N_completion_status), name(N_success)));
        kv::check_status(PyDict_SetItem(status.get(), name(N_completion_time), completion.get()));
        if (job_.evaluation_metrics) {
            kv::object metrics = response_at(N_model_result, N_model_evaluation_results);
            kv::check_status(
                PyDict_SetItem(status.get(), name(N_model_evaluation_metrics), metrics.get()));
        }
        return with_status(status);
    }

    kv::object failure_path(kv::error_dropped_unless_restored& e) {
        kv::object response_time = now();
        log_block(name(N_failure), response_time, &e);
        kv::object print = global(N_print);
        kv::call(print.borrowed(), e.value());
        kv::object text = kv::str(e.value());
        kv::object status = kv::check(PyDict_New());
        kv::object failed = kv::check(PyUnicode_Concat(name(N_job_failed), text.get()));
        kv::check_status(PyDict_SetItem(status.get(), name(N_completion_status), failed.get()));
        for (kv::object& item : leading_) {
            item = kv::object::none();
        }
        return with_status(status);
    }

    // (leading items..., status); unset items are None.
    kv::object with_status(const kv::object& status) {
        const Py_ssize_t n = job_.leading;
        kv::object out = kv::check(PyTuple_New(n + 1));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = leading_[i] ? leading_[i].release() : kv::compat::new_ref(Py_None);
            PyTuple_SET_ITEM(out.get(), i, item);
        }
        PyTuple_SET_ITEM(out.get(), n, kv::compat::new_ref(status.get()));
        return out;
    }

    PyObject* module_;
    State& st_;
    const JobClass& job_;
    kv::handle self_;
    kv::object request_type_;
    kv::object request_time_;
    kv::object file_name_;
    kv::object file_size_;
    kv::object leading_[3];  // items before the status dictionary
};

// ---------------------------------------------------------------------------------------------
// The two methods of every job class.

// The bound value of the parameter called `param`: the rows name parameters, not positions.
Py_ssize_t param_index(const kv::param* params, Py_ssize_t n, const char* param) noexcept {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (std::strcmp(params[i].name, param) == 0) {
            return i;
        }
    }
    return -1;
}

kv::handle argument(const kv::call_args& a, const char* param) {
    const Py_ssize_t i = param_index(a.spec->params, a.spec->nparams, param);
    if (i < 0) {
        kv::raise(PyExc_SystemError, "job table names an unknown parameter");
    }
    return a[i];
}

kv::object job_init(const kv::call_args& a) {
    const JobClass& job = *static_cast<const JobClass*>(a.spec->data);
    State& st = state(a.module);
    kv::handle self = a[0];
    auto name = [&](Name n) { return st.names[n]; };
    // Every step sets attributes on self or calls a collaborator, any of which may call back.
    const kv::recursion_guard guard;
    for (const Store& s : job.stores) {
        kv::setattr(self, name(s.attr), argument(a, s.param));
    }
    // Platform names are kept only on exact text equality; anything else becomes "pypi".
    kv::handle platform = argument(a, "platform");
    PyObject* normalised = name(N_pypi);
    if (PyUnicode_Check(platform.get())) {
        for (Name kept : job.kept_platforms) {
            if (PyUnicode_Compare(platform.get(), name(kept)) == 0) {
                normalised = platform.get();
                break;
            }
        }
        if (PyErr_Occurred()) {
            kv::raise_pending();
        }
    }
    kv::setattr(self, name(N_platform), kv::handle(normalised));
    kv::setattr(self, name(N_filename), argument(a, "filename"));
    kv::setattr(self, name(N_model_directory), argument(a, "model_directory"));

    kv::object db = kv::call(kv::global(a.module, name(N_get_db_session)).borrowed());
    kv::setattr(self, name(N_db), db.borrowed());
    try {
        kv::object verify = kv::global(a.module, name(N_verify_token));
        kv::object token = kv::getattr(self, name(N_token));
        kv::object self_db = kv::getattr(self, name(N_db));
        kv::object record = kv::call(verify.borrowed(), token, self_db);
        kv::object user_id = kv::getattr(record.borrowed(), name(N_user_id));
        kv::object token_id = kv::getattr(record.borrowed(), name(N_token_id));
        kv::setattr(self, name(N_user_id), user_id.borrowed());
        kv::setattr(self, name(N_token_id), token_id.borrowed());
    } catch (const kv::python_error&) {
        // A token that does not resolve still gives its session back before the error goes on.
        kv::error_dropped_unless_restored refused;
        {
            // Closed while the refusal is handled, then re-raised, as `except: close(); raise`.
            kv::handled_exception_scope handling(refused.value());
            kv::call_method(db.borrowed(), name(N_close));
        }
        refused.restore();
        throw;
    }
    kv::object opened = kv::getattr(self, name(N_db));
    kv::call_method(opened.borrowed(), name(N_close));
    return kv::object::none();
}

kv::object job_fit(const kv::call_args& a) {
    const JobClass& job = *static_cast<const JobClass*>(a.spec->data);
    const kv::recursion_guard guard;  // the run is a sequence of calls to collaborators
    return Run(a.module, job, a[0]).fit();
}

const kv::param fit_params[] = {{"self", false}};

MethodSpecs& method_specs() {
    static MethodSpecs specs = [] {
        MethodSpecs m;
        const auto& rows = job_classes();
        for (size_t i = 0; i < class_count; ++i) {
            const JobClass& job = rows[i];
            m.init_qualname[i] = std::string(job.name) + ".__init__";
            m.fit_qualname[i] = std::string(job.name) + ".fit";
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

// Every parameter a row names exists in that row's parameter list.
void check_tables() {
    for (const JobClass& job : job_classes()) {
        const Py_ssize_t n = static_cast<Py_ssize_t>(job.params.size());
        bool ok = job.leading <= 3 && job.unpack <= 3;
        for (const Store& s : job.stores) {
            ok = ok && param_index(job.params.data(), n, s.param) >= 0;
        }
        for (const char* fixed : {"platform", "filename", "model_directory"}) {
            ok = ok && param_index(job.params.data(), n, fixed) >= 0;
        }
        if (!ok) {
            kv::raise(PyExc_SystemError, "job table does not fit the frame");
        }
    }
}

void exec_module(PyObject* module, State& st) {
    check_tables();
    st.names.init(name_texts);
    st.one = kv::integer(1).release();
    st.kw_log = kv::name_tuple(kv::job_log_fields, kv::job_log_field_count).release();
    st.kw_mail = kv::name_tuple({"job_type", "platform"}).release();
    st.kw_deep = kv::name_tuple({"deep"}).release();
    const auto& rows = job_classes();
    for (size_t i = 0; i < class_count; ++i) {
        const std::vector<EngineArg>& args = rows[i].engine_args;
        kv::object t = kv::check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
        for (size_t j = 0; j < args.size(); ++j) {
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

    st.job_user = kv::import_with_fallback(module, "Kestrove", "Kestrove.bi.admin.auth", "JOB_USER").release();

    MethodSpecs& specs = method_specs();
    for (size_t i = 0; i < class_count; ++i) {
        const JobClass& job = rows[i];
        kv::object init = kv::make_function(st.function_type, module, &specs.init[i]);
        kv::object fit = kv::make_function(st.function_type, module, &specs.fit[i]);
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

PyMODINIT_FUNC PyInit_Quillon() { return PyModuleDef_Init(&def); }
