// Kestrove.bi.algorithms.seasonix: additive Holt-Winters smoothing in the class TimeSeriesAnalysis.
#include <kestrove/support.hpp>

#include <climits>
#include <cstddef>
#include <new>
#include <vector>

namespace {

using kv::handle;
using kv::object;

static_assert(sizeof(long long) == sizeof(Py_ssize_t), "indices are held as long long");

enum name_id : size_t {
    n_initial_seasonal_components,
    n_initial_trend,
    n_range,
    n_sum,
    n_float,
    n_int,
    n_old_div,
    n_print,
    name_count,
};

constexpr const char* name_texts[name_count] = {
    "initial_seasonal_components", "initial_trend", "range", "sum", "float", "int", "old_div",
    "print",
};

struct State {
    PyObject* function_type = nullptr;
    PyObject* banner = nullptr;
    PyObject* imported_old_div = nullptr;  // what the import bound, to recognise it later
    PyObject* builtin_sum = nullptr;
    kv::interned<name_count> names;
};

State& state(PyObject* module) { return kv::state_of<State>(module); }

object global(PyObject* module, name_id id) {
    return kv::global(module, state(module).names[id]);
}

// Working arrays come from the interpreter's allocator, so that tracemalloc sees them too.
template <class T>
struct py_allocator {
    using value_type = T;
    py_allocator() noexcept = default;
    template <class U>
    py_allocator(const py_allocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(T)) {
            throw std::bad_alloc();
        }
        void* p = PyMem_Malloc(n * sizeof(T));
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { PyMem_Free(p); }
    template <class U>
    bool operator==(const py_allocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const py_allocator<U>&) const noexcept {
        return false;
    }
};

template <class T>
using array = std::vector<T, py_allocator<T>>;

// ---------------------------------------------------------------------------------------------
// Overflow-checked 64-bit integer steps; on overflow the caller falls back to Python ints.

bool add_overflows(long long a, long long b, long long& r) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_add_overflow(a, b, &r);
#else
    if ((b > 0 && a > LLONG_MAX - b) || (b < 0 && a < LLONG_MIN - b)) {
        return true;
    }
    r = a + b;
    return false;
#endif
}

bool sub_overflows(long long a, long long b, long long& r) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_sub_overflow(a, b, &r);
#else
    if ((b < 0 && a > LLONG_MAX + b) || (b > 0 && a < LLONG_MIN + b)) {
        return true;
    }
    r = a - b;
    return false;
#endif
}

bool mul_overflows(long long a, long long b, long long& r) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_mul_overflow(a, b, &r);
#else
    if (a != 0 && b != 0) {
        if (a > 0 ? (b > 0 ? a > LLONG_MAX / b : b < LLONG_MIN / a)
                  : (b > 0 ? a < LLONG_MIN / b : b < LLONG_MAX / a)) {
            return true;
        }
    }
    r = a * b;
    return false;
#endif
}

// ---------------------------------------------------------------------------------------------
// An operand: an exact int that fits 64 bits or an exact float held unboxed, or any other object.
// Unboxed pairs compute what CPython's int and float do (an int meeting a float is converted with
// correct rounding, as a C conversion also rounds); everything else goes through PyNumber_*.
// A float keeps the object it came from, or the one made when it was first boxed, so that Python
// code receives the same object each time, as it would in Python.

class num {
public:
    enum class kind : unsigned char { integer, real, other };

    num() noexcept = default;
    num(const num& o) noexcept : k_(o.k_), i_(o.i_), d_(o.d_), o_(o.o_.copy()) {}
    num(num&&) noexcept = default;
    num& operator=(const num& o) noexcept {
        if (this != &o) {
            k_ = o.k_;
            i_ = o.i_;
            d_ = o.d_;
            o_ = o.o_.copy();
        }
        return *this;
    }
    num& operator=(num&&) noexcept = default;

    static num integer(long long v) noexcept {
        num n;
        n.k_ = kind::integer;
        n.i_ = v;
        return n;
    }
    static num real(double v) noexcept {
        num n;
        n.k_ = kind::real;
        n.d_ = v;
        return n;
    }
    // From a borrowed reference.
    static num of(PyObject* o) noexcept {
        if (PyFloat_CheckExact(o)) {
            num n = real(PyFloat_AS_DOUBLE(o));
            n.o_ = object::borrow(o);
            return n;
        }
        if (PyLong_CheckExact(o)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (!overflow) {
                return integer(v);
            }
        }
        num n;
        n.k_ = kind::other;
        n.o_ = object::borrow(o);
        return n;
    }
    static num take(const object& o) noexcept { return of(o.get()); }

    kind k() const noexcept { return k_; }
    bool is_integer() const noexcept { return k_ == kind::integer; }
    bool is_real() const noexcept { return k_ == kind::real; }
    long long i() const noexcept { return i_; }
    double d() const noexcept { return d_; }

    object box() const {
        if (k_ == kind::integer) {
            return kv::check(PyLong_FromLongLong(i_));
        }
        if (k_ == kind::real && !o_) {
            o_ = kv::check(PyFloat_FromDouble(d_));
        }
        return o_.copy();
    }

private:
    kind k_ = kind::other;
    long long i_ = 0;
    double d_ = 0.0;
    mutable object o_;
};

// Both unboxed, not both ints: the pair as doubles.
bool as_doubles(const num& a, const num& b, double& x, double& y) noexcept {
    if (a.k() == num::kind::other || b.k() == num::kind::other ||
        (a.is_integer() && b.is_integer())) {
        return false;
    }
    x = a.is_real() ? a.d() : static_cast<double>(a.i());
    y = b.is_real() ? b.d() : static_cast<double>(b.i());
    return true;
}

using number_op = PyObject* (*)(PyObject*, PyObject*);

num boxed_op(number_op op, const num& a, const num& b) {
    object x = a.box();
    object y = b.box();
    return num::take(kv::check(op(x.get(), y.get())));
}

num add(const num& a, const num& b) {
    double x, y;
    long long r;
    if (a.is_integer() && b.is_integer()) {
        if (!add_overflows(a.i(), b.i(), r)) {
            return num::integer(r);
        }
    } else if (as_doubles(a, b, x, y)) {
        return num::real(x + y);
    }
    return boxed_op(PyNumber_Add, a, b);
}

// `a += b`: int and float have no in-place slot, so for them this is `a + b`.
num iadd(const num& a, const num& b) {
    if (a.k() == num::kind::other) {
        return boxed_op(PyNumber_InPlaceAdd, a, b);
    }
    return add(a, b);
}

num sub(const num& a, const num& b) {
    double x, y;
    long long r;
    if (a.is_integer() && b.is_integer()) {
        if (!sub_overflows(a.i(), b.i(), r)) {
            return num::integer(r);
        }
    } else if (as_doubles(a, b, x, y)) {
        return num::real(x - y);
    }
    return boxed_op(PyNumber_Subtract, a, b);
}

num mul(const num& a, const num& b) {
    double x, y;
    long long r;
    if (a.is_integer() && b.is_integer()) {
        if (!mul_overflows(a.i(), b.i(), r)) {
            return num::integer(r);
        }
    } else if (as_doubles(a, b, x, y)) {
        return num::real(x * y);
    }
    return boxed_op(PyNumber_Multiply, a, b);
}

// True division; int by int and division by zero take Python's own route and messages.
num truediv(const num& a, const num& b) {
    double x, y;
    if (as_doubles(a, b, x, y) && y != 0.0) {
        return num::real(x / y);
    }
    return boxed_op(PyNumber_TrueDivide, a, b);
}

// Python's modulo takes the sign of the divisor.
num mod(const num& a, const num& b) {
    if (a.is_integer() && b.is_integer() && b.i() != 0) {
        if (b.i() == -1) {
            return num::integer(0);
        }
        long long r = a.i() % b.i();
        if (r != 0 && ((r < 0) != (b.i() < 0))) {
            r += b.i();
        }
        return num::integer(r);
    }
    return boxed_op(PyNumber_Remainder, a, b);
}

bool compare(const num& a, const num& b, int op) {
    if (a.is_integer() && b.is_integer()) {
        return op == Py_EQ ? a.i() == b.i() : a.i() >= b.i();
    }
    object x = a.box();
    object y = b.box();
    object r = kv::check(PyObject_RichCompare(x.get(), y.get(), op));
    return kv::truthy(r.borrowed());
}

// float(x) through the module's `float`; the built-in converts an unboxed operand directly.
num to_float(handle float_fn, const num& x) {
    if (float_fn.get() == reinterpret_cast<PyObject*>(&PyFloat_Type)) {
        if (x.is_real()) {
            return x;
        }
        if (x.is_integer()) {
            return num::real(static_cast<double>(x.i()));
        }
    }
    object arg = x.box();
    return num::take(kv::call(float_fn, arg));
}

// ---------------------------------------------------------------------------------------------
// Sequence access. A list is read afresh at every use: an element's arithmetic or a collaborator
// may resize or refill it, and then the next read sees that, as it would in Python.

bool is_list_or_tuple(PyObject* s) noexcept { return PyList_CheckExact(s) || PyTuple_CheckExact(s); }

num length_of(handle series) {
    const Py_ssize_t n = PyObject_Size(series.get());
    if (n < 0) {
        kv::raise_pending();
    }
    return num::integer(n);
}

object item_object(handle series, const num& index) {
    PyObject* s = series.get();
    if (index.is_integer() && is_list_or_tuple(s) && index.i() >= 0 &&
        index.i() < PySequence_Fast_GET_SIZE(s)) {
        return object::borrow(PySequence_Fast_GET_ITEM(s, index.i()));
    }
    object key = index.box();
    return kv::check(PyObject_GetItem(s, key.get()));
}

num item(handle series, const num& index) {
    PyObject* s = series.get();
    if (index.is_integer() && is_list_or_tuple(s) && index.i() >= 0 &&
        index.i() < PySequence_Fast_GET_SIZE(s)) {
        return num::of(PySequence_Fast_GET_ITEM(s, index.i()));
    }
    object key = index.box();
    return num::take(kv::check(PyObject_GetItem(s, key.get())));
}

object slice(handle series, const num& lo, const num& hi) {
    PyObject* s = series.get();
    if (lo.is_integer() && hi.is_integer() && lo.i() >= 0 && hi.i() >= 0) {
        if (PyList_CheckExact(s)) {
            return kv::check(PyList_GetSlice(s, lo.i(), hi.i()));
        }
        if (PyTuple_CheckExact(s)) {
            return kv::check(PyTuple_GetSlice(s, lo.i(), hi.i()));
        }
    }
    object start = lo.box();
    object stop = hi.box();
    object bounds = kv::check(PySlice_New(start.get(), stop.get(), nullptr));
    return kv::check(PyObject_GetItem(s, bounds.get()));
}

num mapping_item(handle mapping, const num& key) {
    object k = key.box();
    return num::take(kv::check(PyObject_GetItem(mapping.get(), k.get())));
}

void set_mapping_item(handle mapping, const num& key, const num& value) {
    object k = key.box();
    object v = value.box();
    kv::check_status(PyObject_SetItem(mapping.get(), k.get(), v.get()));
}

// `for i in range(bound)`: counted in C when `range` is the built-in and the bound an int that
// fits, otherwise over whatever the module's `range` returns.
class loop {
public:
    loop(handle range_fn, const num& bound) {
        if (range_fn.get() == reinterpret_cast<PyObject*>(&PyRange_Type) && bound.is_integer()) {
            counted_ = true;
            stop_ = bound.i();
            return;
        }
        object arg = bound.box();
        object values = kv::call(range_fn, arg);
        iter_ = kv::check(PyObject_GetIter(values.get()));
    }

    bool next(num& i) {
        if (counted_) {
            if (cur_ >= stop_) {
                return false;
            }
            i = num::integer(cur_++);
            return true;
        }
        PyObject* v = PyIter_Next(iter_.get());
        if (v == nullptr) {
            if (PyErr_Occurred()) {
                kv::raise_pending();
            }
            return false;
        }
        i = num::take(object::steal(v));
        return true;
    }

    bool counted() const noexcept { return counted_; }
    long long stop() const noexcept { return stop_; }
    // The next value yielded is `position`.
    void resume_at(long long position) noexcept { cur_ = position; }

private:
    bool counted_ = false;
    long long cur_ = 0;
    long long stop_ = 0;
    object iter_;
};

// ---------------------------------------------------------------------------------------------
// The methods.

object method_init(const kv::call_args& a) {
    object print = global(a.module, n_print);
    kv::call(print.borrowed(), handle(state(a.module).banner));
    return object::none();
}

object method_initial_trend(const kv::call_args& a) {
    PyObject* module = a.module;
    const handle series = a[1];
    const num slen = num::of(a[2].get());
    num total = num::real(0.0);

    const num n = length_of(series);
    const num twice = mul(slen, num::integer(2));
    if (compare(n, twice, Py_GE)) {
        object range_fn = global(module, n_range);
        loop each(range_fn.borrowed(), slen);
        num i;
        while (each.next(i)) {
            object float_fn = global(module, n_float);
            const num later = item(series, add(i, slen));
            const num earlier = item(series, i);
            const num step = to_float(float_fn.borrowed(), sub(later, earlier));
            total = iadd(total, truediv(step, slen));
        }
        object old_div = global(module, n_old_div);
        object sum = total.box();
        return kv::call(old_div.borrowed(), sum, a[2]);
    }

    const num new_range = sub(length_of(series), slen);
    object new_range_obj = new_range.box();
    object range_fn = global(module, n_range);
    loop each(range_fn.borrowed(), new_range);
    num i;
    while (each.next(i)) {
        object float_fn = global(module, n_float);
        const num later = item(series, add(i, slen));
        const num earlier = item(series, i);
        total = iadd(total, to_float(float_fn.borrowed(), sub(later, earlier)));
    }
    object old_div = global(module, n_old_div);
    object sum = total.box();
    return kv::call(old_div.borrowed(), sum, new_range_obj);
}

// A list or tuple of exact floats and ints: adding them up runs no Python code.
bool exact_numbers(handle items) noexcept {
    PyObject* s = items.get();
    if (!is_list_or_tuple(s)) {
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(s);
    PyObject* const* p = PySequence_Fast_ITEMS(s);
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (!PyFloat_CheckExact(p[k]) && !PyLong_CheckExact(p[k])) {
            return false;
        }
    }
    return true;
}

// Puts series[lo:hi] into `out` when those items are all exact floats and ints; `out` is reused
// while nothing else holds it.
bool exact_range(handle series, const num& lo, const num& hi, object& out) {
    PyObject* s = series.get();
    if (!is_list_or_tuple(s) || !lo.is_integer() || !hi.is_integer() || lo.i() < 0 ||
        hi.i() < lo.i() || hi.i() > PySequence_Fast_GET_SIZE(s)) {
        return false;
    }
    const Py_ssize_t n = static_cast<Py_ssize_t>(hi.i() - lo.i());
    PyObject* const* p = PySequence_Fast_ITEMS(s) + lo.i();
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (!PyFloat_CheckExact(p[k]) && !PyLong_CheckExact(p[k])) {
            return false;
        }
    }
    if (!out || Py_REFCNT(out.get()) != 1 || PyList_GET_SIZE(out.get()) != n) {
        out = kv::check(PyList_New(n));
    }
    PyObject** items = PySequence_Fast_ITEMS(out.get());
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* old = items[k];
        Py_INCREF(p[k]);
        items[k] = p[k];
        Py_XDECREF(old);
    }
    return true;
}

// Every position's sum of (value - season average) in one pass in memory order, each sum added up
// in the same order as the loop over seasons would. The loop over positions calls old_div between
// two sums; python-future's old_div on a float and an int runs no code that could change the
// series, so the sums may be taken first. Any other old_div, or any operand that is not an exact
// float or int, leaves the sums to the loop itself.
bool position_sums(PyObject* module, handle series, const num& slen, const num& n_seasons,
                   const array<num>& averages, array<double>& sums) {
    PyObject* s = series.get();
    long long covered;
    if (!is_list_or_tuple(s) || slen.i() < 1 || n_seasons.i() < 0 ||
        mul_overflows(slen.i(), n_seasons.i(), covered) ||
        covered > PySequence_Fast_GET_SIZE(s) ||
        static_cast<long long>(averages.size()) != n_seasons.i()) {
        return false;
    }
    object old_div = global(module, n_old_div);
    if (old_div.get() != state(module).imported_old_div) {
        return false;
    }
    array<double> avg(averages.size());
    for (size_t j = 0; j < averages.size(); ++j) {
        if (!averages[j].is_real()) {
            return false;
        }
        avg[j] = averages[j].d();
    }
    const size_t period = static_cast<size_t>(slen.i());
    sums.assign(period, 0.0);
    PyObject* const* items = PySequence_Fast_ITEMS(s);
    for (size_t j = 0; j < avg.size(); ++j) {
        PyObject* const* row = items + j * period;
        const double a = avg[j];
        for (size_t k = 0; k < period; ++k) {
            PyObject* x = row[k];
            double v;
            if (PyFloat_CheckExact(x)) {
                v = PyFloat_AS_DOUBLE(x);
            } else if (PyLong_CheckExact(x)) {
                int overflow = 0;
                const long long iv = PyLong_AsLongLongAndOverflow(x, &overflow);
                if (overflow) {
                    return false;
                }
                v = static_cast<double>(iv);
            } else {
                return false;
            }
            sums[k] += v - a;
        }
    }
    return true;
}

object method_initial_seasonal_components(const kv::call_args& a) {
    PyObject* module = a.module;
    const handle series = a[1];
    const handle slen_obj = a[2];
    const num slen = num::of(slen_obj.get());
    object seasonals = kv::check(PyDict_New());
    array<num> averages;

    object int_fn = global(module, n_int);
    object old_div = global(module, n_old_div);
    object n = length_of(series).box();
    object ratio = kv::call(old_div.borrowed(), n, slen_obj);
    object n_seasons_obj = kv::call(int_fn.borrowed(), ratio);
    const num n_seasons = num::take(n_seasons_obj);

    {
        object range_fn = global(module, n_range);
        loop seasons(range_fn.borrowed(), n_seasons);
        num j;
        // `sum` and `float` are looked up for every season, except after a season in which no
        // Python code ran (built-in sum and float over exact numbers): nothing can have rebound
        // them since.
        // The built-in sum over exact numbers cannot keep or show the list it is given, so one
        // list is refilled for every season instead of slicing a new one.
        object sum_fn, float_fn, season_list;
        bool unchanged = false;
        while (seasons.next(j)) {
            if (!unchanged) {
                sum_fn = global(module, n_sum);
            }
            const num lo = mul(slen, j);
            const num hi = add(mul(slen, j), slen);
            object part;
            bool exact = false;
            if (sum_fn.get() == state(module).builtin_sum &&
                exact_range(series, lo, hi, season_list)) {
                part = season_list.copy();
                exact = true;
            } else {
                part = slice(series, lo, hi);
                exact = exact_numbers(part.borrowed());
            }
            const num season_sum = num::take(kv::call(sum_fn.borrowed(), part));
            part.reset();
            if (!unchanged) {
                float_fn = global(module, n_float);
            }
            averages.push_back(truediv(season_sum, to_float(float_fn.borrowed(), slen)));
            unchanged = exact && sum_fn.get() == state(module).builtin_sum &&
                        float_fn.get() == reinterpret_cast<PyObject*>(&PyFloat_Type) &&
                        slen.is_integer() && season_sum.k() != num::kind::other;
        }
    }

    // Only a range that yields odd indices needs the averages as a real list.
    object average_list;
    auto average_at = [&](const num& j) -> num {
        if (j.is_integer() && j.i() >= 0 && j.i() < static_cast<long long>(averages.size())) {
            return averages[static_cast<size_t>(j.i())];
        }
        if (!average_list) {
            average_list = kv::check(PyList_New(static_cast<Py_ssize_t>(averages.size())));
            for (size_t k = 0; k < averages.size(); ++k) {
                PyList_SET_ITEM(average_list.get(), static_cast<Py_ssize_t>(k),
                                averages[k].box().release());
            }
        }
        object key = j.box();
        return num::take(kv::check(PyObject_GetItem(average_list.get(), key.get())));
    };

    object range_fn = global(module, n_range);
    loop positions(range_fn.borrowed(), slen);
    array<double> sums;
    const bool have_sums = positions.counted() && n_seasons.is_integer() &&
                           position_sums(module, series, slen, n_seasons, averages, sums);
    num i;
    while (positions.next(i)) {
        num sum_of_vals_over_avg = num::real(0.0);
        object inner_range = global(module, n_range);
        if (have_sums && inner_range.get() == reinterpret_cast<PyObject*>(&PyRange_Type)) {
            sum_of_vals_over_avg = num::real(sums[static_cast<size_t>(i.i())]);
        } else {
            loop seasons(inner_range.borrowed(), n_seasons);
            num j;
            while (seasons.next(j)) {
                const num value = item(series, add(mul(slen, j), i));
                const num average = average_at(j);
                sum_of_vals_over_avg = iadd(sum_of_vals_over_avg, sub(value, average));
            }
        }
        object div = global(module, n_old_div);
        object acc = sum_of_vals_over_avg.box();
        const num component = num::take(kv::call(div.borrowed(), acc, n_seasons_obj));
        set_mapping_item(seasonals.borrowed(), i, component);
    }
    return seasonals;
}

[[noreturn]] void raise_unbound(const char* name) {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_Format(PyExc_UnboundLocalError,
                 "cannot access local variable '%s' where it is not associated with a value", name);
#else
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", name);
#endif
    kv::raise_pending();
}

// The smoothing factors as the unboxed loop uses them: x*(float) and (1 - x)*(float).
struct factor {
    double x = 0.0;
    double one_minus = 0.0;
};

bool unboxed_factor(const num& x, factor& f) {
    if (x.is_real()) {
        f.x = x.d();
        f.one_minus = 1.0 - x.d();
        return true;
    }
    long long r;
    if (x.is_integer() && !sub_overflows(1, x.i(), r)) {
        f.x = static_cast<double>(x.i());
        f.one_minus = static_cast<double>(r);
        return true;
    }
    return false;
}

// Keys whose comparison runs no Python code, so that dict lookups cannot call back.
bool builtin_keys(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyLong_CheckExact(key) && !PyFloat_CheckExact(key) && !PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

struct smoothing {
    PyObject* module;
    handle self, series, slen_obj;
    num slen, alpha, beta, gamma;
    object seasonals;
    // A counted loop fills a list of its final length. Its empty slots exist only while no
    // Python code runs (the unboxed loop); before any other step they hold None.
    object result;
    bool counted = false;
    long long total = 0;
    long long holes_from = 0;
    object first;
    num smooth, trend;
    bool started = false;

    // The unboxed loop's inputs, prepared once.
    bool factors_checked = false;
    bool factors_ok = false;
    factor fa, fb, fg;
    array<double> seas;

    void allocate() {
        result = kv::check(PyList_New(static_cast<Py_ssize_t>(total)));
        PySequence_Fast_ITEMS(result.get())[0] = first.release();
        holes_from = 1;
    }

    void fill_holes() {
        PyObject** items = PySequence_Fast_ITEMS(result.get());
        for (long long k = holes_from; k < total; ++k) {
            Py_INCREF(Py_None);
            items[k] = Py_None;
        }
        holes_from = total;
    }

    void emit(const num& i, object value) {
        if (counted) {
            PyObject** items = PySequence_Fast_ITEMS(result.get());
            PyObject* old = items[i.i()];
            items[i.i()] = value.release();
            Py_XDECREF(old);
        } else {
            kv::check_status(PyList_Append(result.get(), value.get()));
        }
    }

    // One pass of the loop body on boxed or unboxed operands, in the order Python evaluates it.
    void step(const num& i) {
        const num one = num::integer(1);
        const num n = length_of(series);
        if (compare(i, n, Py_GE)) {
            const num m = add(sub(i, length_of(series)), one);
            const num mt = mul(m, trend);
            const num level = add(smooth, mt);
            const num season = mapping_item(seasonals.borrowed(), mod(i, slen));
            emit(i, add(level, season).box());
            return;
        }
        const num val = item(series, i);
        const num last_smooth = smooth;
        {
            const num season = mapping_item(seasonals.borrowed(), mod(i, slen));
            const num left = mul(alpha, sub(val, season));
            const num one_minus = sub(one, alpha);
            const num carried = add(smooth, trend);
            const num right = mul(one_minus, carried);
            smooth = add(left, right);
        }
        {
            const num left = mul(beta, sub(smooth, last_smooth));
            const num one_minus = sub(one, beta);
            const num right = mul(one_minus, trend);
            trend = add(left, right);
        }
        {
            const num left = mul(gamma, sub(val, smooth));
            const num one_minus = sub(one, gamma);
            const num season = mapping_item(seasonals.borrowed(), mod(i, slen));
            const num right = mul(one_minus, season);
            const num updated = add(left, right);
            set_mapping_item(seasonals.borrowed(), mod(i, slen), updated);
        }
        const num level = add(smooth, trend);
        const num season = mapping_item(seasonals.borrowed(), mod(i, slen));
        emit(i, add(level, season).box());
    }

    // Runs iterations [from, stop) on doubles while every operand is an exact float or int;
    // returns the first iteration it did not run. Nothing here calls into Python, so the list,
    // the dict and the operands stay as they were read.
    long long run_unboxed(long long from, long long stop) {
        if (!counted || !is_list_or_tuple(series.get()) || !slen.is_integer() ||
            slen.i() < 1 || slen.i() > stop || !PyDict_CheckExact(seasonals.get()) ||
            !trend.is_real() || !(smooth.is_real() || smooth.is_integer())) {
            return from;
        }
        if (!factors_checked) {
            factors_checked = true;
            factors_ok =
                unboxed_factor(alpha, fa) && unboxed_factor(beta, fb) && unboxed_factor(gamma, fg);
        }
        if (!factors_ok || !builtin_keys(seasonals.get())) {
            return from;
        }
        const long long period = slen.i();
        const long long span = stop - from < period ? stop - from : period;
        seas.resize(static_cast<size_t>(period));
        for (long long t = 0; t < span; ++t) {
            const long long k = (from + t) % period;
            object key = kv::check(PyLong_FromLongLong(k));
            PyObject* v = PyDict_GetItemWithError(seasonals.get(), key.get());
            if (v == nullptr) {
                if (PyErr_Occurred()) {
                    kv::raise_pending();
                }
                return from;  // the boxed step raises the KeyError
            }
            if (!PyFloat_CheckExact(v)) {
                return from;
            }
            seas[static_cast<size_t>(k)] = PyFloat_AS_DOUBLE(v);
        }

        PyObject* const s = series.get();
        const long long n = PySequence_Fast_GET_SIZE(s);
        PyObject* const* in = PySequence_Fast_ITEMS(s);
        PyObject** out = PySequence_Fast_ITEMS(result.get());
        double* const comp = seas.data();
        const factor a = fa, b = fb, g = fg;
        double sm = smooth.is_real() ? smooth.d() : static_cast<double>(smooth.i());
        double tr = trend.d();
        bool failed = false;
        long long i = from;
        for (; i < stop; ++i) {
            const long long k = i % period;
            double value;
            if (i >= n) {
                value = (sm + static_cast<double>(i - n + 1) * tr) + comp[k];
            } else {
                PyObject* x = in[i];
                double v;
                if (PyFloat_CheckExact(x)) {
                    v = PyFloat_AS_DOUBLE(x);
                } else if (PyLong_CheckExact(x)) {
                    int overflow = 0;
                    const long long iv = PyLong_AsLongLongAndOverflow(x, &overflow);
                    if (overflow) {
                        break;
                    }
                    v = static_cast<double>(iv);
                } else {
                    break;
                }
                const double season = comp[k];
                const double last = sm;
                sm = a.x * (v - season) + a.one_minus * (sm + tr);
                tr = b.x * (sm - last) + b.one_minus * tr;
                comp[k] = g.x * (v - sm) + g.one_minus * season;
                value = (sm + tr) + comp[k];
            }
            PyObject* boxed = PyFloat_FromDouble(value);
            if (boxed == nullptr) {
                failed = true;
                break;
            }
            PyObject* old = out[i];
            out[i] = boxed;
            Py_XDECREF(old);
        }
        if (holes_from < i) {
            holes_from = i;
        }

        // Observations ran over [from, min(i, n)): store their final components in the dict.
        const long long observed_end = i < n ? i : n;
        if (observed_end > from) {
            kv::saved_error pending;
            const long long count = observed_end - from < period ? observed_end - from : period;
            for (long long t = 0; t < count; ++t) {
                const long long k = (from + t) % period;
                object key = kv::check(PyLong_FromLongLong(k));
                object value = kv::check(PyFloat_FromDouble(comp[k]));
                kv::check_status(PyDict_SetItem(seasonals.get(), key.get(), value.get()));
            }
            smooth = num::real(sm);
            trend = num::real(tr);
            if (failed) {
                pending.restore();
            }
        }
        if (failed) {
            kv::raise_pending();
        }
        return i;
    }

    object run(handle alpha_obj, handle beta_obj, handle gamma_obj, handle n_preds_obj) {
        alpha = num::of(alpha_obj.get());
        beta = num::of(beta_obj.get());
        gamma = num::of(gamma_obj.get());
        slen = num::of(slen_obj.get());
        const State& st = state(module);

        seasonals = kv::call_method(self, st.names[n_initial_seasonal_components], series, slen_obj);
        object range_fn = global(module, n_range);
        const num bound = add(length_of(series), num::of(n_preds_obj.get()));
        loop steps(range_fn.borrowed(), bound);
        counted = steps.counted();
        if (counted) {
            total = steps.stop() > 0 ? steps.stop() : 0;
        } else {
            result = kv::check(PyList_New(0));
        }

        const num zero = num::integer(0);
        long long next_attempt = 1;
        num i;
        while (steps.next(i)) {
            if (compare(i, zero, Py_EQ)) {
                smooth = item(series, zero);
                trend = num::take(kv::call_method(self, st.names[n_initial_trend], series, slen_obj));
                started = true;
                object value = item_object(series, zero);
                if (counted) {
                    first = std::move(value);  // a counted loop sees 0 first and only once
                } else {
                    emit(i, std::move(value));
                }
                continue;
            }
            if (!started) {
                raise_unbound("smooth");
            }
            if (counted && !result) {
                allocate();
            }
            if (counted && i.i() >= next_attempt) {
                const long long reached = run_unboxed(i.i(), total);
                if (reached == total) {
                    break;
                }
                // Retry soon after a long run; after a short one, wait long enough that the
                // entry checks stay a small share of the work.
                long long backoff = slen.is_integer() && slen.i() > 1 ? slen.i() : 1;
                if (PyDict_CheckExact(seasonals.get()) &&
                    PyDict_GET_SIZE(seasonals.get()) > backoff) {
                    backoff = PyDict_GET_SIZE(seasonals.get());
                }
                next_attempt = reached - i.i() >= backoff ? reached + 1 : reached + backoff;
                if (reached > i.i()) {
                    steps.resume_at(reached + 1);
                    i = num::integer(reached);
                }
            }
            if (counted && holes_from < total) {
                fill_holes();
            }
            step(i);
        }
        if (counted && !result) {
            result = kv::check(PyList_New(0));
            if (first) {
                kv::check_status(PyList_Append(result.get(), first.get()));
            }
        }
        return std::move(result);
    }
};

object method_triple_exponential_smoothing(const kv::call_args& a) {
    smoothing s;
    s.module = a.module;
    s.self = a[0];
    s.series = a[1];
    s.slen_obj = a[2];
    return s.run(a[3], a[4], a[5], a[6]);
}

const kv::param p_self[] = {{"self", false}};
const kv::param p_series_slen[] = {{"self", false}, {"series", false}, {"slen", false}};
const kv::param p_smoothing[] = {{"self", false},  {"series", false}, {"slen", false},
                                 {"alpha", false}, {"beta", false},   {"gamma", false},
                                 {"n_preds", false}};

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

int exec_module(PyObject* module) noexcept {
    return kv::guarded_status([&] {
        State& st = state(module);
        st.names.init(name_texts);
        st.banner = kv::text("TIME SERIES INITIALIZATION DONE").release();
        st.function_type = kv::make_function_type(module).release();
        object builtins = kv::check(PyImport_ImportModule("builtins"));
        st.builtin_sum = kv::getattr(builtins.borrowed(), "sum").release();

        kv::add(module, "range", kv::import_with_fallback(module, home, "builtins", "range"));
        kv::add(module, "object", kv::import_with_fallback(module, home, "builtins", "object"));
        object old_div = kv::import_with_fallback(module, home, "past.utils", "old_div");
        st.imported_old_div = old_div.copy().release();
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
    });
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    State* st = kv::state_if_any<State>(module);
    if (st == nullptr) {
        return 0;
    }
    Py_VISIT(st->function_type);
    Py_VISIT(st->banner);
    Py_VISIT(st->imported_old_div);
    Py_VISIT(st->builtin_sum);
    return st->names.traverse(visit, arg);
}

int clear_module(PyObject* module) {
    State* st = kv::state_if_any<State>(module);
    if (st == nullptr) {
        return 0;
    }
    Py_CLEAR(st->function_type);
    Py_CLEAR(st->banner);
    Py_CLEAR(st->imported_old_div);
    Py_CLEAR(st->builtin_sum);
    st->names.clear();
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_multiple_interpreters
    // Every object lives in the module's own state: any interpreter, with its own GIL or not.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "seasonix", nullptr, sizeof(State), nullptr,
    slots,                 traverse_module, clear_module, free_module,
};

}  // namespace

PyMODINIT_FUNC PyInit_seasonix() { return PyModuleDef_Init(&def); }
