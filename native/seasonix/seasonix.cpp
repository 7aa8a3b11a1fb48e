// Kestrove.bi.algorithms.seasonix: additive Holt-Winters smoothing in the class TimeSeriesAnalysis.
//
// Each loop first checks its inputs (an exact list or tuple of exact floats and ints, or a 1-D
// buffer of doubles; exact numbers; the module's names as imported) and then runs on doubles, in
// Python's order of operations, boxing its results as the items' arithmetic types them. Anything
// else runs as Python runs it, one operation at a time.
#include <kestrove/holt_winters.hpp>
#include <kestrove/support.hpp>

#include <climits>
#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

namespace {

using kv::handle;
using kv::object;
using kv::integer;
using kv::real;
using kv::small_int;
using namespace kv::py;

// The names up to n_int are recognised by what they held at import.
enum name_id : size_t { n_range, n_sum, n_float, n_len, n_old_div, n_int, n_print, n_isc, n_trend, name_count };
constexpr const char* name_texts[name_count] = {
    "range", "sum", "float", "len", "old_div", "int", "print", "initial_seasonal_components", "initial_trend",
};

struct State {
    PyObject* function_type = nullptr;
    PyObject* banner = nullptr;
    PyObject* imported[n_int] = {};
    bool own_old_div = false;  // python-future's function, whose result the loops can compute
    kv::interned<name_count> names;
    auto refs() noexcept { return std::tie(function_type, banner, imported, names); }
};

State& state(PyObject* module) noexcept { return kv::state_of<State>(module); }

// A module-level name at the moment of use, as Python resolves a global.
object lookup(PyObject* module, name_id id) { return kv::global(module, state(module).names[id]); }

// Whether the names resolve, without running code, to what they held at import.
bool as_imported(PyObject* module, std::initializer_list<name_id> ids) {
    if (!kv::lookups_run_no_code(module)) return false;
    for (name_id id : ids) {
        if (lookup(module, id).get() != state(module).imported[id]) return false;
    }
    return true;
}

// Whether the positions loop may run here: range and old_div as imported, no one tracing old_div's calls.
bool positions_unobserved(PyObject* module) {
    PyThreadState* ts = PyThreadState_Get();
    return state(module).own_old_div && ts->c_profilefunc == nullptr && ts->c_tracefunc == nullptr &&
           as_imported(module, {n_range, n_old_div});
}

constexpr long long signal_every = 1 << 16;  // items between signal checks on doubles

void append(const object& list, const object& v) { kv::check_status(PyList_Append(list.get(), v.get())); }
void set_component(const object& seasonals, size_t key, const kv::real_type& as, double value) {
    object k = integer(static_cast<long long>(key)), v = as(value);
    kv::check_status(PyDict_SetItem(seasonals.get(), k.get(), v.get()));
}

// ---------------------------------------------------------------------------------------------
// A series read without calling into Python: an exact list or tuple (re-read by refresh() after
// anything that can run code), or a 1-D buffer of doubles from an array.array or a numpy array.

enum class kind { real, integer, other };

bool type_named(PyObject* o, const char* name) noexcept { return std::strcmp(Py_TYPE(o)->tp_name, name) == 0; }

class view {
public:
    explicit view(PyObject* s)
        : s_(s), listed_(PyList_CheckExact(s) || PyTuple_CheckExact(s)), numpy_(type_named(s, "numpy.ndarray")),
          buf_(!listed_ && (numpy_ || type_named(s, "array.array")) ? s : nullptr) {
        refresh();
    }

    bool ok() const noexcept { return listed_ || buf_.ok(); }
    bool numpy() const noexcept { return numpy_ && buf_.ok(); }
    // The built-in sum compensates over exact floats from 3.12 on; numpy's floats are not exact.
    bool compensated() const noexcept { return PY_VERSION_HEX >= 0x030C0000 && !numpy(); }
    Py_ssize_t size() const noexcept { return listed_ ? n_ : buf_.size(); }
    void refresh() noexcept {
        if (!listed_) return;
        items_ = PySequence_Fast_ITEMS(s_);
        n_ = PySequence_Fast_GET_SIZE(s_);
    }
    // Item k < size(): its double, and for an int its value.
    kind get(long long k, double& d, long long& i) const noexcept {
        if (!listed_) {
            d = buf_[static_cast<Py_ssize_t>(k)];
            return kind::real;
        }
        PyObject* o = items_[k];
        if (PyFloat_CheckExact(o)) {
            d = PyFloat_AS_DOUBLE(o);
            return kind::real;
        }
        if (!small_int(o, i)) return kind::other;
        d = static_cast<double>(i);  // correctly rounded, as Python converts an int
        return kind::integer;
    }
    // Every signal_every items read: lets a signal handler run, then reads the series again.
    bool pause(long long& done, long long items) {
        if ((done += items) < signal_every) return false;
        done = 0;
        kv::check_status(PyErr_CheckSignals());
        refresh();
        return true;
    }

private:
    PyObject* s_;
    bool listed_, numpy_;
    kv::double_buffer buf_;
    PyObject* const* items_ = nullptr;
    Py_ssize_t n_ = 0;
};

// The type the loops box their doubles as: float, and for a numpy array of doubles the type of its
// items (numpy's float64), which their arithmetic with floats and ints gives. Refused for such an
// array whose items are of another type.
kv::real_type boxed_as(handle series) {
    if (!view(series.get()).numpy()) return kv::real_type();
    object first = kv::check(PySequence_GetItem(series.get(), 0));
    return type_named(first.get(), "numpy.float64") ? kv::real_type(first.borrowed()) : kv::real_type::refused();
}

object method_init(const kv::call_args& a) {
    const kv::frame_guard guard;
    kv::call(lookup(a.module, n_print), handle(state(a.module).banner));
    return object::none();
}

object method_initial_trend(const kv::call_args& a) {
    const kv::frame_guard guard;
    PyObject* module = a.module;
    const handle series = a[1], slen = a[2];
    object total = real(0.0);
    object n = kv::call(lookup(module, n_len), series);
    const bool long_form = compare(n, mul(slen, integer(2)), Py_GE);
    object bound = long_form ? object::borrow(slen.get()) : sub(kv::call(lookup(module, n_len), series), slen);
    // At most one season long: Python's operations are quick enough here.
    range_loop each(lookup(module, n_range), bound);
    for (object i; each.next(i);) {
        object float_fn = lookup(module, n_float);
        object later = item(series, add(i, slen));
        object step = kv::call(float_fn, sub(later, item(series, i)));
        total = iadd(total, long_form ? truediv(step, slen) : std::move(step));
    }
    return kv::call(lookup(module, n_old_div), total, bound);
}

// The built-in sum of items [lo, lo + slen) over slen, when all are exact floats or all exact ints (and
// the int sum stays within 64 bits): 0 + x0, then each item in turn, compensated where the built-in is.
// On a numpy array (Numpy) an operation that numpy reports leaves the season to numpy's own sum.
template <bool Numpy>
bool season_average(const view& v, long long lo, long long slen, double& average) noexcept {
    double d, total, c = 0.0;
    long long iv, isum = 0;
    const long long hi = lo + slen;
    if (lo < 0 || hi <= lo || hi > v.size()) return false;
    const kind k0 = v.get(lo, total, isum);
    if (k0 == kind::other) return false;
    total = 0.0 + total;
    const bool compensated = v.compensated();
    for (long long k = lo + 1; k < hi; ++k) {
        if (v.get(k, d, iv) != k0) return false;
        if (k0 == kind::integer) {
            if (iv > 0 ? isum > LLONG_MAX - iv : isum < LLONG_MIN - iv) return false;
            isum += iv;
            continue;
        }
        const double t = total + d;
        if (Numpy && kv::ieee_flagged(total, d, t)) return false;
        if (compensated) c += std::fabs(total) >= std::fabs(d) ? (total - t) + d : (d - t) + total;
        total = t;
    }
    if (c != 0.0 && std::isfinite(c)) total += c;
    average = (k0 == kind::integer ? static_cast<double>(isum) : total) / static_cast<double>(slen);
    return true;
}

// Seasons [from, stop) of the averages loop on doubles, appended; returns the first one not run.
long long averages_on_doubles(PyObject* module, handle series, long long slen, long long from, long long stop,
                              std::vector<double>& averages) {
    view v(series.get());
    double average;
    if (!v.ok() || !as_imported(module, {n_sum, n_float})) return from;
    for (long long j = from, done = 0; j < stop; ++j) {
        if (v.pause(done, slen) && !as_imported(module, {n_sum, n_float})) return j;
        if (j >= LLONG_MAX / slen - 1) return j;
        const bool got = v.numpy() ? season_average<true>(v, j * slen, slen, average)
                                   : season_average<false>(v, j * slen, slen, average);
        if (!got) return j;
        averages.push_back(average);
    }
    return stop;
}

// Every position's sum of (item - season average) over the seasons, in one pass in memory order,
// each in the loop's own order; empty when an item is not an exact number, or (Numpy) when numpy
// would report an operation.
template <bool Numpy>
std::vector<double> position_sums(PyObject* module, view& v, long long slen, long long seasons,
                                  const std::vector<double>& averages) {
    std::vector<double> sums(static_cast<size_t>(slen), 0.0);
    bool ok = v.ok() && slen <= v.size() / seasons;
    for (long long j = 0, done = 0; ok && j < seasons; ++j) {
        for (long long k = 0, iv; ok && k < slen; ++k) {
            double x = 0.0, &sum = sums[static_cast<size_t>(k)];
            ok = v.get(j * slen + k, x, iv) != kind::other;
            const double mean = averages[static_cast<size_t>(j)], diff = x - mean;
            if (Numpy) ok = ok && !kv::ieee_flagged(x, mean, diff) && !kv::ieee_flagged(sum, diff, sum + diff);
            sum += diff;
        }
        if (j + 1 < seasons && v.pause(done, slen)) {
            ok = ok && slen <= v.size() / seasons && positions_unobserved(module);
        }
    }
    return ok ? sums : std::vector<double>();
}

std::vector<double> position_sums(PyObject* module, handle series, long long slen, long long seasons,
                                  const std::vector<double>& averages) {
    view v(series.get());
    if (v.numpy()) return position_sums<true>(module, v, slen, seasons, averages);
    return position_sums<false>(module, v, slen, seasons, averages);
}

object method_initial_seasonal_components(const kv::call_args& a) {
    const kv::frame_guard guard;
    PyObject* module = a.module;
    const handle series = a[1], slen = a[2];
    object seasonals = kv::check(PyDict_New()), averages = kv::check(PyList_New(0));
    // One statement each: Python looks the names up in this order, and a lookup can run code.
    object int_fn = lookup(module, n_int);
    object old_div = lookup(module, n_old_div);
    object n = kv::call(lookup(module, n_len), series);
    object n_seasons = kv::call(int_fn, kv::call(old_div, n, slen));
    long long s = 0, seasons = 0;
    bool exact = small_int(slen.get(), s) && s >= 1 && small_int(n_seasons.get(), seasons);
    kv::real_type as;
    if (exact && seasons >= 1) as = boxed_as(series);
    exact = exact && as.ok();

    // The averages stay doubles until a season falls back, and from then on run Python's way.
    std::vector<double> unboxed;
    auto box = [&] { for (double x : unboxed) append(averages, as(x)); };
    bool on_doubles = exact;
    range_loop each(lookup(module, n_range), n_seasons);
    for (object j; each.next(j);) {
        if (on_doubles && each.counted()) {
            const long long reached = averages_on_doubles(module, series, s, each.at(), each.stop(), unboxed);
            if (reached > each.at()) {
                each.resume_at(reached);
                continue;
            }
            on_doubles = false;
            box();
        }
        object sum_fn = lookup(module, n_sum);
        object lo = mul(slen, j), hi = add(mul(slen, j), slen);
        object total = kv::call(sum_fn, slice(series, lo, hi));
        append(averages, truediv(total, kv::call(lookup(module, n_float), slen)));
    }

    // With old_div computed here nothing runs between two positions: their sums come from one pass.
    if (PyList_GET_SIZE(averages.get()) > 0) unboxed.clear();  // boxed: read back from the list
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(averages.get()); ++j) {
        PyObject* mean = PyList_GET_ITEM(averages.get(), j);
        if (!as.holds(mean)) break;
        unboxed.push_back(PyFloat_AS_DOUBLE(mean));
    }
    if (exact && seasons >= 1 && static_cast<long long>(unboxed.size()) == seasons && positions_unobserved(module)) {
        const std::vector<double> sums = position_sums(module, series, s, seasons, unboxed);
        for (size_t i = 0; i < sums.size(); ++i) set_component(seasonals, i, as, sums[i] / static_cast<double>(seasons));
        if (!sums.empty()) return seasonals;
    }

    if (PyList_GET_SIZE(averages.get()) == 0) box();
    range_loop positions(lookup(module, n_range), slen);
    for (object i; positions.next(i);) {
        object acc = real(0.0);
        range_loop each_season(lookup(module, n_range), n_seasons);
        for (object j; each_season.next(j);) {
            object value = item(series, add(mul(slen, j), i));
            acc = iadd(acc, sub(value, item(averages, j)));
        }
        object divided = kv::call(lookup(module, n_old_div), acc, n_seasons);
        kv::check_status(PyObject_SetItem(seasonals.get(), i.get(), divided.get()));
    }
    return seasonals;
}

// A smoothing factor as the loop on doubles uses it: x, and 1 - x as Python computes it.
bool factor(PyObject* x, double& f, double& one_minus) noexcept {
    long long i = 0;
    const bool is_float = PyFloat_CheckExact(x);
    if (!is_float && (!small_int(x, i) || i < LLONG_MIN + 2)) return false;  // 1 - i within 64 bits
    f = is_float ? PyFloat_AS_DOUBLE(x) : static_cast<double>(i);
    one_minus = is_float ? 1 - f : static_cast<double>(1 - i);
    return true;
}

struct smoothing {
    PyObject* module;
    handle series, slen, alpha, beta, gamma;
    object result, seasonals, smooth, trend;
    kv::real_type as;  // what the loop on doubles boxes its numbers as

    object season(const object& i) { return item(seasonals, mod(i, slen)); }
    object length() { return kv::call(lookup(module, n_len), series); }
    // x * left + (1 - x) * right(), with right() evaluated after 1 - x, as Python does.
    template <class Right>
    object blend(handle x, const object& left, Right right) {
        object scaled = mul(x, left), rest = sub(integer(1), x);
        return add(scaled, mul(rest, right()));
    }

    void step(const object& i) {
        if (compare(i, length(), Py_GE)) {
            object m = add(sub(i, length()), integer(1));
            if (!smooth) kv::raise_unbound_local("smooth");
            object level = add(smooth, mul(m, trend));
            append(result, add(level, season(i)));
            return;
        }
        object val = item(series, i);
        if (!smooth) kv::raise_unbound_local("smooth");
        object last = smooth.copy();
        smooth = blend(alpha, sub(val, season(i)), [&] { return add(smooth, trend); });
        trend = blend(beta, sub(smooth, last), [&] { return trend.copy(); });
        object updated = blend(gamma, sub(val, smooth), [&] { return season(i); });
        kv::check_status(PyObject_SetItem(seasonals.get(), mod(i, slen).get(), updated.get()));
        object level = add(smooth, trend);
        append(result, add(level, season(i)));
    }

    // Components 0 .. period - 1, all exact floats, from an exact dict whose keys compare without code.
    bool components(long long period, std::vector<double>& c) {
        PyObject *d = seasonals.get(), *key, *value;
        Py_ssize_t pos = 0;
        if (!PyDict_CheckExact(d) || period > PyDict_GET_SIZE(d)) return false;
        while (PyDict_Next(d, &pos, &key, &value)) {
            if (!PyLong_CheckExact(key) && !PyFloat_CheckExact(key) && !PyUnicode_CheckExact(key)) return false;
        }
        c.resize(static_cast<size_t>(period));
        for (long long k = 0; k < period; ++k) {
            PyObject* v = PyDict_GetItemWithError(d, integer(k).get());
            if (v == nullptr && PyErr_Occurred()) kv::raise_pending();
            if (v == nullptr || !(PyFloat_CheckExact(v) || as.holds(v))) return false;
            c[static_cast<size_t>(k)] = PyFloat_AS_DOUBLE(v);
        }
        return true;
    }

    // Iterations [from, stop) on doubles while the inputs allow; returns the first one not run.
    long long on_doubles(long long from, long long stop) {
        long long period, start_level = 0, iv;
        kv::hw_factors f;
        double first;  // a first item that is no exact number: no room made in vain
        std::vector<double> c;
        view v(series.get());
        // A numpy array boxes as its items' type, found when the loop began: the same array still.
        if (!v.ok() || v.numpy() == as.is_float() || !as.ok() ||
            (from < v.size() && v.get(from, first, iv) == kind::other) || !small_int(slen.get(), period) ||
            period < 1 || !(PyFloat_CheckExact(trend.get()) || as.holds(trend.get())) ||
            !factor(alpha.get(), f.alpha, f.one_minus_alpha) ||
            !factor(beta.get(), f.beta, f.one_minus_beta) || !factor(gamma.get(), f.gamma, f.one_minus_gamma) ||
            !as_imported(module, {n_len}) || !components(period, c)) {
            return from;
        }
        // The start level may be an int, or a numpy array's first item: IEEE arithmetic all the same.
        const bool numpy = v.numpy();
        const bool real_level = numpy ? as.holds(smooth.get()) : PyFloat_CheckExact(smooth.get());
        if (!real_level && (numpy || !small_int(smooth.get(), start_level))) return from;
        double sm = real_level ? PyFloat_AS_DOUBLE(smooth.get()) : static_cast<double>(start_level);
        double tr = PyFloat_AS_DOUBLE(trend.get());
        // After anything that can run code: the same inputs still, and no output added meanwhile.
        auto unchanged = [&](Py_ssize_t size) {
            v.refresh();
            return as_imported(module, {n_len}) && components(period, c) && PyList_GET_SIZE(result.get()) == size;
        };
        // Room for every output first: the allocation may run the collector, and so any code. With
        // more forecasts than a list holds, the observations run, then memory runs out at once.
        const Py_ssize_t filled = PyList_GET_SIZE(result.get());
        const bool too_many = stop - from > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*)) - filled;
        const long long wanted = too_many ? (v.size() > from ? v.size() - from : 0) : stop - from;
        if (reinterpret_cast<PyListObject*>(result.get())->allocated - filled < wanted) {
            object out = kv::check(PyList_New(static_cast<Py_ssize_t>(filled + wanted)));
            kv::compat::set_size(out.get(), 0);
            if (!unchanged(filled)) return from;
            PyObject** items = reinterpret_cast<PyListObject*>(out.get())->ob_item;
            for (Py_ssize_t k = 0; k < filled; ++k) items[k] = kv::compat::new_ref(PyList_GET_ITEM(result.get(), k));
            kv::compat::set_size(out.get(), filled);
            result = std::move(out);  // a second run on doubles finds its room here
        }
        const Py_ssize_t room = reinterpret_cast<PyListObject*>(result.get())->allocated;
        PyObject** slots = reinterpret_cast<PyListObject*>(result.get())->ob_item;
        Py_ssize_t size = filled;
        long long i = from;
        for (bool stopped = false, observed = false; i < stop && !stopped;) {
            const long long start = i, end = stop - i > signal_every ? i + signal_every : stop, n = v.size();
            for (long long t = i % period; i < end; ++i, t = t + 1 == period ? 0 : t + 1) {
                double value, y;
                double& component = c[static_cast<size_t>(t)];
                if ((stopped = size == room)) {
                    if (too_many && i >= n) PyErr_NoMemory();
                    break;
                }
                // Every operation of a step feeds its results: when they are finite, none raised a
                // flag for numpy to report. Otherwise the step is taken again, noting the flags.
                if (i >= n) {
                    const double m = static_cast<double>(i - n + 1);
                    value = (sm + m * tr) + component;
                    kv::hw_flagged op;
                    if (numpy && !std::isfinite(value)) op.add(op.add(sm, op.mul(m, tr)), component);
                    if ((stopped = op.flagged)) break;
                } else if ((stopped = v.get(i, y, iv) == kind::other)) {
                    break;
                } else if (!numpy) {
                    kv::hw_update(f, y, sm, tr, component);
                    value = (sm + tr) + component;
                    observed = true;
                } else {
                    double level = sm, slope = tr, season = component;
                    kv::hw_update(f, y, level, slope, season);
                    value = (level + slope) + season;
                    if (!std::isfinite(level + slope + season + value)) {
                        kv::hw_flagged op;
                        double again[] = {sm, tr, component};
                        kv::hw_update(f, y, again[0], again[1], again[2], op);
                        op.add(op.add(again[0], again[1]), again[2]);
                        if ((stopped = op.flagged)) break;
                    }
                    sm = level;
                    tr = slope;
                    component = season;
                    observed = true;
                }
                PyObject* boxed = numpy ? as.box(value) : PyFloat_FromDouble(value);
                if ((stopped = boxed == nullptr)) break;
                slots[size++] = boxed;
            }
            kv::compat::set_size(result.get(), size);
            // The state goes back into Python's objects, for Python to see.
            const long long touched = (i < n ? i : n) - start;
            for (long long k = 0; k < (touched < period ? touched : period); ++k) {
                const size_t key = static_cast<size_t>((start + k) % period);
                set_component(seasonals, key, as, c[key]);
            }
            if (observed) {
                smooth = as(sm);
                trend = as(tr);
            }
            if (PyErr_Occurred()) kv::raise_pending();
            if (stopped || i == stop) break;
            kv::check_status(PyErr_CheckSignals());
            // A handler may have changed anything: look again. The level is sm or, unobserved, an int or numpy's.
            if (!unchanged(size) || !as.holds(smooth.get())) return i;
        }
        return i;
    }

    object run(handle self, handle n_preds) {
        result = kv::check(PyList_New(0));
        seasonals = kv::call_method(self, state(module).names[n_isc], series, slen);
        object range_fn = lookup(module, n_range);
        range_loop steps(range_fn, add(length(), n_preds));
        object zero = integer(0);
        long long next_attempt = 1, period;
        for (object i; steps.next(i);) {
            if (compare(i, zero, Py_EQ)) {
                smooth = item(series, zero);
                as = boxed_as(series);
                trend = kv::call_method(self, state(module).names[n_trend], series, slen);
                append(result, item(series, zero));
                continue;
            }
            if (steps.counted() && smooth && steps.at() >= next_attempt) {
                const long long reached = on_doubles(steps.at(), steps.stop());
                if (reached > steps.at()) {
                    steps.resume_at(reached);
                    next_attempt = reached;
                    continue;
                }
                // Retried a season or so later, so that the checks stay a small share.
                next_attempt = steps.at() + (small_int(slen.get(), period) && period > 64 ? period : 64);
            }
            step(i);
        }
        return std::move(result);
    }
};

object method_triple_exponential_smoothing(const kv::call_args& a) {
    const kv::frame_guard guard;
    smoothing s{a.module, a[1], a[2], a[3], a[4], a[5], {}, {}, {}, {}, {}};
    return s.run(a[0], a[6]);
}

// Each method takes the first nparams of these.
const kv::param params[] = {{"self", false}, {"series", false}, {"slen", false}, {"alpha", false},
                            {"beta", false}, {"gamma", false},  {"n_preds", false}};
const kv::function_spec methods[] = {
    {"__init__", "TimeSeriesAnalysis.__init__", nullptr, params, 1, nullptr, method_init, nullptr},
    {"initial_trend", "TimeSeriesAnalysis.initial_trend", nullptr, params, 3, nullptr, method_initial_trend, nullptr},
    {"initial_seasonal_components", "TimeSeriesAnalysis.initial_seasonal_components", nullptr, params, 3, nullptr,
     method_initial_seasonal_components, nullptr},
    {"triple_exponential_smoothing", "TimeSeriesAnalysis.triple_exponential_smoothing", nullptr, params, 7, nullptr,
     method_triple_exponential_smoothing, nullptr},
};

constexpr const char* home = "Kestrove.bi.algorithms";

void exec_module(PyObject* module, State& st) {
    st.names.init(name_texts);
    st.banner = kv::text("TIME SERIES INITIALIZATION DONE").release();
    st.function_type = kv::make_function_type(module).release();
    object builtins = kv::check(PyImport_ImportModule("builtins"));
    for (name_id id : {n_sum, n_len}) st.imported[id] = kv::getattr(handle(builtins.get()), name_texts[id]).release();
    st.imported[n_float] = kv::compat::new_ref(reinterpret_cast<PyObject*>(&PyFloat_Type));
    st.imported[n_range] = kv::compat::new_ref(reinterpret_cast<PyObject*>(&PyRange_Type));

    kv::add(module, "range", kv::import_with_fallback(module, home, "builtins", "range"));
    kv::add(module, "object", kv::import_with_fallback(module, home, "builtins", "object"));
    object old_div = kv::import_with_fallback(module, home, "past.utils", "old_div");
    st.imported[n_old_div] = old_div.copy().release();
    object where = kv::detail::attr_if_any(old_div.get(), "__module__");
    st.own_old_div = PyFunction_Check(old_div.get()) && where && PyUnicode_Check(where.get()) &&
                     PyUnicode_CompareWithASCIIString(where.get(), "past.utils") == 0;
    kv::add(module, "old_div", old_div);

    object m[4];  // the methods, in the table's order
    for (int k = 0; k < 4; ++k) m[k] = kv::make_function(st.function_type, module, &methods[k]);
    kv::add(module, "TimeSeriesAnalysis",
            kv::make_class(module, "TimeSeriesAnalysis", nullptr,
                           {{methods[0].name, m[0].get()}, {methods[1].name, m[1].get()},
                            {methods[2].name, m[2].get()}, {methods[3].name, m[3].get()}}));
}

PyModuleDef def = kv::module_def<State, exec_module>::define("seasonix", nullptr);

}  // namespace

PyMODINIT_FUNC PyInit_seasonix() { return PyModuleDef_Init(&def); }
