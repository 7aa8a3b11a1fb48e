// The Quillon job table: the five job classes' rows, documentation texts and parameters.
#include "jobs.hpp"

#include <cstring>

namespace kestrove_quillon {

// Expands the same QUILLON_NAMES list that builds the Name enum, so text i belongs to enum value i
// without a second list to keep in step. N(models) gives "models" here and N_models there, while
// T(slash, "/") gives "/" and N_slash. Reordering the list moves both sides together.
const char* const name_texts[N_COUNT] = {
#define QUILLON_TEXT(id) #id,
#define QUILLON_TEXT_T(id, text) text,
    QUILLON_NAMES(QUILLON_TEXT, QUILLON_TEXT_T)
#undef QUILLON_TEXT
#undef QUILLON_TEXT_T
};

namespace {

// ---------------------------------------------------------------------------------------------
// Class documentation texts, each one literal, made of the entries the classes share.

#define DOC_RULE "\n    Parameters\n    ----------\n"
// Each DOC_ macro must expand to string literals only, with no comma or semicolon, because the
// compiler joins adjacent literals into one text. Each entry also ends in a blank line, which lets
// the texts below combine them freely.
#define DOC_TARGET \
    "    target:\n" \
    "    Variable that needs to be predicted by Quillon. It can be a discrete for " \
        "classification or it can be continuous for regression.\n" \
    "\n"
// Shared by quillon and train, so an edit here changes both help texts.
#define DOC_TRAIN_DATA \
    "    train_data:\n" \
    "    Data set to be used for training Quillon models, must have a target column.\n" \
    "    Provide path to the train data or pass the data-frame itself.\n" \
    "\n"
// Used by quillon and score, the two classes that take a test_data parameter.
#define DOC_TEST_DATA \
    "    test_data:\n" \
    "    Data set for which model has to do the prediction, target variable should not " \
        "be present.\n" \
    "    Provide path to the test data or pass the data-frame itself.\n" \
    "\n"
// Goes only into quillon and train, whose constructors accept label_level.
#define DOC_LABEL_LEVEL \
    "    label_level:\n" \
    "    Target variable sub-level to calculate model evaluation metrics, not required " \
        "in case of regression. Sub-level with maximum number of occurance is selected by " \
        "default value.\n" \
    "\n"
// Appears in quillon, train and AutoFE; score and AutoFE_Test have no app_type parameter.
#define DOC_APP_TYPE \
    "    app_type:\n" \
    "    Whether it is a \"classification\" or \"regression\" problem. Quillon automatically " \
        "tags the app_type in case of no user input.\n" \
    "\n"
// Used by quillon and score. The train class has no such parameter, and its row passes None for
// this engine keyword.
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
// From here on, the four entries token, platform, filename and model_directory are part of all
// five texts.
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

// Entries are not in signature order: token is the fifth constructor parameter counting self, yet
// it is described after the optional label_level, app_type and prediction_algorithm. Callers who
// pass arguments by position must go by the row's parameter list.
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

// The quillon text without the test_data and prediction_algorithm entries, matching the shorter
// parameter list of the train row.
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

// The training_slug entry is written out in place because no other class takes that parameter.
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

// Unlike the three texts above, this one adds no extra newline after DOC_RULE, so no blank line
// separates the dashes from the first entry.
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

// P sets the flag to false and O sets it to true. In each row the P entries come before the O
// entries, as Python requires of positional parameters with and without defaults.
kv::param P(const char* n) { return {n, false}; }
kv::param O(const char* n) { return {n, true}; }

}  // namespace

// The position of a row is also its index into kw_engine and the method specs, so adding or
// removing a row means changing class_count as well.
const std::vector<JobClass>& job_classes() {
    // Built on the first call and constant afterwards, so pointers to rows and to their parameter
    // arrays stay valid; the method specs hold such pointers. Values follow the field order of
    // JobClass. For model rows, leading equals the reads other than print_evaluation: quillon has
    // four reads and leading 3, train two and 1, score two and 2. Component rows have no reads and
    // set unpack instead. Both AutoFE classes store their frame as df, though the parameters are
    // train_df and test_df.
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

// Linear search by text, since the names are plain C strings whose addresses need not match. In
// the train row "platform" is found at 6, counting self as 0.
Py_ssize_t param_index(const kv::param* params, Py_ssize_t n, const char* param) noexcept {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (std::strcmp(params[i].name, param) == 0) {
            return i;
        }
    }
    // Zero cannot signal a miss because it is the valid position of self, so callers test for a
    // result of at least 0.
    return -1;
}

// Checks the hand-written rows at load time, so a misspelt parameter name stops the import with
// SystemError instead of surfacing when a job is constructed.
void check_tables() {
    for (const JobClass& job : job_classes()) {
        const Py_ssize_t n = static_cast<Py_ssize_t>(job.params.size());
        // Rows may declare at most 3 for each count; AutoFE uses the full 3 for both.
        bool ok = job.leading <= 3 && job.unpack <= 3;
        for (const Store& s : job.stores) {
            // The constructor parameter is checked, not the attribute: AutoFE stores train_df
            // under df, and it is train_df that must be in the list. Once ok is false, the
            // remaining lookups for the row are skipped.
            ok = ok && param_index(job.params.data(), n, s.param) >= 0;
        }
        // These three are absent from the stores lists, so the loop above would not notice if a
        // row lacked them. Each class must accept all three.
        for (const char* fixed : {"platform", "filename", "model_directory"}) {
            ok = ok && param_index(job.params.data(), n, fixed) >= 0;
        }
        if (!ok) {
            kv::raise(PyExc_SystemError, "job table does not fit the frame");
        }
    }
}

}  // namespace kestrove_quillon
