// Kestrove.bi.algorithms._fitting: one-step-ahead squared error of additive Holt-Winters, its gradient
// and the run of one-step forecasts; the model families are in families.cpp.
#include "families.hpp"
#include "inputs.hpp"

#include <kestrove/holt_winters.hpp>
#include <kestrove/support.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

namespace {

using namespace kestrove_fitting;

struct State {
    PyObject* function_type = nullptr;
    auto refs() noexcept { return std::tie(function_type); }
};

// The arguments shared by both functions, checked and converted.
struct problem {
    doubles series;
    Py_ssize_t season_length;
    double alpha, beta, gamma, level, trend;
    std::vector<double> seasonals;
    kv::hw_factors factors;

    explicit problem(const kv::call_args& a)
        : series(a[0], "series"), season_length(season_length_of(a[1])), alpha(real(a[2], "alpha")),
          beta(real(a[3], "beta")), gamma(real(a[4], "gamma")), level(real(a[5], "level")),
          trend(real(a[6], "trend")), factors(kv::hw_factors_of(alpha, beta, gamma)) {
        seasonals = seasonals_of(a[7], season_length);
    }

};


// One observation: the forecast made before it, then the three updates in the order the
// smoothing class applies them (new level, then trend and season from the new level).
struct step {
    double forecast, level, trend, seasonal;
};

inline step advance(const problem& p, double y, double level, double trend, double seasonal) noexcept {
    step s;
    s.forecast = level + trend + seasonal;
    s.level = level;
    s.trend = trend;
    s.seasonal = seasonal;
    kv::hw_update(p.factors, y, s.level, s.trend, s.seasonal);
    return s;
}

// Runs the recursion over the series; when `tape` is given, keeps each step's starting state.
double sum_of_squares(const problem& p, double* tape) {
    std::vector<double> seasonals = p.seasonals;
    double level = p.level;
    double trend = p.trend;
    double sse = 0.0;
    Py_ssize_t j = 0;
    for (Py_ssize_t t = 0; t < p.series.size(); ++t) {
        check_signals(t);
        const double y = p.series[t];
        double& seasonal = seasonals[static_cast<size_t>(j)];
        if (tape != nullptr) {
            tape[3 * t] = level;
            tape[3 * t + 1] = trend;
            tape[3 * t + 2] = seasonal;
        }
        const step s = advance(p, y, level, trend, seasonal);
        const double e = y - s.forecast;
        sse += e * e;
        level = s.level;
        trend = s.trend;
        seasonal = s.seasonal;
        j = j + 1 == p.season_length ? 0 : j + 1;
    }
    return sse;
}

kv::object one_step_sse(const kv::call_args& a) {
    const problem p(a);
    return kv::check(PyFloat_FromDouble(sum_of_squares(p, nullptr)));
}

// The gradient by the adjoint method: one pass forward keeping the states, one pass back
// carrying the derivative of the error with respect to each state; O(n) in time and memory.
kv::object one_step_sse_gradient(const kv::call_args& a) {
    const problem p(a);
    const Py_ssize_t n = p.series.size();
    const Py_ssize_t m = p.season_length;
    if (n > std::numeric_limits<Py_ssize_t>::max() / 3 / static_cast<Py_ssize_t>(sizeof(double))) {
        PyErr_NoMemory();
        kv::raise_pending();
    }
    // Not zero-filled: the forward pass writes each state before the backward pass reads it,
    // and looks for Ctrl-C as it goes.
    const std::unique_ptr<double[]> tape(new double[static_cast<size_t>(3 * n)]);
    const double sse = sum_of_squares(p, tape.get());

    double d_alpha = 0.0, d_beta = 0.0, d_gamma = 0.0;
    double d_level = 0.0, d_trend = 0.0;  // with respect to the state after step t
    std::vector<double> d_seasonals(static_cast<size_t>(m), 0.0);
    Py_ssize_t j = n == 0 ? 0 : (n - 1) % m;
    for (Py_ssize_t t = n - 1; t >= 0; --t) {
        check_signals(t);
        const double y = p.series[t];
        const double level = tape[3 * t];
        const double trend = tape[3 * t + 1];
        const double seasonal = tape[3 * t + 2];
        const step s = advance(p, y, level, trend, seasonal);
        const double e = y - s.forecast;
        double& d_seasonal = d_seasonals[static_cast<size_t>(j)];
        // The new level feeds the new trend and the new seasonal component.
        const double d_new_level = d_level + p.beta * d_trend - p.gamma * d_seasonal;
        d_gamma += d_seasonal * (y - s.level - seasonal);
        d_beta += d_trend * (s.level - level - trend);
        d_alpha += d_new_level * (y - seasonal - (level + trend));
        const double d_e = -2.0 * e;
        const double carried = (1 - p.alpha) * d_new_level;
        const double next_level = -p.beta * d_trend + carried + d_e;
        const double next_trend = (1 - p.beta) * d_trend + carried + d_e;
        d_seasonal = (1 - p.gamma) * d_seasonal - p.alpha * d_new_level + d_e;
        d_level = next_level;
        d_trend = next_trend;
        j = j == 0 ? m - 1 : j - 1;
    }

    kv::object gradient = kv::check(PyTuple_New(5 + m));
    const double head[5] = {d_alpha, d_beta, d_gamma, d_level, d_trend};
    for (Py_ssize_t i = 0; i < 5 + m; ++i) {
        const double v = i < 5 ? head[i] : d_seasonals[static_cast<size_t>(i - 5)];
        PyObject* item = PyFloat_FromDouble(v);
        if (item == nullptr) {
            kv::raise_pending();
        }
        PyTuple_SET_ITEM(gradient.get(), i, item);
    }
    kv::object value = kv::check(PyFloat_FromDouble(sse));
    return kv::check(PyTuple_Pack(2, value.get(), gradient.get()));
}


// (one_step, smoothed, level, trend, seasonals): the forecast of each value made before it, the
// value after its update (level + trend + its seasonal component), and the state after the last.
kv::object one_step_run(const kv::call_args& a) {
    const problem p(a);
    const Py_ssize_t n = p.series.size();
    std::vector<double> seasonals = p.seasonals;
    std::vector<double> forecasts(static_cast<size_t>(n));
    std::vector<double> smoothed(static_cast<size_t>(n));
    double level = p.level;
    double trend = p.trend;
    Py_ssize_t j = 0;
    for (Py_ssize_t t = 0; t < n; ++t) {
        check_signals(t);
        double& seasonal = seasonals[static_cast<size_t>(j)];
        const step s = advance(p, p.series[t], level, trend, seasonal);
        forecasts[static_cast<size_t>(t)] = s.forecast;
        smoothed[static_cast<size_t>(t)] = s.level + s.trend + s.seasonal;
        level = s.level;
        trend = s.trend;
        seasonal = s.seasonal;
        j = j + 1 == p.season_length ? 0 : j + 1;
    }
    return run_result(forecasts, smoothed, level, trend, seasonals);
}

const kv::param p_kernel[] = {{"series", false}, {"season_length", false}, {"alpha", false},
                              {"beta", false},   {"gamma", false},         {"level", false},
                              {"trend", false},  {"seasonals", false}};

const kv::function_spec spec_sse = {
    "one_step_sse", "one_step_sse",
    "Sum of squared one-step-ahead errors of additive Holt-Winters smoothing, from the level,\n"
    "trend and seasonal components before the first value (seasonals[j] serves the positions\n"
    "t with t % season_length == j).",
    p_kernel, 8, nullptr, one_step_sse, nullptr};
const kv::function_spec spec_gradient = {
    "one_step_sse_gradient", "one_step_sse_gradient",
    "(sse, gradient): one_step_sse and its derivatives with respect to alpha, beta, gamma,\n"
    "level, trend and each seasonal component, in that order.",
    p_kernel, 8, nullptr, one_step_sse_gradient, nullptr};

const kv::function_spec spec_run = {
    "one_step_run", "one_step_run",
    "(one_step, smoothed, level, trend, seasonals): the forecast of each value made before it,\n"
    "the value after its update, and the level, trend and seasonal components after the last.",
    p_kernel, 8, nullptr, one_step_run, nullptr};

void exec_module(PyObject* module, State& st) {
    st.function_type = kv::make_function_type(module).release();
    for (const kv::function_spec* spec : {&spec_sse, &spec_gradient, &spec_run}) {
        kv::object f = kv::make_function(st.function_type, module, spec);
        kv::add(module, spec->name, f);
    }
    for (const kv::function_spec* spec : family_functions) {
        kv::object f = kv::make_function(st.function_type, module, spec);
        kv::add(module, spec->name, f);
    }
}

PyModuleDef def = kv::module_def<State, exec_module>::define(
    "_fitting", "One-step-ahead error of Holt-Winters smoothing, for fitting its parameters.");

}  // namespace

PyMODINIT_FUNC PyInit__fitting() { return PyModuleDef_Init(&def); }
