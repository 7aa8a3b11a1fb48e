// Kestrove.bi.algorithms._fitting, the model families: damped trends and multiplicative seasons,
// their sums of squares and adjoint gradients, their fit (by minimise.hpp), their runs and
// simulated futures.
#include "families.hpp"
#include "inputs.hpp"
#include "minimise.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

namespace kestrove_fitting {
namespace {

// Model families: a damped trend (phi; phi = 1 is the additive trend, a zero trend with beta = 0
// is no trend) and additive or multiplicative seasonality, updated in the same order as above.
struct family_problem {
    doubles series;
    Py_ssize_t season_length;
    bool multiplicative;
    double alpha, beta, gamma, phi, level, trend;
    std::vector<double> seasonals;
    // With relative errors the loss is n log(sum of squared relative errors) + 2 sum log|forecast|
    // (minus twice the log-likelihood of errors proportional to the forecast, less constants);
    // otherwise the sum of squared errors. A pass leaves the sum of squared relative errors here.
    bool relative = false;
    mutable double relative_sum = 0.0;

    // The series, its season length and the kind of season; the parameters are set later.
    family_problem(kv::handle values, kv::handle length, kv::handle kind)
        : series(values, "series"), season_length(season_length_of(length)), multiplicative(truth_of(kind)),
          alpha(0), beta(0), gamma(0), phi(1), level(0), trend(0),
          seasonals(static_cast<size_t>(season_length), 0.0) {}

    explicit family_problem(const kv::call_args& a)
        : series(a[0], "series"), season_length(season_length_of(a[1])),
          multiplicative(truth_of(a[2])), alpha(real(a[3], "alpha")), beta(real(a[4], "beta")),
          gamma(real(a[5], "gamma")), phi(real(a[6], "phi")), level(real(a[7], "level")),
          trend(real(a[8], "trend")) {
        seasonals = seasonals_of(a[9], season_length);
    }
};

// One observation of a family: the forecast made before it and the updated state. `base` is the
// damped level the step starts from, `ratio` what the level update takes from the value.
struct family_step {
    double forecast, level, trend, seasonal, base, ratio, deseasoned;
};

inline family_step advance_family(const family_problem& p, double y, double level, double trend,
                                  double seasonal) noexcept {
    family_step s;
    s.base = level + p.phi * trend;
    if (p.multiplicative) {
        s.forecast = s.base * seasonal;
        s.ratio = y / seasonal;
    } else {
        s.forecast = s.base + seasonal;
        s.ratio = y - seasonal;
    }
    s.level = p.alpha * s.ratio + (1 - p.alpha) * s.base;
    s.trend = p.beta * (s.level - level) + (1 - p.beta) * p.phi * trend;
    s.deseasoned = p.multiplicative ? y / s.level : y - s.level;
    s.seasonal = p.gamma * s.deseasoned + (1 - p.gamma) * seasonal;
    return s;
}

// The factors of one pass, copied out of the problem so that the loops keep them in registers
// (a store to a seasonal component could otherwise alias them).
struct family_factors {
    double alpha, beta, gamma, phi;
};

// advance_family with the season's kind fixed at compile time; without Trend the trend is held
// at zero (beta = 0 and a zero trend keep it there exactly), so its updates drop out.
template <bool Multiplicative, bool Trend>
inline family_step advance_fixed(const family_factors& f, double y, double level, double trend,
                                 double seasonal) noexcept {
    family_step s;
    s.base = Trend ? level + f.phi * trend : level;
    if (Multiplicative) {
        s.forecast = s.base * seasonal;
        s.ratio = y / seasonal;
    } else {
        s.forecast = s.base + seasonal;
        s.ratio = y - seasonal;
    }
    s.level = f.alpha * s.ratio + (1 - f.alpha) * s.base;
    s.trend = Trend ? f.beta * (s.level - level) + (1 - f.beta) * f.phi * trend : 0.0;
    s.deseasoned = Multiplicative ? y / s.level : y - s.level;
    s.seasonal = f.gamma * s.deseasoned + (1 - f.gamma) * seasonal;
    return s;
}

// The tape keeps each step's starting level and seasonal component (and trend, with one);
// with a multiplicative season also the quotients that the backward pass would otherwise divide
// again: the value over the season, and without a trend the value over the new level (with
// one, the backward pass's new level comes from level + phi * trend, not from the carried base,
// so it divides by its own).
constexpr Py_ssize_t tape_width(bool multiplicative, bool trend) noexcept {
    return (trend ? 3 : 2) + (multiplicative ? (trend ? 1 : 2) : 0);
}
constexpr Py_ssize_t widest_tape = tape_width(true, true);

template <bool Multiplicative, bool Trend, bool Relative = false>
double family_pass(const family_problem& p, double* tape) {
    constexpr Py_ssize_t width = tape_width(Multiplicative, Trend);
    const family_factors f{p.alpha, p.beta, p.gamma, p.phi};
    std::vector<double> seasonals = p.seasonals;
    double* const season = seasonals.data();
    const Py_ssize_t n = p.series.size();
    const Py_ssize_t m = p.season_length;
    double level = p.level;
    double trend = Trend ? p.trend : 0.0;
    // The next step's damped base, level + phi * trend, is carried as k * level + rest with rest
    // from the previous state: one multiply-add after the new level rather than the chain
    // through the new trend, which sets the pace of the loop.
    const double k = 1 + f.phi * f.beta;
    const double kept = (1 - f.beta) * f.phi;
    double base = Trend ? level + f.phi * trend : level;
    double sse = 0.0;
    double log_sum = 0.0;  // of |forecast|, with relative errors
    Py_ssize_t j = 0;
    for (Py_ssize_t t = 0; t < n; ++t) {
        check_signals(t);
        const double y = p.series[t];
        const double seasonal = season[j];
        if (tape != nullptr) {
            tape[width * t] = level;
            tape[width * t + 1] = seasonal;
            if (Trend) {
                tape[width * t + 2] = trend;
            }
        }
        const double forecast = Multiplicative ? base * seasonal : base + seasonal;
        const double ratio = Multiplicative ? y / seasonal : y - seasonal;
        const double next_level = f.alpha * ratio + (1 - f.alpha) * base;
        const double deseasoned = Multiplicative ? y / next_level : y - next_level;
        season[j] = f.gamma * deseasoned + (1 - f.gamma) * seasonal;
        if (Multiplicative && tape != nullptr) {
            tape[width * t + (Trend ? 3 : 2)] = ratio;
            if (!Trend) {
                tape[width * t + 3] = deseasoned;
            }
        }
        const double e = Relative ? (y - forecast) / forecast : y - forecast;
        sse += e * e;
        if (Relative) {
            log_sum += std::log(std::fabs(forecast));
        }
        if (Trend) {
            const double carried = kept * trend;
            trend = f.beta * (next_level - level) + carried;
            base = k * next_level + (f.phi * carried - f.phi * f.beta * level);
        } else {
            base = next_level;
        }
        level = next_level;
        j = j + 1 == m ? 0 : j + 1;
    }
    if (Relative) {
        p.relative_sum = sse;
        return static_cast<double>(n) * std::log(sse) + 2.0 * log_sum;
    }
    return sse;
}

// family_pass with its kinds chosen at run time: `trend` false drops the trend's updates.
template <bool Trend>
double family_loss(const family_problem& p, double* tape) {
    if (p.relative) {
        return p.multiplicative ? family_pass<true, Trend, true>(p, tape) : family_pass<false, Trend, true>(p, tape);
    }
    return p.multiplicative ? family_pass<true, Trend>(p, tape) : family_pass<false, Trend>(p, tape);
}

// Series from this long on are run without the GIL by family_sse.
constexpr Py_ssize_t long_series = 1 << 14;

kv::object family_sse(const kv::call_args& a) {
    family_problem p(a);
    p.relative = truth_of(a[10]);
    // A short pass keeps the GIL: letting it go costs a wait to take it back (up to the
    // interpreter's switch interval) that a few thousand steps do not make up for.
    std::optional<released_gil> released;
    if (p.series.size() >= long_series) {
        released.emplace();
    }
    const double loss = family_loss<true>(p, nullptr);
    released.reset();
    return kv::check(PyFloat_FromDouble(loss));
}

// The adjoint pass of family_pass, as for the additive model above, from the tape that
// family_pass filled. Fills gradient (6 + m values: alpha, beta, gamma, phi, level, trend,
// seasonals; without Trend those of beta, phi and the trend are left at zero).
template <bool Multiplicative, bool Trend, bool Relative = false>
void family_adjoint(const family_problem& p, const double* tape, double* gradient, double* d_seasonals) {
    constexpr Py_ssize_t width = tape_width(Multiplicative, Trend);
    const Py_ssize_t n = p.series.size();
    const Py_ssize_t m = p.season_length;
    const family_factors f{p.alpha, p.beta, p.gamma, p.phi};

    double d_alpha = 0.0, d_beta = 0.0, d_gamma = 0.0, d_phi = 0.0;
    double d_level = 0.0, d_trend = 0.0;  // with respect to the state after step t
    std::fill(d_seasonals, d_seasonals + m, 0.0);
    Py_ssize_t j = n == 0 ? 0 : (n - 1) % m;
    for (Py_ssize_t t = n - 1; t >= 0; --t) {
        check_signals(t);
        const double y = p.series[t];
        const double level = tape[width * t];
        const double seasonal = tape[width * t + 1];
        const double trend = Trend ? tape[width * t + 2] : 0.0;
        family_step s;
        if (Multiplicative) {  // advance_fixed, the quotients taken from the tape
            s.base = Trend ? level + f.phi * trend : level;
            s.forecast = s.base * seasonal;
            s.ratio = tape[width * t + (Trend ? 3 : 2)];
            s.level = f.alpha * s.ratio + (1 - f.alpha) * s.base;
            s.deseasoned = Trend ? y / s.level : tape[width * t + 3];
        } else {
            s = advance_fixed<Multiplicative, Trend>(f, y, level, trend, seasonal);
        }
        const double d_seasonal = d_seasonals[j];
        // Slopes of the season update and of the forecast with respect to the new level, the
        // old seasonal component and the damped base.
        const double season_by_level = Multiplicative ? -f.gamma * y / (s.level * s.level) : -f.gamma;
        const double ratio_by_seasonal = Multiplicative ? -y / (seasonal * seasonal) : -1.0;
        const double forecast_by_base = Multiplicative ? seasonal : 1.0;
        const double forecast_by_seasonal = Multiplicative ? s.base : 1.0;
        // The loss's slope with respect to this forecast: of n log(sum r^2) and 2 log|forecast|
        // with relative errors r = y / forecast - 1, else of the squared error.
        const double d_forecast =
            Relative ? (-2.0 * static_cast<double>(n) / p.relative_sum * (y / s.forecast - 1.0) * y /
                            (s.forecast * s.forecast) + 2.0 / s.forecast)
                     : -2.0 * (y - s.forecast);

        const double d_new_level = Trend ? d_level + f.beta * d_trend + season_by_level * d_seasonal
                                         : d_level + season_by_level * d_seasonal;
        d_gamma += d_seasonal * (s.deseasoned - seasonal);
        d_alpha += d_new_level * (s.ratio - s.base);
        // Everything the damped base reaches: the new level, and the forecast.
        const double d_base = (1 - f.alpha) * d_new_level + forecast_by_base * d_forecast;
        if (Trend) {
            d_beta += d_trend * (s.level - level - f.phi * trend);
            d_phi += trend * (d_base + (1 - f.beta) * d_trend);
            const double next_level = d_base - f.beta * d_trend;
            const double next_trend = f.phi * (d_base + (1 - f.beta) * d_trend);
            d_level = next_level;
            d_trend = next_trend;
        } else {
            d_level = d_base;
        }
        d_seasonals[j] = (1 - f.gamma) * d_seasonal + f.alpha * ratio_by_seasonal * d_new_level +
                         forecast_by_seasonal * d_forecast;
        j = j == 0 ? m - 1 : j - 1;
    }

    const double head[6] = {d_alpha, d_beta, d_gamma, d_phi, d_level, d_trend};
    std::copy(head, head + 6, gradient);
    std::copy(d_seasonals, d_seasonals + m, gradient + 6);
}

// Whether a pass may drop the trend: `trend` false when the caller needs no slope for beta,
// phi or the trend, and beta and the trend are both zero.
bool without_trend(const family_problem& p, bool trend) noexcept {
    return !trend && p.beta == 0.0 && p.trend == 0.0;
}

// The loss, filling the tape for family_slopes.
double family_value(const family_problem& p, std::vector<double>& tape, bool trend = true) {
    return without_trend(p, trend) ? family_loss<false>(p, tape.data()) : family_loss<true>(p, tape.data());
}

template <bool Trend>
void family_adjoint_of(const family_problem& p, const double* tape, double* g, double* d) {
    if (p.relative) {
        p.multiplicative ? family_adjoint<true, Trend, true>(p, tape, g, d)
                         : family_adjoint<false, Trend, true>(p, tape, g, d);
    } else {
        p.multiplicative ? family_adjoint<true, Trend>(p, tape, g, d) : family_adjoint<false, Trend>(p, tape, g, d);
    }
}

// The gradient at the point of the last family_value on this tape (the same p and trend).
void family_slopes(const family_problem& p, const std::vector<double>& tape, std::vector<double>& gradient,
                   std::vector<double>& scratch, bool trend = true) {
    if (without_trend(p, trend)) {
        family_adjoint_of<false>(p, tape.data(), gradient.data(), scratch.data());
    } else {
        family_adjoint_of<true>(p, tape.data(), gradient.data(), scratch.data());
    }
}

double family_gradient(const family_problem& p, std::vector<double>& tape, std::vector<double>& gradient,
                       std::vector<double>& scratch) {
    const double sse = family_value(p, tape);
    family_slopes(p, tape, gradient, scratch);
    return sse;
}

std::vector<double> family_tape(const family_problem& p) {
    if (p.series.size() > std::numeric_limits<Py_ssize_t>::max() / widest_tape / static_cast<Py_ssize_t>(sizeof(double))) {
        PyErr_NoMemory();
        kv::raise_pending();
    }
    return std::vector<double>(static_cast<size_t>(widest_tape * p.series.size()));
}

kv::object family_sse_gradient(const kv::call_args& a) {
    family_problem p(a);
    p.relative = truth_of(a[10]);
    const Py_ssize_t m = p.season_length;
    std::vector<double> tape = family_tape(p);
    std::vector<double> grad(static_cast<size_t>(6 + m));
    std::vector<double> scratch(static_cast<size_t>(m));
    const double sse = family_gradient(p, tape, grad, scratch);
    kv::object gradient = kv::check(PyTuple_New(6 + m));
    for (Py_ssize_t i = 0; i < 6 + m; ++i) {
        PyObject* item = PyFloat_FromDouble(grad[static_cast<size_t>(i)]);
        if (item == nullptr) {
            kv::raise_pending();
        }
        PyTuple_SET_ITEM(gradient.get(), i, item);
    }
    kv::object value = kv::check(PyFloat_FromDouble(sse));
    return kv::check(PyTuple_Pack(2, value.get(), gradient.get()));
}

// family_sse as a function of x = (alpha, beta, gamma, phi, level, trend, the first m - 1 seasonal
// components), the last component being `total` less their sum.
class family_objective {
public:
    // `trend` false: beta and the trend are held at zero, so their slopes (and phi's) go unused.
    family_objective(family_problem& p, double total, bool trend)
        : p_(p), total_(total), trend_(trend), tape_(family_tape(p)),
          full_(static_cast<size_t>(6 + p.season_length)), scratch_(static_cast<size_t>(p.season_length)) {}

    double operator()(const std::vector<double>& x, std::vector<double>& g) {
        const double sse = value(x);
        gradient(g);
        return sse;
    }

    // The value at x; gradient() then gives the slopes there, a backward pass that a rejected
    // trial step never needs.
    double value(const std::vector<double>& x) {
        const size_t m = static_cast<size_t>(p_.season_length);
        p_.alpha = x[0];
        p_.beta = x[1];
        p_.gamma = x[2];
        p_.phi = x[3];
        p_.level = x[4];
        p_.trend = x[5];
        double rest = total_;
        for (size_t j = 0; j + 1 < m; ++j) {
            p_.seasonals[j] = x[6 + j];
            rest -= x[6 + j];
        }
        p_.seasonals[m - 1] = rest;
        return family_value(p_, tape_, trend_);
    }

    void gradient(std::vector<double>& g) {
        const size_t m = static_cast<size_t>(p_.season_length);
        family_slopes(p_, tape_, full_, scratch_, trend_);
        for (size_t i = 0; i < 6; ++i) {
            g[i] = full_[i];
        }
        for (size_t j = 0; j + 1 < m; ++j) {
            g[6 + j] = full_[6 + j] - full_[6 + m - 1];
        }
    }

private:
    family_problem& p_;
    double total_;
    bool trend_;
    std::vector<double> tape_;
    std::vector<double> full_;
    std::vector<double> scratch_;
};


// How many minimisations run at once (each without the GIL), and the most since the last look:
// lets a test see that two threads' fits overlap, whatever the machine's speed.
std::atomic<int> fits_running{0};
std::atomic<int> most_fits_running{0};

struct concurrent_fit {
    concurrent_fit() noexcept {
        const int now = ++fits_running;
        int most = most_fits_running.load();
        while (now > most && !most_fits_running.compare_exchange_weak(most, now)) {
        }
    }
    ~concurrent_fit() { --fits_running; }
    concurrent_fit(const concurrent_fit&) = delete;
    concurrent_fit& operator=(const concurrent_fit&) = delete;
};

kv::object most_concurrent_fits(const kv::call_args&) {
    return kv::check(PyLong_FromLong(most_fits_running.exchange(0)));
}

// The fit once its arguments are read, out of line: its frame (the objective, the minimiser's
// state) is then not on the stack while the arguments convert, which can run Python code that
// calls back in; every level of such a recursion would take it again.
KESTROVE_NOINLINE kv::object minimised(family_problem& p, double total, std::vector<double>& x,
                                       const std::vector<double>& lower, const std::vector<double>& upper,
                                       long max_iterations, double ftol) {
    // Beta and the trend held at zero: the model has no trend, and the kernel drops its updates.
    const bool trend = !(lower[1] == 0.0 && upper[1] == 0.0 && lower[5] == 0.0 && upper[5] == 0.0);
    family_objective objective(p, total, trend);
    double f = 0.0;
    int iterations = 0;
    {
        const released_gil released;
        const concurrent_fit counted;
        iterations = minimise(objective, x, lower, upper,
                              static_cast<int>(std::max(0L, std::min(max_iterations, 1L << 30))), ftol, f);
    }
    kv::object value = kv::check(PyFloat_FromDouble(f));
    kv::object point = float_list(x);
    kv::object count = kv::check(PyLong_FromLong(iterations));
    return kv::check(PyTuple_Pack(3, value.get(), point.get(), count.get()));
}

// (sse, x, iterations): family_sse minimised from `start` within the bounds.
kv::object family_minimise(const kv::call_args& a) {
    family_problem p(a[0], a[1], a[2]);
    p.relative = truth_of(a[9]);
    const double total = real(a[3], "total");
    const Py_ssize_t d = 5 + p.season_length;
    std::vector<double> x = vector_of(a[4], "start", d);
    const std::vector<double> lower = vector_of(a[5], "lower", d);
    const std::vector<double> upper = vector_of(a[6], "upper", d);
    for (Py_ssize_t i = 0; i < d; ++i) {
        if (!(lower[static_cast<size_t>(i)] <= upper[static_cast<size_t>(i)])) {
            PyErr_Format(PyExc_ValueError, "lower[%zd] must not exceed upper[%zd]", i, i);
            kv::raise_pending();
        }
    }
    kv::object index = index_of(a[7]);
    const long max_iterations = PyLong_AsLong(index.get());
    if (max_iterations == -1 && PyErr_Occurred()) {
        kv::raise_pending();
    }
    const double ftol = real(a[8], "ftol");
    return minimised(p, total, x, lower, upper, max_iterations, ftol);
}

// As one_step_run; the value after its update is (level + trend) combined with its season.
kv::object family_run(const kv::call_args& a) {
    const family_problem p(a);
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
        const family_step s = advance_family(p, p.series[t], level, trend, seasonal);
        forecasts[static_cast<size_t>(t)] = s.forecast;
        smoothed[static_cast<size_t>(t)] = p.multiplicative ? (s.level + s.trend) * s.seasonal
                                                            : s.level + s.trend + s.seasonal;
        level = s.level;
        trend = s.trend;
        seasonal = s.seasonal;
        j = j + 1 == p.season_length ? 0 : j + 1;
    }
    return run_result(forecasts, smoothed, level, trend, seasonals);
}

// Simulated futures of a fitted family: errors[h * paths + i] is path i's error at step h; each
// value is its forecast plus that error, and updates the path's state as an observation would.
// Gives bytes of native doubles in the same layout.
kv::object family_simulate(const kv::call_args& a) {
    const family_problem p(a);  // the series argument holds the errors
    kv::object index = index_of(a[10]);
    const Py_ssize_t horizon = PyLong_AsSsize_t(index.get());
    if (horizon == -1 && PyErr_Occurred()) {
        kv::raise_pending();
    }
    if (horizon < 1 || p.series.size() % horizon != 0) {
        PyErr_Format(PyExc_ValueError, "horizon must be at least 1 and divide the %zd errors, not %zd",
                     p.series.size(), horizon);
        kv::raise_pending();
    }
    const Py_ssize_t paths = p.series.size() / horizon;
    kv::object out = kv::check(PyBytes_FromStringAndSize(
        nullptr, p.series.size() * static_cast<Py_ssize_t>(sizeof(double))));
    char* bytes = PyBytes_AS_STRING(out.get());
    std::vector<double> seasonals;
    for (Py_ssize_t i = 0; i < paths; ++i) {
        check_signals(i);
        seasonals = p.seasonals;
        double level = p.level;
        double trend = p.trend;
        Py_ssize_t j = 0;
        for (Py_ssize_t h = 0; h < horizon; ++h) {
            check_signals(h);
            double& seasonal = seasonals[static_cast<size_t>(j)];
            const double y = advance_family(p, 0.0, level, trend, seasonal).forecast + p.series[h * paths + i];
            std::memcpy(bytes + (h * paths + i) * static_cast<Py_ssize_t>(sizeof(double)), &y, sizeof y);
            const family_step s = advance_family(p, y, level, trend, seasonal);
            level = s.level;
            trend = s.trend;
            seasonal = s.seasonal;
            j = j + 1 == p.season_length ? 0 : j + 1;
        }
    }
    return out;
}

const kv::param p_family[] = {{"series", false}, {"season_length", false}, {"multiplicative", false},
                              {"alpha", false},  {"beta", false},          {"gamma", false},
                              {"phi", false},    {"level", false},         {"trend", false},
                              {"seasonals", false}, {"relative", true}};
// family_run's: family_sse's but `relative`, which changes no forecast.
constexpr Py_ssize_t run_params = 10;

const kv::param p_simulate[] = {{"errors", false}, {"season_length", false}, {"multiplicative", false},
                                {"alpha", false},  {"beta", false},          {"gamma", false},
                                {"phi", false},    {"level", false},         {"trend", false},
                                {"seasonals", false}, {"horizon", false}};

const kv::param p_minimise[] = {{"series", false}, {"season_length", false}, {"multiplicative", false},
                                {"total", false},  {"start", false},         {"lower", false},
                                {"upper", false},  {"max_iterations", false}, {"ftol", false},
                                {"relative", true}};

const kv::function_spec spec_family_sse = {
    "family_sse", "family_sse",
    "Sum of squared one-step-ahead errors of Holt-Winters smoothing with a damped trend (phi)\n"
    "and additive or multiplicative seasonality, from the state before the first value; with\n"
    "relative true, n log(sum of squared relative errors) + 2 sum log|forecast| instead.",
    p_family, 11, nullptr, family_sse, nullptr};
const kv::function_spec spec_family_gradient = {
    "family_sse_gradient", "family_sse_gradient",
    "(sse, gradient): family_sse (with the same relative) and its derivatives with respect to\n"
    "alpha, beta, gamma, phi, level, trend and each seasonal component, in that order.",
    p_family, 11, nullptr, family_sse_gradient, nullptr};
const kv::function_spec spec_family_run = {
    "family_run", "family_run",
    "(one_step, smoothed, level, trend, seasonals) of family_sse's recursion, as one_step_run.",
    p_family, run_params, nullptr, family_run, nullptr};

const kv::function_spec spec_family_minimise = {
    "family_minimise", "family_minimise",
    "(sse, x, iterations): family_sse minimised over x = (alpha, beta, gamma, phi, level, trend,\n"
    "the first season_length - 1 seasonal components; the last is total less their sum) from\n"
    "start within lower <= x <= upper (equal bounds hold a value), by projected L-BFGS; relative\n"
    "as for family_sse. Runs without the GIL.",
    p_minimise, 10, nullptr, family_minimise, nullptr};

const kv::function_spec spec_family_simulate = {
    "family_simulate", "family_simulate",
    "Simulated futures of family_sse's recursion from a state: errors[h * paths + i] is path i's\n"
    "error h + 1 steps ahead (seasonals[0] serving the first); bytes of the values, same layout.",
    p_simulate, 11, nullptr, family_simulate, nullptr};

const kv::function_spec spec_most_concurrent = {
    "most_concurrent_fits", "most_concurrent_fits",
    "The most family_minimise calls that have run at once since the last call (then reset).",
    nullptr, 0, nullptr, most_concurrent_fits, nullptr};


}  // namespace

const kv::function_spec* const family_functions[family_function_count] = {
    &spec_family_sse, &spec_family_gradient, &spec_family_run, &spec_family_simulate, &spec_family_minimise,
    &spec_most_concurrent};

}  // namespace kestrove_fitting
