// The Quillon job table (jobs.cpp): the names the jobs intern, and one row per job class.
#pragma once

#include <kestrove/support.hpp>

#include <vector>

namespace kestrove_quillon {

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

extern const char* const name_texts[N_COUNT];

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

constexpr size_t class_count = 5;

// In the order the module binds them; a class's index is its row's.
const std::vector<JobClass>& job_classes();

// Where the parameter called `param` sits in a parameter list, or -1 when it is not there.
Py_ssize_t param_index(const kv::param* params, Py_ssize_t n, const char* param) noexcept;

// Every parameter a row names exists in that row's parameter list.
void check_tables();

}  // namespace kestrove_quillon
