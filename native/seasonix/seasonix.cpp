// Kestrove.bi.algorithms.seasonix: additive Holt-Winters smoothing in the class TimeSeriesAnalysis.
//
// Each loop first checks its inputs (an exact list or tuple of exact floats and ints, or a 1-D
// buffer of doubles; exact numbers; the module's names as imported) and then runs on doubles, in
// Python's order of operations. Anything else runs as Python runs it, one operation at a time.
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

enum name_id : size_t { n_isc, n_trend, n_range, n_sum, n_float, n_int, n_len, n_old_div, n_print, name_count };
constexpr const char* name_texts[name_count] = {
    "initial_seasonal_components", "initial_trend", "range", "sum", "float", "int", "len", "old_div", "print",
};

struct State {
    PyObject* function_type = nullptr;
    PyObject* banner = nullptr;
    PyObject* builtin_sum = nullptr;  // the objects the names held at import, to recognise them
    PyObject* builtin_len = nullptr;
    PyObject* old_div = nullptr;
    bool own_old_div = false;  // python-future's function, whose result the loops can compute
    kv::interned<name_count> names;
    auto refs() noexcept { return std::tie(function_type, banner, builtin_sum, builtin_len, old_div, names); }
};

State& state(PyObject* module) noexcept { return kv::state_of<State>(module); }

// A module-level name at the moment of use, as Python resolves a global.
object lookup(PyObject* module, name_id id) { return kv::global(module, state(module).names[id]); }

bool text_keys_only(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

// Whether the names resolve, without running code (a key that is not exact text can), to what
// they held at import.
bool as_imported(PyObject* module, std::initializer_list<name_id> ids) {
    PyObject* globals = PyModule_GetDict(module);
    PyObject* builtins = kv::builtins_of(globals);
    if (!text_keys_only(globals) || builtins == nullptr || !PyDict_CheckExact(builtins) ||
        !text_keys_only(builtins)) {
        return false;
    }
    const State& st = state(module);
    for (name_id id : ids) {
        PyObject* expected = id == n_range   ? reinterpret_cast<PyObject*>(&PyRange_Type)
                             : id == n_float ? reinterpret_cast<PyObject*>(&PyFloat_Type)
                             : id == n_sum   ? st.builtin_sum
                             : id == n_len   ? st.builtin_len
                                             : st.old_div;
        if (lookup(module, id).get() != expected) {
            return false;
        }
    }
    return true;
}

// The module's own old_div skipped: only a trace or profile function could see that.
bool old_div_unobserved(PyObject* module) {
    PyThreadState* ts = PyThreadState_Get();
    return state(module).own_old_div && ts->c_profilefunc == nullptr && ts->c_tracefunc == nullptr &&
           as_imported(module, {n_old_div});
}

// Each method is a Python frame: callbacks into it recurse as deeply as Python allows.
struct frame_guard {
    frame_guard() {
        if (Py_EnterRecursiveCall("")) {
            kv::raise_pending();
        }
    }
    ~frame_guard() { Py_LeaveRecursiveCall(); }
    frame_guard(const frame_guard&) = delete;
    frame_guard& operator=(const frame_guard&) = delete;
};

constexpr long long signal_every = 1 << 16;  // items between signal checks on doubles

// ---------------------------------------------------------------------------------------------
// Generic operations, each a Python operator.

object add(handle a, handle b) { return kv::check(PyNumber_Add(a.get(), b.get())); }
object sub(handle a, handle b) { return kv::check(PyNumber_Subtract(a.get(), b.get())); }
object mul(handle a, handle b) { return kv::check(PyNumber_Multiply(a.get(), b.get())); }
object truediv(handle a, handle b) { return kv::check(PyNumber_TrueDivide(a.get(), b.get())); }
object iadd(handle a, handle b) { return kv::check(PyNumber_InPlaceAdd(a.get(), b.get())); }
object mod(handle a, handle b) { return kv::check(PyNumber_Remainder(a.get(), b.get())); }
object item(handle s, handle key) { return kv::check(PyObject_GetItem(s.get(), key.get())); }
object real(double v) { return kv::check(PyFloat_FromDouble(v)); }
object integer(long long v) { return kv::check(PyLong_FromLongLong(v)); }
bool compare(handle a, handle b, int op) {
    object r = kv::check(PyObject_RichCompare(a.get(), b.get(), op));
    return kv::truthy(r.borrowed());
}
object slice(handle s, handle lo, handle hi) {
    object bounds = kv::check(PySlice_New(lo.get(), hi.get(), nullptr));
    return item(s, bounds.borrowed());
}

[[noreturn]] void raise_unbound(const char* name) {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_Format(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value", name);
#else
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", name);
#endif
    kv::raise_pending();
}

// An exact int within 64 bits.
bool small_int(PyObject* o, long long& v) noexcept {
    if (!PyLong_CheckExact(o)) {
        return false;
    }
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(o, &overflow);
    return overflow == 0 && !(v == -1 && PyErr_Occurred());
}

// `for i in range(bound)` with the module's `range`: counted in C for the built-in over an exact int.
class range_loop {
public:
    range_loop(const object& range_fn, handle bound) {
        if (range_fn.get() == reinterpret_cast<PyObject*>(&PyRange_Type) && PyLong_CheckExact(bound.get())) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(bound.get(), &overflow);
            counted_ = true;
            stop_ = overflow > 0 ? LLONG_MAX : overflow < 0 || v < 0 ? 0 : v;
            return;
        }
        object values = kv::call(range_fn.borrowed(), bound);
        iter_ = kv::check(PyObject_GetIter(values.get()));
    }
    bool next(object& i) {
        if (++steps_ % 1024 == 0) {
            kv::check_status(PyErr_CheckSignals());
        }
        if (counted_) {
            if (cur_ >= stop_) {
                return false;
            }
            i = integer(cur_++);
            return true;
        }
        PyObject* v = PyIter_Next(iter_.get());
        if (v == nullptr) {
            if (PyErr_Occurred()) {
                kv::raise_pending();
            }
            return false;
        }
        i = object::steal(v);
        return true;
    }
    bool counted() const noexcept { return counted_; }
    long long at() const noexcept { return cur_; }  // the next value, when counted
    long long stop() const noexcept { return stop_; }
    void resume_at(long long position) noexcept { cur_ = position; }

private:
    bool counted_ = false;
    long long cur_ = 0, stop_ = 0;
    unsigned steps_ = 0;
    object iter_;
};

// ---------------------------------------------------------------------------------------------
// A series read without calling into Python: an exact list or tuple (re-read by refresh() after
// anything that can run code), or a 1-D buffer of doubles from an array.array or a numpy array.

bool is_double_format(const char* f) noexcept {
    const unsigned short one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    if (f != nullptr && (f[0] == '@' || f[0] == '=' || f[0] == (first == 1 ? '<' : '>'))) {
        ++f;
    }
    return f != nullptr && std::strcmp(f, "d") == 0;
}

enum class kind { real, integer, other };

class view {
public:
    explicit view(PyObject* s) : s_(s) {
        if (PyList_CheckExact(s) || PyTuple_CheckExact(s)) {
            ok_ = true;
            refresh();
            return;
        }
        const char* type = Py_TYPE(s)->tp_name;
        const bool numpy = std::strcmp(type, "numpy.ndarray") == 0;
        if (!(numpy || std::strcmp(type, "array.array") == 0) || !PyObject_CheckBuffer(s)) {
            return;
        }
        if (PyObject_GetBuffer(s, &buf_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return;
        }
        held_ = true;
        ok_ = buf_.ndim == 1 && buf_.itemsize == 8 && is_double_format(buf_.format);
        n_ = ok_ ? buf_.shape[0] : 0;
        // A numpy array's items are numpy floats, which the built-in sum adds without compensation.
        plain_sum_ = numpy;
    }
    ~view() {
        if (held_) {
            PyBuffer_Release(&buf_);
        }
    }
    view(const view&) = delete;
    view& operator=(const view&) = delete;

    bool ok() const noexcept { return ok_; }
    bool numpy() const noexcept { return held_ && plain_sum_; }
    bool plain_sum() const noexcept { return plain_sum_ || PY_VERSION_HEX < 0x030C0000; }
    Py_ssize_t size() const noexcept { return n_; }
    void refresh() noexcept {
        if (!held_) {
            items_ = PySequence_Fast_ITEMS(s_);
            n_ = PySequence_Fast_GET_SIZE(s_);
        }
    }
    // Item k < size(): its double, and for an int its value.
    kind get(Py_ssize_t k, double& d, long long& i) const noexcept {
        if (held_) {
            std::memcpy(&d, static_cast<const char*>(buf_.buf) + k * buf_.strides[0], sizeof d);
            return kind::real;
        }
        PyObject* o = items_[k];
        if (PyFloat_CheckExact(o)) {
            d = PyFloat_AS_DOUBLE(o);
            return kind::real;
        }
        if (small_int(o, i)) {
            d = static_cast<double>(i);  // correctly rounded, as Python converts an int
            return kind::integer;
        }
        return kind::other;
    }
    bool number(Py_ssize_t k, double& d) const noexcept {
        long long i;
        return get(k, d, i) != kind::other;
    }

private:
    PyObject* s_;
    PyObject* const* items_ = nullptr;
    Py_buffer buf_{};
    bool held_ = false, ok_ = false, plain_sum_ = false;
    Py_ssize_t n_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The methods.

object method_init(const kv::call_args& a) {
    const frame_guard guard;
    object print = lookup(a.module, n_print);
    kv::call(print.borrowed(), handle(state(a.module).banner));
    return object::none();
}

// Iterations [from, stop) of initial_trend's loop on doubles; returns the first one not run.
long long trend_on_doubles(PyObject* module, handle series, long long slen, bool long_form, long long from,
                           long long stop, double& total) {
    view v(series.get());
    if (!v.ok() || !as_imported(module, {n_float})) {
        return from;
    }
    long long i = from;
    while (i < stop) {
        for (const long long end = stop - i > signal_every ? i + signal_every : stop; i < end; ++i) {
            double later, earlier, step;
            long long li = 0, ei = 0;
            if (slen >= v.size() || i >= v.size() - slen) {
                return i;  // Python's IndexError
            }
            const kind lk = v.get(static_cast<Py_ssize_t>(i + slen), later, li);
            const kind ek = v.get(static_cast<Py_ssize_t>(i), earlier, ei);
            if (lk == kind::other || ek == kind::other) {
                return i;
            }
            if (lk == kind::integer && ek == kind::integer) {
                long long diff;  // exact, then converted by float()
                const unsigned long long u = static_cast<unsigned long long>(li) - static_cast<unsigned long long>(ei);
                diff = static_cast<long long>(u);
                if ((li < 0) != (ei < 0) && (diff < 0) != (li < 0)) {
                    return i;  // past 64 bits
                }
                step = static_cast<double>(diff);
            } else {
                step = later - earlier;
            }
            total += long_form ? step / static_cast<double>(slen) : step;
        }
        if (i < stop) {
            kv::check_status(PyErr_CheckSignals());
            v.refresh();
            if (!as_imported(module, {n_float})) {
                return i;
            }
        }
    }
    return i;
}

object method_initial_trend(const kv::call_args& a) {
    const frame_guard guard;
    PyObject* module = a.module;
    const handle series = a[1], slen = a[2];
    object total = real(0.0);
    object n = kv::call(lookup(module, n_len).borrowed(), series);
    object two = integer(2);
    const bool long_form = compare(n.borrowed(), mul(slen, two.borrowed()).borrowed(), Py_GE);
    object bound = long_form ? object::borrow(slen.get()) : ([&] {
        object again = kv::call(lookup(module, n_len).borrowed(), series);
        return sub(again.borrowed(), slen);
    })();
    range_loop each(lookup(module, n_range), bound.borrowed());
    long long s = 0;
    const bool unboxed = each.counted() && small_int(slen.get(), s) && s >= 0;
    long long next_attempt = 0;
    for (object i; each.next(i);) {
        const long long at = each.at() - 1;
        if (unboxed && at >= next_attempt && PyFloat_CheckExact(total.get())) {
            double sum = PyFloat_AS_DOUBLE(total.get());
            const long long reached = trend_on_doubles(module, series, s, long_form, at, each.stop(), sum);
            if (reached > at) {
                total = real(sum);
                each.resume_at(reached);
                continue;
            }
            next_attempt = at + 64;
        }
        object float_fn = lookup(module, n_float);
        object later = item(series, add(i.borrowed(), slen).borrowed());
        object earlier = item(series, i.borrowed());
        object step = kv::call(float_fn.borrowed(), sub(later.borrowed(), earlier.borrowed()));
        total = iadd(total.borrowed(), long_form ? truediv(step.borrowed(), slen).borrowed() : step.borrowed());
    }
    return kv::call(lookup(module, n_old_div).borrowed(), total, bound);
}

// The built-in sum of items [lo, hi) when all are exact floats or all exact ints (and the int sum
// stays within 64 bits): 0 + x0, then each item in turn, compensated where the built-in is.
struct season_total {
    kind k = kind::other;
    double d = 0.0;
    long long i = 0;
    double average(long long slen) const noexcept {
        return (k == kind::integer ? static_cast<double>(i) : d) / static_cast<double>(slen);
    }
};

season_total season_sum(const view& v, long long lo, long long hi) noexcept {
    season_total r;
    if (lo < 0 || hi <= lo || hi > v.size()) {
        return r;
    }
    double d, first;
    long long iv, isum = 0;
    const kind k0 = v.get(static_cast<Py_ssize_t>(lo), first, isum);
    if (k0 == kind::integer) {
        for (long long k = lo + 1; k < hi; ++k) {
            if (v.get(static_cast<Py_ssize_t>(k), d, iv) != kind::integer ||
                (iv > 0 ? isum > LLONG_MAX - iv : isum < LLONG_MIN - iv)) {
                return r;
            }
            isum += iv;
        }
        r.k = kind::integer;
        r.i = isum;
        return r;
    }
    if (k0 != kind::real) {
        return r;
    }
    const bool compensated = !v.plain_sum();
    double total = 0.0 + first, c = 0.0;
    for (long long k = lo + 1; k < hi; ++k) {
        if (v.get(static_cast<Py_ssize_t>(k), d, iv) != kind::real) {
            return r;
        }
        const double t = total + d;
        if (compensated) {
            c += std::fabs(total) >= std::fabs(d) ? (total - t) + d : (d - t) + total;
        }
        total = t;
    }
    if (compensated && c != 0.0 && std::isfinite(c)) {
        total += c;
    }
    r.k = kind::real;
    r.d = total;
    return r;
}

// Seasons [from, stop) of the averages loop on doubles; returns the first one not run.
long long averages_on_doubles(PyObject* module, handle series, long long slen, long long from, long long stop,
                              std::vector<double>& out) {
    view v(series.get());
    if (!v.ok() || slen < 1 || !as_imported(module, {n_sum, n_float})) {
        return from;
    }
    long long j = from, done = 0;
    for (; j < stop; ++j) {
        if (j > LLONG_MAX / slen - 1) {
            return j;
        }
        const season_total t = season_sum(v, j * slen, j * slen + slen);
        if (t.k == kind::other) {
            return j;
        }
        out.push_back(t.average(slen));
        if ((done += slen) >= signal_every && j + 1 < stop) {
            done = 0;
            kv::check_status(PyErr_CheckSignals());
            v.refresh();
            if (!as_imported(module, {n_sum, n_float})) {
                return j + 1;
            }
        }
    }
    return j;
}

object method_initial_seasonal_components(const kv::call_args& a) {
    const frame_guard guard;
    PyObject* module = a.module;
    const handle series = a[1], slen = a[2];
    object seasonals = kv::check(PyDict_New());
    object averages = kv::check(PyList_New(0));
    object n = kv::call(lookup(module, n_len).borrowed(), series);
    object ratio = kv::call(lookup(module, n_old_div).borrowed(), n, slen);
    object n_seasons = kv::call(lookup(module, n_int).borrowed(), ratio);
    long long s = 0, seasons = 0;
    const bool exact = small_int(slen.get(), s) && s >= 1 && small_int(n_seasons.get(), seasons);

    // The averages stay doubles while every season is summed on doubles; a season Python sums
    // moves them into a list.
    std::vector<double> unboxed;
    bool boxed = false;
    auto box = [&] {
        for (double x : unboxed) {
            kv::check_status(PyList_Append(averages.get(), real(x).get()));
        }
        boxed = true;
    };
    {
        range_loop each(lookup(module, n_range), n_seasons.borrowed());
        for (object j; each.next(j);) {
            if (!boxed && each.counted() && exact) {
                const long long at = each.at() - 1;
                const long long reached = averages_on_doubles(module, series, s, at, each.stop(), unboxed);
                if (reached > at) {
                    each.resume_at(reached);
                    continue;
                }
            }
            if (!boxed) {
                box();
            }
            object sum_fn = lookup(module, n_sum);
            object lo = mul(slen, j.borrowed());
            object hi = add(mul(slen, j.borrowed()).borrowed(), slen);
            object total;
            long long l, h;
            if (sum_fn.get() == state(module).builtin_sum && small_int(lo.get(), l) && small_int(hi.get(), h)) {
                view v(series.get());
                const season_total t = v.ok() ? season_sum(v, l, h) : season_total();
                total = t.k == kind::real ? real(t.d) : t.k == kind::integer ? integer(t.i) : object();
            }
            if (!total) {
                total = kv::call(sum_fn.borrowed(), slice(series, lo.borrowed(), hi.borrowed()));
            }
            object f = kv::call(lookup(module, n_float).borrowed(), slen);
            kv::check_status(PyList_Append(averages.get(), truediv(total.borrowed(), f.borrowed()).get()));
        }
    }
    const long long averaged = boxed ? PyList_GET_SIZE(averages.get()) : static_cast<long long>(unboxed.size());
    auto average = [&](long long j) {
        return boxed ? PyFloat_AS_DOUBLE(PyList_GET_ITEM(averages.get(), j)) : unboxed[static_cast<size_t>(j)];
    };

    // Every position's sum over the seasons in one pass in memory order, each in the loop's own
    // order, when nothing between two positions can run code (old_div is the module's own).
    std::vector<double> sums;
    if (exact && seasons >= 1 && seasons == averaged &&
        as_imported(module, {n_range}) && old_div_unobserved(module)) {
        view v(series.get());
        bool ok = v.ok() && s <= v.size() / seasons;
        for (long long j = 0; ok && boxed && j < seasons; ++j) {
            ok = PyFloat_CheckExact(PyList_GET_ITEM(averages.get(), j));
        }
        if (ok) {
            sums.assign(static_cast<size_t>(s), 0.0);
        }
        for (long long j = 0, done = 0; ok && j < seasons; ++j) {
            const double mean = average(j);
            for (long long k = 0; ok && k < s; ++k) {
                double x = 0.0;
                ok = v.number(static_cast<Py_ssize_t>(j * s + k), x);
                sums[static_cast<size_t>(k)] += x - mean;
            }
            if ((done += s) >= signal_every && j + 1 < seasons) {
                done = 0;
                kv::check_status(PyErr_CheckSignals());
                v.refresh();
                ok = ok && s <= v.size() / seasons;  // a handler may have shrunk the series
            }
        }
        if (!ok) {
            sums.clear();
        }
    }
    if (!sums.empty() && as_imported(module, {n_range}) && old_div_unobserved(module)) {
        for (long long i = 0; i < s; ++i) {
            object key = integer(i);
            object value = real(sums[static_cast<size_t>(i)] / static_cast<double>(seasons));
            kv::check_status(PyDict_SetItem(seasonals.get(), key.get(), value.get()));
        }
        return seasonals;
    }

    if (!boxed) {
        box();
    }
    range_loop positions(lookup(module, n_range), slen);
    for (object i; positions.next(i);) {
        object acc = real(0.0);
        range_loop each(lookup(module, n_range), n_seasons.borrowed());
        for (object j; each.next(j);) {
            object value = item(series, add(mul(slen, j.borrowed()).borrowed(), i.borrowed()).borrowed());
            acc = iadd(acc.borrowed(), sub(value.borrowed(), item(averages.borrowed(), j.borrowed()).borrowed()).borrowed());
        }
        object divided = kv::call(lookup(module, n_old_div).borrowed(), acc, n_seasons);
        kv::check_status(PyObject_SetItem(seasonals.get(), i.get(), divided.get()));
    }
    return seasonals;
}

// A smoothing factor as the loop on doubles uses it: x, and 1 - x as Python computes it.
bool factor(PyObject* x, double& f, double& one_minus) noexcept {
    long long i;
    if (PyFloat_CheckExact(x)) {
        f = PyFloat_AS_DOUBLE(x);
        one_minus = 1 - f;
        return true;
    }
    if (small_int(x, i) && i > LLONG_MIN + 1) {
        f = static_cast<double>(i);
        one_minus = static_cast<double>(1 - i);
        return true;
    }
    return false;
}

struct smoothing {
    PyObject* module;
    handle series, slen, alpha, beta, gamma;
    object result, seasonals, smooth, trend;

    void append(const object& v) { kv::check_status(PyList_Append(result.get(), v.get())); }
    object season(handle i) { return item(seasonals.borrowed(), mod(i, slen).borrowed()); }
    object length() { return kv::call(lookup(module, n_len).borrowed(), series); }

    void step(handle i) {
        object one = integer(1);
        if (compare(i, length().borrowed(), Py_GE)) {
            object m = add(sub(i, length().borrowed()).borrowed(), one.borrowed());
            if (!smooth) {
                raise_unbound("smooth");
            }
            object level = add(smooth.borrowed(), mul(m.borrowed(), trend.borrowed()).borrowed());
            append(add(level.borrowed(), season(i).borrowed()));
            return;
        }
        object val = item(series, i);
        if (!smooth) {
            raise_unbound("smooth");
        }
        object last = smooth.copy();
        object left = mul(alpha, sub(val.borrowed(), season(i).borrowed()).borrowed());
        object rest = sub(one.borrowed(), alpha);
        smooth = add(left.borrowed(), mul(rest.borrowed(), add(smooth.borrowed(), trend.borrowed()).borrowed()).borrowed());
        left = mul(beta, sub(smooth.borrowed(), last.borrowed()).borrowed());
        rest = sub(one.borrowed(), beta);
        trend = add(left.borrowed(), mul(rest.borrowed(), trend.borrowed()).borrowed());
        left = mul(gamma, sub(val.borrowed(), smooth.borrowed()).borrowed());
        rest = sub(one.borrowed(), gamma);
        object updated = add(left.borrowed(), mul(rest.borrowed(), season(i).borrowed()).borrowed());
        kv::check_status(PyObject_SetItem(seasonals.get(), mod(i, slen).get(), updated.get()));
        append(add(add(smooth.borrowed(), trend.borrowed()).borrowed(), season(i).borrowed()));
    }

    // The seasonal components 0 .. period - 1 when every one is an exact float, in a dict whose keys
    // compare without running code.
    bool components(long long period, std::vector<double>& c) {
        PyObject* d = seasonals.get();
        if (!PyDict_CheckExact(d) || period > PyDict_GET_SIZE(d)) {
            return false;
        }
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(d, &pos, &key, &value)) {
            if (!PyLong_CheckExact(key) && !PyFloat_CheckExact(key) && !PyUnicode_CheckExact(key)) {
                return false;
            }
        }
        c.resize(static_cast<size_t>(period));
        for (long long k = 0; k < period; ++k) {
            object key = integer(k);
            PyObject* v = PyDict_GetItemWithError(d, key.get());
            if (v == nullptr || !PyFloat_CheckExact(v)) {
                if (v == nullptr && PyErr_Occurred()) {
                    kv::raise_pending();
                }
                return false;
            }
            c[static_cast<size_t>(k)] = PyFloat_AS_DOUBLE(v);
        }
        return true;
    }

    // Iterations [from, stop) on doubles while the inputs allow; returns the first one not run.
    long long on_doubles(long long from, long long stop) {
        long long period, int_smooth;
        kv::hw_factors f;
        double sm, tr;
        if (!small_int(slen.get(), period) || period < 1 || !PyFloat_CheckExact(trend.get()) ||
            !factor(alpha.get(), f.alpha, f.one_minus_alpha) || !factor(beta.get(), f.beta, f.one_minus_beta) ||
            !factor(gamma.get(), f.gamma, f.one_minus_gamma)) {
            return from;
        }
        view v(series.get());
        // A numpy array's first item, the start level, is a numpy float: IEEE arithmetic all the same.
        if (PyFloat_CheckExact(smooth.get()) ||
            (v.numpy() && std::strcmp(Py_TYPE(smooth.get())->tp_name, "numpy.float64") == 0)) {
            sm = PyFloat_AS_DOUBLE(smooth.get());
        } else if (small_int(smooth.get(), int_smooth)) {
            sm = static_cast<double>(int_smooth);
        } else {
            return from;
        }
        tr = PyFloat_AS_DOUBLE(trend.get());
        std::vector<double> c;
        if (!v.ok() || !as_imported(module, {n_len}) || !components(period, c)) {
            return from;
        }
        // Room for every output first, as the allocation may run the collector, and so any code.
        // Forecasts beyond any list: the observations run, then memory runs out at once.
        const Py_ssize_t filled = PyList_GET_SIZE(result.get());
        const long long most = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*)) - filled;
        const bool too_many = stop - from > most;
        const long long wanted = too_many ? (v.size() > from ? v.size() - from : 0) : stop - from;
        object out = kv::check(PyList_New(static_cast<Py_ssize_t>(filled + wanted)));
        kv::compat::set_size(out.get(), 0);
        v.refresh();
        if (!as_imported(module, {n_len}) || !components(period, c) || PyList_GET_SIZE(result.get()) != filled) {
            return from;
        }
        const Py_ssize_t room = reinterpret_cast<PyListObject*>(out.get())->allocated;
        PyObject** slots = reinterpret_cast<PyListObject*>(out.get())->ob_item;
        for (Py_ssize_t k = 0; k < filled; ++k) {
            slots[k] = kv::compat::new_ref(PyList_GET_ITEM(result.get(), k));
        }
        Py_ssize_t size = filled;
        kv::compat::set_size(out.get(), size);
        result = std::move(out);

        long long i = from, observed = 0;
        bool stopped = false;
        while (i < stop && !stopped) {
            const long long start = i;
            const long long end = stop - i > signal_every ? i + signal_every : stop;
            const long long n = v.size();
            long long t = i % period;
            for (; i < end; ++i) {
                double value;
                if (size == room) {
                    if (too_many && i >= n) {
                        PyErr_NoMemory();
                    }
                    stopped = true;
                    break;
                }
                if (i >= n) {
                    value = (sm + static_cast<double>(i - n + 1) * tr) + c[static_cast<size_t>(t)];
                } else {
                    double y;
                    if (!v.number(static_cast<Py_ssize_t>(i), y)) {
                        stopped = true;
                        break;
                    }
                    kv::hw_update(f, y, sm, tr, c[static_cast<size_t>(t)]);
                    value = (sm + tr) + c[static_cast<size_t>(t)];
                    ++observed;
                }
                PyObject* boxed = PyFloat_FromDouble(value);
                if (boxed == nullptr) {
                    stopped = true;
                    break;
                }
                slots[size++] = boxed;
                if (++t == period) {
                    t = 0;
                }
            }
            kv::compat::set_size(result.get(), size);
            // The components this stretch updated go back into the dict, for Python to see.
            const long long touched = (i < n ? i : n) - start;
            for (long long k = 0; k < (touched < period ? touched : period); ++k) {
                const long long key = (start + k) % period;
                object kobj = integer(key);
                object vobj = real(c[static_cast<size_t>(key)]);
                kv::check_status(PyDict_SetItem(seasonals.get(), kobj.get(), vobj.get()));
            }
            if (observed > 0) {
                smooth = real(sm);
                trend = real(tr);
            }
            if (PyErr_Occurred()) {
                kv::raise_pending();
            }
            if (!stopped && i < stop) {
                kv::check_status(PyErr_CheckSignals());
                // A handler may have changed anything: look again.
                v.refresh();
                if (!as_imported(module, {n_len}) || !components(period, c) || PyList_GET_SIZE(result.get()) != size ||
                    !PyFloat_CheckExact(smooth.get())) {
                    return i;
                }
                sm = PyFloat_AS_DOUBLE(smooth.get());
            }
        }
        return i;
    }

    object run(handle self, handle n_preds) {
        result = kv::check(PyList_New(0));
        seasonals = kv::call_method(self, state(module).names[n_isc], series, slen);
        object bound = add(length().borrowed(), n_preds);
        range_loop steps(lookup(module, n_range), bound.borrowed());
        object zero = integer(0);
        long long next_attempt = 1;
        for (object i; steps.next(i);) {
            if (compare(i.borrowed(), zero.borrowed(), Py_EQ)) {
                smooth = item(series, zero.borrowed());
                trend = kv::call_method(self, state(module).names[n_trend], series, slen);
                append(item(series, zero.borrowed()));
                continue;
            }
            const long long at = steps.at() - 1;
            if (steps.counted() && smooth && at >= next_attempt) {
                const long long reached = on_doubles(at, steps.stop());
                if (reached > at) {
                    steps.resume_at(reached);
                    next_attempt = reached;
                    continue;
                }
                long long period;
                next_attempt = at + (small_int(slen.get(), period) && period > 64 ? period : 64);
            }
            step(i.borrowed());
        }
        return std::move(result);
    }
};

object method_triple_exponential_smoothing(const kv::call_args& a) {
    const frame_guard guard;
    smoothing s{a.module, a[1], a[2], a[3], a[4], a[5], {}, {}, {}, {}};
    return s.run(a[0], a[6]);
}

const kv::param p_self[] = {{"self", false}};
const kv::param p_series_slen[] = {{"self", false}, {"series", false}, {"slen", false}};
const kv::param p_smoothing[] = {{"self", false}, {"series", false}, {"slen", false}, {"alpha", false},
                                 {"beta", false}, {"gamma", false},  {"n_preds", false}};

const kv::function_spec methods[] = {
    {"__init__", "TimeSeriesAnalysis.__init__", nullptr, p_self, 1, nullptr, method_init, nullptr},
    {"initial_trend", "TimeSeriesAnalysis.initial_trend", nullptr, p_series_slen, 3, nullptr,
     method_initial_trend, nullptr},
    {"initial_seasonal_components", "TimeSeriesAnalysis.initial_seasonal_components", nullptr,
     p_series_slen, 3, nullptr, method_initial_seasonal_components, nullptr},
    {"triple_exponential_smoothing", "TimeSeriesAnalysis.triple_exponential_smoothing", nullptr,
     p_smoothing, 7, nullptr, method_triple_exponential_smoothing, nullptr},
};

constexpr const char* home = "Kestrove.bi.algorithms";

void exec_module(PyObject* module, State& st) {
    st.names.init(name_texts);
    st.banner = kv::text("TIME SERIES INITIALIZATION DONE").release();
    st.function_type = kv::make_function_type(module).release();
    object builtins = kv::check(PyImport_ImportModule("builtins"));
    st.builtin_sum = kv::getattr(builtins.borrowed(), "sum").release();
    st.builtin_len = kv::getattr(builtins.borrowed(), "len").release();

    kv::add(module, "range", kv::import_with_fallback(module, home, "builtins", "range"));
    kv::add(module, "object", kv::import_with_fallback(module, home, "builtins", "object"));
    object old_div = kv::import_with_fallback(module, home, "past.utils", "old_div");
    st.old_div = old_div.copy().release();
    object where = kv::detail::attr_if_any(old_div.get(), "__module__");
    st.own_old_div = PyFunction_Check(old_div.get()) && where && PyUnicode_Check(where.get()) &&
                     PyUnicode_CompareWithASCIIString(where.get(), "past.utils") == 0;
    kv::add(module, "old_div", old_div);

    object init = kv::make_function(st.function_type, module, &methods[0]);
    object trend = kv::make_function(st.function_type, module, &methods[1]);
    object seasonal = kv::make_function(st.function_type, module, &methods[2]);
    object smoothing = kv::make_function(st.function_type, module, &methods[3]);
    kv::add(module, "TimeSeriesAnalysis",
            kv::make_class(module, "TimeSeriesAnalysis", nullptr,
                           {{"__init__", init.get()},
                            {"initial_trend", trend.get()},
                            {"initial_seasonal_components", seasonal.get()},
                            {"triple_exponential_smoothing", smoothing.get()}}));
}

PyModuleDef def = kv::module_def<State, exec_module>::define("seasonix", nullptr);

}  // namespace

PyMODINIT_FUNC PyInit_seasonix() { return PyModuleDef_Init(&def); }
