// Kestrove.bi.algorithms._fitting: one-step-ahead squared error of additive Holt-Winters, its gradient
// and the run of one-step forecasts.
#include <kestrove/holt_winters.hpp>
#include <kestrove/support.hpp>

#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

namespace {

struct State {
    PyObject* function_type = nullptr;
    auto refs() noexcept { return std::tie(function_type); }
};

// Long loops look for Ctrl-C this often.
constexpr Py_ssize_t signal_every = Py_ssize_t(1) << 16;

void check_signals(Py_ssize_t t) {
    if ((t & (signal_every - 1)) == 0 && t != 0) {
        kv::check_status(PyErr_CheckSignals());
    }
}

bool native_little_endian() noexcept {
    const unsigned short one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Whether a buffer format string describes one C double in native byte order.
bool is_double_format(const char* format) noexcept {
    if (format == nullptr) {
        return false;  // no format means unsigned bytes
    }
    const char own = native_little_endian() ? '<' : '>';
    if (format[0] == '@' || format[0] == '=' || format[0] == own) {
        ++format;
    }
    return std::strcmp(format, "d") == 0;
}

[[noreturn]] void raise_not_real(const char* what, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "%s must be a real number, not %.200s", what,
                 Py_TYPE(value)->tp_name);
    kv::raise_pending();
}

// A real number argument, as float() takes it; any other failure (overflow) goes through.
double real(kv::handle value, const char* what) {
    if (PyFloat_CheckExact(value.get())) {
        return PyFloat_AS_DOUBLE(value.get());
    }
    const double v = PyFloat_AsDouble(value.get());
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_not_real(what, value.get());
        }
        kv::raise_pending();
    }
    return v;
}

// The values of a series: a one-dimensional buffer of C doubles read in place, or any other
// sequence of real numbers copied out of a tuple of its items (which no callback can change).
class doubles {
public:
    doubles(kv::handle source, const char* what) {
        if (PyObject_CheckBuffer(source.get())) {
            if (PyObject_GetBuffer(source.get(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) == 0) {
                if (view_.ndim == 1 && view_.itemsize == static_cast<Py_ssize_t>(sizeof(double)) &&
                    is_double_format(view_.format)) {
                    base_ = static_cast<const char*>(view_.buf);
                    stride_ = view_.strides[0];
                    size_ = view_.shape[0];
                    return;
                }
                PyBuffer_Release(&view_);
                view_.obj = nullptr;
            } else {
                PyErr_Clear();  // a buffer that cannot be read this way is read as a sequence
            }
        }
        if (!PySequence_Check(source.get()) || PyUnicode_Check(source.get())) {
            PyErr_Format(PyExc_TypeError,
                         "%s must be a sequence of real numbers or a buffer of doubles, not %.200s",
                         what, Py_TYPE(source.get())->tp_name);
            kv::raise_pending();
        }
        kv::object items = kv::check(PySequence_Tuple(source.get()));
        const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
        copy_.reset(new double[static_cast<size_t>(n)]);  // not zero-filled: every slot is set
        for (Py_ssize_t i = 0; i < n; ++i) {
            check_signals(i);
            PyObject* item = PyTuple_GET_ITEM(items.get(), i);
            if (PyFloat_CheckExact(item)) {
                copy_[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(item);
                continue;
            }
            const double v = PyFloat_AsDouble(item);
            if (v == -1.0 && PyErr_Occurred()) {
                if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                    PyErr_Clear();
                    PyErr_Format(PyExc_TypeError, "%s[%zd] must be a real number, not %.200s", what,
                                 i, Py_TYPE(item)->tp_name);
                }
                kv::raise_pending();
            }
            copy_[static_cast<size_t>(i)] = v;
        }
        base_ = reinterpret_cast<const char*>(copy_.get());
        stride_ = static_cast<Py_ssize_t>(sizeof(double));
        size_ = n;
    }
    doubles(const doubles&) = delete;
    doubles& operator=(const doubles&) = delete;
    ~doubles() {
        if (view_.obj != nullptr) {
            PyBuffer_Release(&view_);
        }
    }

    Py_ssize_t size() const noexcept { return size_; }
    // memcpy: a buffer's items need not be aligned.
    double operator[](Py_ssize_t i) const noexcept {
        double v;
        std::memcpy(&v, base_ + i * stride_, sizeof v);
        return v;
    }

private:
    Py_buffer view_{};
    std::unique_ptr<double[]> copy_;
    const char* base_ = nullptr;
    Py_ssize_t stride_ = 0;
    Py_ssize_t size_ = 0;
};

// The arguments shared by both functions, checked and converted.
struct problem {
    doubles series;
    Py_ssize_t season_length;
    double alpha, beta, gamma, level, trend;
    std::vector<double> seasonals;
    kv::hw_factors factors;

    explicit problem(const kv::call_args& a)
        : series(a[0], "series"), season_length(length(a[1])), alpha(real(a[2], "alpha")),
          beta(real(a[3], "beta")), gamma(real(a[4], "gamma")), level(real(a[5], "level")),
          trend(real(a[6], "trend")), factors(kv::hw_factors_of(alpha, beta, gamma)) {
        doubles given(a[7], "seasonals");
        if (given.size() != season_length) {
            PyErr_Format(PyExc_ValueError, "seasonals holds %zd values, but season_length is %zd",
                         given.size(), season_length);
            kv::raise_pending();
        }
        seasonals.resize(static_cast<size_t>(season_length));
        for (Py_ssize_t j = 0; j < season_length; ++j) {
            seasonals[static_cast<size_t>(j)] = given[j];
        }
    }

    static Py_ssize_t length(kv::handle value) {
        kv::object index = kv::check(PyNumber_Index(value.get()));
        const Py_ssize_t m = PyLong_AsSsize_t(index.get());
        if (m == -1 && PyErr_Occurred()) {
            kv::raise_pending();
        }
        if (m < 1) {
            PyErr_Format(PyExc_ValueError, "season_length must be at least 1, not %zd", m);
            kv::raise_pending();
        }
        return m;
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

kv::object float_list(const std::vector<double>& values) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(values.size());
    kv::object list = kv::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyFloat_FromDouble(values[static_cast<size_t>(i)]);
        if (item == nullptr) {
            kv::raise_pending();
        }
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list;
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
    kv::object first = float_list(forecasts);
    kv::object second = float_list(smoothed);
    kv::object last_level = kv::check(PyFloat_FromDouble(level));
    kv::object last_trend = kv::check(PyFloat_FromDouble(trend));
    kv::object last_seasonals = float_list(seasonals);
    return kv::check(PyTuple_Pack(5, first.get(), second.get(), last_level.get(), last_trend.get(),
                                  last_seasonals.get()));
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
}

PyModuleDef def = kv::module_def<State, exec_module>::define(
    "_fitting", "One-step-ahead error of additive Holt-Winters smoothing, for fitting its parameters.");

}  // namespace

PyMODINIT_FUNC PyInit__fitting() { return PyModuleDef_Init(&def); }
