// Kestrove.bi.algorithms.seasonix: additive Holt-Winters smoothing in the class TimeSeriesAnalysis.
#include <kestrove/support.hpp>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <tuple>
#include <vector>

namespace {

using kv::handle;
using kv::object;

enum name_id : size_t {
    n_initial_seasonal_components,
    n_initial_trend,
    n_range,
    n_sum,
    n_float,
    n_int,
    n_len,
    n_old_div,
    n_print,
    name_count,
};

constexpr const char* name_texts[name_count] = {
    "initial_seasonal_components", "initial_trend", "range", "sum", "float", "int", "len",
    "old_div", "print",
};

// ---------------------------------------------------------------------------------------------
// The module's state and names.

struct State {
    PyObject* function_type = nullptr;
    PyObject* banner = nullptr;
    PyObject* builtin_sum = nullptr;  // the built-ins as imported, to recognise them later
    PyObject* builtin_len = nullptr;
    kv::interned<name_count> names;
    auto refs() noexcept { return std::tie(function_type, banner, builtin_sum, builtin_len, names); }
};

State& state(PyObject* module) noexcept { return kv::state_of<State>(module); }
PyObject* interned(PyObject* module, name_id id) noexcept { return state(module).names[id]; }
PyObject* banner(PyObject* module) noexcept { return state(module).banner; }

PyObject* builtin(PyObject* module, name_id id) noexcept {
    return id == n_sum ? state(module).builtin_sum : state(module).builtin_len;
}

// A module-level name at the moment of use, as Python resolves a global: module dict, built-ins.
object lookup(PyObject* module, name_id id) { return kv::global(module, interned(module, id)); }

// Whether every key of an exact dict passes `ok`.
template <class Pred>
bool all_keys(PyObject* dict, Pred ok) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!ok(key)) {
            return false;
        }
    }
    return true;
}

bool is_text(PyObject* key) noexcept { return PyUnicode_CheckExact(key); }

// Keys whose hashing and comparison run no Python code, so that dict lookups cannot call back.
bool is_builtin_key(PyObject* key) noexcept {
    return PyLong_CheckExact(key) || PyFloat_CheckExact(key) || PyUnicode_CheckExact(key);
}

// Whether lookup() can run Python code: only a key that is not an exact str can (its __eq__).
// The built-ins are those lookup() falls back on; a mapping that is not a dict runs code.
bool lookups_run_no_code(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    if (!all_keys(globals, is_text)) {
        return false;
    }
    PyObject* builtins = kv::builtins_of(globals);
    return builtins != nullptr && PyDict_CheckExact(builtins) && all_keys(builtins, is_text);
}

// Working arrays come from the interpreter's allocator, so that tracemalloc sees them too.
template <class T>
struct py_allocator {
    using value_type = T;
    py_allocator() noexcept = default;
    template <class U>
    py_allocator(const py_allocator<U>&) noexcept {}
    T* allocate(size_t n) {
        void* p = n <= static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(T) ? PyMem_Malloc(n * sizeof(T))
                                                                       : nullptr;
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

// Each method is a Python frame: a method whose operands call back into it recurses as deeply
// as Python allows, and no deeper.
class frame_guard {
public:
    frame_guard() {
        if (Py_EnterRecursiveCall("")) {
            kv::raise_pending();
        }
    }
    ~frame_guard() { Py_LeaveRecursiveCall(); }
    frame_guard(const frame_guard&) = delete;
    frame_guard& operator=(const frame_guard&) = delete;
};

// Loops let signal handlers run every so many steps, as Python does between its bytecodes.
constexpr unsigned steps_between_signal_checks = 1024;
constexpr long long unboxed_chunk = 1 << 15;

// ---------------------------------------------------------------------------------------------
// Integer steps on 64 bits, checked; on overflow the caller falls back to Python ints.

enum class op { add, sub, mul, div };

// Portable C++, so that every compiler runs the code the tests run.
template <op O>
bool fits(long long a, long long b, long long& r) noexcept {
    if constexpr (O == op::mul) {
        if (a != 0 && b != 0 &&
            (a > 0 ? (b > 0 ? a > LLONG_MAX / b : b < LLONG_MIN / a)
                   : (b > 0 ? a < LLONG_MIN / b : b < LLONG_MAX / a))) {
            return false;
        }
        r = a * b;
        return true;
    } else {
        // Wrapping arithmetic in unsigned, then the sign rule for overflow.
        const unsigned long long ua = static_cast<unsigned long long>(a);
        const unsigned long long ub = static_cast<unsigned long long>(b);
        r = static_cast<long long>(O == op::add ? ua + ub : ua - ub);
        const bool same_signs = (a < 0) == (O == op::add ? b < 0 : b >= 0);
        return !same_signs || (r < 0) == (a < 0);
    }
}

// ---------------------------------------------------------------------------------------------
// An operand: an exact int that fits 64 bits or an exact float held unboxed, or any other object.
// Unboxed pairs compute what CPython's int and float do (an int meeting a float is converted with
// correct rounding, as a C conversion also rounds); everything else goes through PyNumber_*.
// An operand read from Python keeps its object, so that Python code receives the same object.

enum class kind : unsigned char { integer, real, other };

// An exact float, or an exact int that fits 64 bits, read without calling into Python.
inline kind decode(PyObject* x, long long& i, double& d) noexcept {
    if (PyFloat_CheckExact(x)) {
        d = PyFloat_AS_DOUBLE(x);
        return kind::real;
    }
    if (PyLong_CheckExact(x)) {
        int overflow = 0;
        i = PyLong_AsLongLongAndOverflow(x, &overflow);
        return overflow ? kind::other : kind::integer;
    }
    return kind::other;
}

// The same, as the double Python converts it to.
inline bool exact_double(PyObject* x, double& v) noexcept {
    long long i = 0;
    const kind k = decode(x, i, v);
    if (k == kind::integer) {
        v = static_cast<double>(i);
    }
    return k != kind::other;
}

class num {
public:
    num() noexcept = default;
    num(const num& o) noexcept : k_(o.k_), i_(o.i_), d_(o.d_), o_(o.o_.copy()) {}
    num(num&&) noexcept = default;
    num& operator=(const num& o) noexcept { return *this = num(o); }
    num& operator=(num&&) noexcept = default;

    static num integer(long long v) noexcept { return num(kind::integer, v, 0.0); }
    static num real(double v) noexcept { return num(kind::real, 0, v); }
    // From a borrowed reference.
    static num of(PyObject* o) noexcept {
        num n;
        n.k_ = decode(o, n.i_, n.d_);
        n.o_ = object::borrow(o);
        return n;
    }
    static num take(const object& o) noexcept { return of(o.get()); }

    bool is_integer() const noexcept { return k_ == kind::integer; }
    bool is_real() const noexcept { return k_ == kind::real; }
    bool unboxed() const noexcept { return k_ != kind::other; }
    long long i() const noexcept { return i_; }
    double d() const noexcept { return d_; }
    double as_double() const noexcept { return is_real() ? d_ : static_cast<double>(i_); }

    object box() const {
        if (!o_) {
            o_ = k_ == kind::integer ? kv::check(PyLong_FromLongLong(i_))
                                     : kv::check(PyFloat_FromDouble(d_));
        }
        return o_.copy();
    }

private:
    num(kind k, long long i, double d) noexcept : k_(k), i_(i), d_(d) {}

    kind k_ = kind::other;
    long long i_ = 0;
    double d_ = 0.0;
    mutable object o_;
};

using number_op = PyObject* (*)(PyObject*, PyObject*);

num boxed(number_op f, const num& a, const num& b) {
    object x = a.box();
    object y = b.box();
    return num::take(kv::check(f(x.get(), y.get())));
}

// a + b, a - b, a * b, a / b. Int by int true division and division by zero take Python's route.
template <op O>
num arith(const num& a, const num& b) {
    if (a.is_integer() && b.is_integer()) {
        long long r;
        if constexpr (O != op::div) {
            if (fits<O>(a.i(), b.i(), r)) {
                return num::integer(r);
            }
        }
    } else if (a.unboxed() && b.unboxed()) {
        const double x = a.as_double();
        const double y = b.as_double();
        if constexpr (O == op::add) {
            return num::real(x + y);
        } else if constexpr (O == op::sub) {
            return num::real(x - y);
        } else if constexpr (O == op::mul) {
            return num::real(x * y);
        } else if (y != 0.0) {
            return num::real(x / y);
        }
    }
    constexpr number_op f = O == op::add   ? PyNumber_Add
                            : O == op::sub ? PyNumber_Subtract
                            : O == op::mul ? PyNumber_Multiply
                                           : PyNumber_TrueDivide;
    return boxed(f, a, b);
}

num add(const num& a, const num& b) { return arith<op::add>(a, b); }
num sub(const num& a, const num& b) { return arith<op::sub>(a, b); }
num mul(const num& a, const num& b) { return arith<op::mul>(a, b); }
num truediv(const num& a, const num& b) { return arith<op::div>(a, b); }

// `a += b`: int and float have no in-place slot, so for them this is `a + b`.
num iadd(const num& a, const num& b) {
    return a.unboxed() ? add(a, b) : boxed(PyNumber_InPlaceAdd, a, b);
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
    return boxed(PyNumber_Remainder, a, b);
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
num to_float(const object& float_fn, const num& x) {
    if (float_fn.get() == reinterpret_cast<PyObject*>(&PyFloat_Type) && x.unboxed()) {
        return x.is_real() ? x : num::real(x.as_double());
    }
    object arg = x.box();
    return num::take(kv::call(float_fn.borrowed(), arg));
}

// len(series) through the module's `len`.
num length(PyObject* module, handle series) {
    object len_fn = lookup(module, n_len);
    if (len_fn.get() == builtin(module, n_len)) {
        const Py_ssize_t n = PyObject_Size(series.get());
        if (n < 0) {
            kv::raise_pending();
        }
        return num::integer(n);
    }
    return num::take(kv::call(len_fn.borrowed(), series));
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

// ---------------------------------------------------------------------------------------------
// Item access. Python code (an element's arithmetic, a finalizer, a signal handler, another
// thread) may resize or refill the series between any two reads, so a list's or tuple's items
// are read afresh at each use and no pointer into them is kept across a call that can allocate.

bool is_list_or_tuple(PyObject* s) noexcept { return PyList_CheckExact(s) || PyTuple_CheckExact(s); }

num item(handle container, const num& key) {
    PyObject* s = container.get();
    if (key.is_integer() && key.i() >= 0 && is_list_or_tuple(s) &&
        key.i() < PySequence_Fast_GET_SIZE(s)) {
        return num::of(PySequence_Fast_GET_ITEM(s, static_cast<Py_ssize_t>(key.i())));
    }
    object k = key.box();
    return num::take(kv::check(PyObject_GetItem(s, k.get())));
}

void set_item(handle container, const num& key, const num& value) {
    object k = key.box();
    object v = value.box();
    kv::check_status(PyObject_SetItem(container.get(), k.get(), v.get()));
}

// series[lo:hi]; Python clamps the bounds to the length, which is what keeps them in Py_ssize_t.
object slice(handle series, const num& lo, const num& hi) {
    PyObject* s = series.get();
    if (lo.is_integer() && hi.is_integer() && lo.i() >= 0 && hi.i() >= 0 && is_list_or_tuple(s)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(s);
        const Py_ssize_t a = lo.i() < n ? static_cast<Py_ssize_t>(lo.i()) : n;
        const Py_ssize_t b = hi.i() < n ? static_cast<Py_ssize_t>(hi.i()) : n;
        return kv::check(PyList_CheckExact(s) ? PyList_GetSlice(s, a, b) : PyTuple_GetSlice(s, a, b));
    }
    object start = lo.box();
    object stop = hi.box();
    object bounds = kv::check(PySlice_New(start.get(), stop.get(), nullptr));
    return kv::check(PyObject_GetItem(s, bounds.get()));
}

// The built-in sum over series[lo:hi] when those items are all exact floats, computed as the
// built-in computes it (0 + x0, then each item in turn; from 3.12 on with Neumaier's compensation),
// without the iterator and the calls.
bool float_sum(handle series, const num& lo, const num& hi, num& out) noexcept {
    PyObject* s = series.get();
    if (!lo.is_integer() || !hi.is_integer() || lo.i() < 0 || hi.i() <= lo.i() ||
        !is_list_or_tuple(s) || hi.i() > PySequence_Fast_GET_SIZE(s)) {
        return false;
    }
    PyObject* const* items = PySequence_Fast_ITEMS(s);
    for (Py_ssize_t k = static_cast<Py_ssize_t>(lo.i()); k < hi.i(); ++k) {
        if (!PyFloat_CheckExact(items[k])) {
            return false;
        }
    }
    constexpr bool compensated = PY_VERSION_HEX >= 0x030C0000;
    double total = 0.0 + PyFloat_AS_DOUBLE(items[lo.i()]);
    double c = 0.0;
    for (Py_ssize_t k = static_cast<Py_ssize_t>(lo.i()) + 1; k < hi.i(); ++k) {
        const double x = PyFloat_AS_DOUBLE(items[k]);
        const double t = total + x;
        if (compensated) {
            c += std::fabs(total) >= std::fabs(x) ? (total - t) + x : (x - t) + total;
        }
        total = t;
    }
    if (compensated && c != 0.0 && std::isfinite(c)) {
        total += c;
    }
    out = num::real(total);
    return true;
}

// `for i in range(bound)`: counted in C when `range` is the built-in and the bound an exact int,
// otherwise over whatever the module's `range` returns.
class loop {
public:
    loop(const object& range_fn, const num& bound) {
        const bool builtin_range = range_fn.get() == reinterpret_cast<PyObject*>(&PyRange_Type);
        if (builtin_range && bound.is_integer()) {
            counted_ = true;
            stop_ = bound.i();
            return;
        }
        object arg = bound.box();
        if (builtin_range && PyLong_CheckExact(arg.get())) {
            // Beyond 64 bits: a loop that no run can finish, or none at all.
            counted_ = true;
            stop_ = PyObject_RichCompareBool(arg.get(), Py_False, Py_GT) ? LLONG_MAX : 0;
            return;
        }
        object values = kv::call(range_fn.borrowed(), arg);
        iter_ = kv::check(PyObject_GetIter(values.get()));
    }

    bool next(num& i) {
        if (--countdown_ == 0) {
            countdown_ = steps_between_signal_checks;
            kv::check_status(PyErr_CheckSignals());
        }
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
    unsigned countdown_ = steps_between_signal_checks;
    object iter_;
};

// ---------------------------------------------------------------------------------------------
// The methods.

object method_init(const kv::call_args& a) {
    const frame_guard guard;
    object print = lookup(a.module, n_print);
    kv::call(print.borrowed(), handle(banner(a.module)));
    return object::none();
}

object method_initial_trend(const kv::call_args& a) {
    const frame_guard guard;
    PyObject* module = a.module;
    const handle series = a[1];
    const num slen = num::of(a[2].get());
    num total = num::real(0.0);

    const num n = length(module, series);
    const bool long_form = compare(n, mul(slen, num::integer(2)), Py_GE);
    // The long form runs over range(slen) and divides each step; the short one does neither.
    const num bound = long_form ? slen : sub(length(module, series), slen);
    loop each(lookup(module, n_range), bound);
    for (num i; each.next(i);) {
        object float_fn = lookup(module, n_float);
        const num later = item(series, add(i, slen));
        const num earlier = item(series, i);
        const num step = to_float(float_fn, sub(later, earlier));
        total = iadd(total, long_form ? truediv(step, slen) : step);
    }
    object old_div = lookup(module, n_old_div);
    object sum = total.box();
    object divisor = bound.box();
    return kv::call(old_div.borrowed(), sum, divisor);
}

// Every position's sum of (value - season average) over the seasons, taken in one pass in memory
// order, each added up in the loop's own order, when every value is an exact float or int and
// every average a float. Python code runs between two positions (old_div), so a sum counts only
// while the series still holds the very items it was taken from; they are held until then, so
// that no new item can take the address of one that was replaced.
class position_sums {
public:
    position_sums(handle series, const num& slen, const num& n_seasons, const array<num>& averages) {
        PyObject* s = series.get();
        if (!slen.is_integer() || !n_seasons.is_integer() || slen.i() < 1 || n_seasons.i() < 1 ||
            static_cast<unsigned long long>(n_seasons.i()) > averages.size() ||
            !fits<op::mul>(slen.i(), n_seasons.i(), covered_) || !is_list_or_tuple(s) ||
            covered_ > PySequence_Fast_GET_SIZE(s)) {
            return;
        }
        period_ = slen.i();
        for (long long j = 0; j < n_seasons.i(); ++j) {
            if (!averages[static_cast<size_t>(j)].is_real()) {
                return;
            }
        }
        held_.resize(static_cast<size_t>(covered_));
        sums_.assign(static_cast<size_t>(period_), 0.0);
        for (long long j = 0; j < n_seasons.i(); ++j) {
            if (j % (unboxed_chunk / period_ + 1) == 0) {
                // A signal handler may change the series: read it afresh after.
                kv::check_status(PyErr_CheckSignals());
                if (covered_ > PySequence_Fast_GET_SIZE(s)) {
                    return;
                }
            }
            PyObject* const* row = PySequence_Fast_ITEMS(s) + j * period_;
            const double average = averages[static_cast<size_t>(j)].d();
            for (long long k = 0; k < period_; ++k) {
                double v;
                if (!exact_double(row[k], v)) {
                    return;
                }
                Py_INCREF(row[k]);
                held_[static_cast<size_t>(taken_++)] = row[k];
                sums_[static_cast<size_t>(k)] += v - average;
            }
        }
    }
    ~position_sums() {
        for (long long k = 0; k < taken_; ++k) {
            Py_DECREF(held_[static_cast<size_t>(k)]);  // exact numbers: releasing them runs no code
        }
    }
    position_sums(const position_sums&) = delete;
    position_sums& operator=(const position_sums&) = delete;

    // Position i's sum, if the series still holds what it was taken from.
    bool get(handle series, const num& i, num& acc) const {
        PyObject* s = series.get();
        if (taken_ == 0 || taken_ != covered_ || !i.is_integer() || i.i() < 0 || i.i() >= period_ ||
            covered_ > PySequence_Fast_GET_SIZE(s)) {
            return false;
        }
        PyObject* const* items = PySequence_Fast_ITEMS(s);
        for (long long k = i.i(); k < covered_; k += period_) {
            if (items[k] != held_[static_cast<size_t>(k)]) {
                return false;
            }
        }
        acc = num::real(sums_[static_cast<size_t>(i.i())]);
        return true;
    }

private:
    long long covered_ = 0;
    long long period_ = 0;
    long long taken_ = 0;
    array<PyObject*> held_;
    array<double> sums_;
};

object method_initial_seasonal_components(const kv::call_args& a) {
    const frame_guard guard;
    PyObject* module = a.module;
    const handle series = a[1];
    const num slen = num::of(a[2].get());
    object seasonals = kv::check(PyDict_New());
    array<num> averages;

    object int_fn = lookup(module, n_int);
    object old_div = lookup(module, n_old_div);
    object n = length(module, series).box();
    object ratio = kv::call(old_div.borrowed(), n, a[2]);
    const num n_seasons = num::take(kv::call(int_fn.borrowed(), ratio));

    {
        loop seasons(lookup(module, n_range), n_seasons);
        for (num j; seasons.next(j);) {
            object sum_fn = lookup(module, n_sum);
            const num lo = mul(slen, j);
            const num hi = add(mul(slen, j), slen);
            num season_sum;
            if (sum_fn.get() != builtin(module, n_sum) || !float_sum(series, lo, hi, season_sum)) {
                object part = slice(series, lo, hi);
                season_sum = num::take(kv::call(sum_fn.borrowed(), part));
            }
            object float_fn = lookup(module, n_float);
            averages.push_back(truediv(season_sum, to_float(float_fn, slen)));
        }
    }

    // Only a range that yields other indices needs the averages as a real list.
    object average_list;
    auto average_at = [&](const num& j) -> num {
        if (j.is_integer() && j.i() >= 0 && static_cast<unsigned long long>(j.i()) < averages.size()) {
            return averages[static_cast<size_t>(j.i())];
        }
        if (!average_list) {
            average_list = kv::check(PyList_New(static_cast<Py_ssize_t>(averages.size())));
            for (size_t k = 0; k < averages.size(); ++k) {
                PyList_SET_ITEM(average_list.get(), static_cast<Py_ssize_t>(k),
                                averages[k].box().release());
            }
        }
        return item(average_list.borrowed(), j);
    };

    loop positions(lookup(module, n_range), slen);
    std::unique_ptr<position_sums> sums;
    for (num i; positions.next(i);) {
        num acc = num::real(0.0);
        object inner = lookup(module, n_range);
        const bool counted = inner.get() == reinterpret_cast<PyObject*>(&PyRange_Type);
        if (counted && !sums) {
            sums.reset(new position_sums(series, slen, n_seasons, averages));
        }
        if (!counted || !sums->get(series, i, acc)) {
            loop each(inner, n_seasons);
            for (num j; each.next(j);) {
                const num value = item(series, add(mul(slen, j), i));
                acc = iadd(acc, sub(value, average_at(j)));
            }
        }
        object div = lookup(module, n_old_div);
        object acc_obj = acc.box();
        object n_seasons_obj = n_seasons.box();
        set_item(seasonals.borrowed(), i, num::take(kv::call(div.borrowed(), acc_obj, n_seasons_obj)));
    }
    return seasonals;
}

// The smoothing factors as the unboxed loop uses them: x*(float) and (1 - x)*(float).
struct factor {
    double x = 0.0;
    double one_minus = 0.0;
};

bool unboxed_factor(const num& x, factor& f) noexcept {
    long long r;
    if (x.is_real() || (x.is_integer() && fits<op::sub>(1, x.i(), r))) {
        f.x = x.as_double();
        f.one_minus = x.is_real() ? 1.0 - x.d() : static_cast<double>(r);
        return true;
    }
    return false;
}

struct smoothing {
    PyObject* module;
    handle self, series, slen_obj;
    num slen, alpha, beta, gamma;
    object result, seasonals;
    num smooth, trend;
    bool assigned = false;  // smooth and trend hold values

    factor fa, fb, fg;
    array<double> comp;
    object chunk;  // the unboxed loop's outputs, untracked and reused

    void append(const num& value) {
        object v = value.box();
        kv::check_status(PyList_Append(result.get(), v.get()));
    }

    num season(const num& i) { return item(seasonals.borrowed(), mod(i, slen)); }

    // x * left + (1 - x) * right(), where Python computes right() after 1 - x.
    template <class Right>
    static num blend(const num& x, const num& left, Right right) {
        const num scaled = mul(x, left);
        const num rest = sub(num::integer(1), x);
        return add(scaled, mul(rest, right()));
    }

    // One pass of the loop body on boxed or unboxed operands, in the order Python evaluates it.
    void step(const num& i) {
        if (compare(i, length(module, series), Py_GE)) {
            const num m = add(sub(i, length(module, series)), num::integer(1));
            if (!assigned) {
                raise_unbound("smooth");
            }
            const num level = add(smooth, mul(m, trend));
            append(add(level, season(i)));
            return;
        }
        const num val = item(series, i);
        if (!assigned) {
            raise_unbound("smooth");
        }
        const num last_smooth = smooth;
        smooth = blend(alpha, sub(val, season(i)), [&] { return add(smooth, trend); });
        trend = blend(beta, sub(smooth, last_smooth), [&] { return trend; });
        const num updated = blend(gamma, sub(val, smooth), [&] { return season(i); });
        set_item(seasonals.borrowed(), mod(i, slen), updated);
        const num level = add(smooth, trend);
        append(add(level, season(i)));
    }

    // seasonals[key] borrowed, or null when missing; the keys are built-in, so this runs no code.
    PyObject* component(long long key) const {
        object k = kv::check(PyLong_FromLongLong(key));
        PyObject* v = PyDict_GetItemWithError(seasonals.get(), k.get());
        if (v == nullptr && PyErr_Occurred()) {
            kv::raise_pending();
        }
        return v;
    }

    // Whether iterations from `from` on can run on doubles: nothing they read or look up can call
    // into Python (exact list or tuple, exact dict with built-in keys, names that resolve without
    // code to the built-in len, unboxed factors and start values).
    bool unboxed_ready(long long from, long long stop) {
        return from < stop && is_list_or_tuple(series.get()) && slen.is_integer() &&
               slen.i() >= 1 && PyDict_CheckExact(seasonals.get()) && trend.is_real() &&
               smooth.unboxed() && unboxed_factor(alpha, fa) && unboxed_factor(beta, fb) &&
               unboxed_factor(gamma, fg) && all_keys(seasonals.get(), is_builtin_key) &&
               lookups_run_no_code(module) && lookup(module, n_len).get() == builtin(module, n_len);
    }

    // Runs iterations [from, min(stop, from + chunk)) on doubles while every operand is an exact
    // float or int; returns the first iteration it did not run. No Python code runs in here, so the
    // list, the dict and the names stay as they were read; the state goes back into Python objects
    // before it returns, so that a signal handler or the next boxed step sees Python's state.
    long long run_unboxed(long long from, long long stop) {
        const long long count = stop - from < unboxed_chunk ? stop - from : unboxed_chunk;
        if (count > 0 &&
            (!chunk || Py_REFCNT(chunk.get()) != 1 || PyList_GET_SIZE(chunk.get()) != count)) {
            // First, as the allocation may run the collector, and a finalizer any code.
            chunk = kv::check(PyList_New(static_cast<Py_ssize_t>(count)));
            PyObject_GC_UnTrack(chunk.get());
        }
        if (!unboxed_ready(from, stop)) {
            return from;
        }
        PyObject* const s = series.get();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(s);
        if (from >= n) {
            // Forecasts only, which cannot fail but for memory: fail at once when it cannot last.
            const Py_ssize_t room = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*)) -
                                    PyList_GET_SIZE(result.get());
            const long long wanted = stop - from;
            bool fits_in_memory = wanted <= room;
            if (fits_in_memory && wanted > (1 << 22)) {
                void* probe = std::malloc(static_cast<size_t>(wanted) * sizeof(PyObject*));
                fits_in_memory = probe != nullptr;
                std::free(probe);
            }
            // Unless a seasonal component is missing: then Python's KeyError comes first.
            for (long long k = 0; !fits_in_memory && k < slen.i(); ++k) {
                PyObject* v = component(k);
                fits_in_memory = v == nullptr || !PyFloat_CheckExact(v);
            }
            if (!fits_in_memory) {
                PyErr_NoMemory();
                kv::raise_pending();
            }
        }
        const long long period = slen.i();
        const long long width = count < period ? count : period;
        // Component slot t holds the seasonal key (from + t) % period.
        comp.resize(static_cast<size_t>(width));
        for (long long t = 0; t < width; ++t) {
            PyObject* v = component((from + t) % period);
            if (v == nullptr || !PyFloat_CheckExact(v)) {
                return from;  // the boxed step reads it, and raises the KeyError
            }
            comp[static_cast<size_t>(t)] = PyFloat_AS_DOUBLE(v);
        }

        // From here to the end of the loop nothing allocates but floats, which run no code.
        PyObject* const* in = PySequence_Fast_ITEMS(s);
        double* const c = comp.data();
        double sm = smooth.as_double();
        double tr = trend.d();
        bool out_of_memory = false;
        long long t = 0;
        long long i = from;
        for (const long long end = from + count; i < end; ++i) {
            double value;
            if (i >= n) {
                value = (sm + static_cast<double>(i - n + 1) * tr) + c[t];
            } else {
                double v;
                if (!exact_double(in[i], v)) {
                    break;
                }
                const double season = c[t];
                const double last = sm;
                sm = fa.x * (v - season) + fa.one_minus * (sm + tr);
                tr = fb.x * (sm - last) + fb.one_minus * tr;
                c[t] = fg.x * (v - sm) + fg.one_minus * season;
                value = (sm + tr) + c[t];
            }
            PyObject* boxed_value = PyFloat_FromDouble(value);
            if (boxed_value == nullptr) {
                out_of_memory = true;
                break;
            }
            const Py_ssize_t slot = static_cast<Py_ssize_t>(i - from);
            PyObject* old = PyList_GET_ITEM(chunk.get(), slot);
            PyList_SET_ITEM(chunk.get(), slot, boxed_value);
            Py_XDECREF(old);  // an output of an earlier chunk, a float
            if (++t == width) {
                t = 0;
            }
        }
        if (out_of_memory) {
            PyErr_Clear();  // raised again once the state is stored
        }

        // Observations ran over [from, min(i, n)): their components go back into the dict.
        const long long observed = (i < n ? i : n) - from;
        if (observed > 0) {
            const long long updated = observed < width ? observed : width;
            for (long long k = 0; k < updated; ++k) {
                object key = kv::check(PyLong_FromLongLong((from + k) % period));
                object value = kv::check(PyFloat_FromDouble(c[k]));
                kv::check_status(PyDict_SetItem(seasonals.get(), key.get(), value.get()));
            }
            smooth = num::real(sm);
            trend = num::real(tr);
        }
        if (i > from) {
            const Py_ssize_t at = PyList_GET_SIZE(result.get());
            const Py_ssize_t ran = static_cast<Py_ssize_t>(i - from);
            if (ran < count) {
                // Dropping the unused tail allocates nothing the collector counts.
                kv::check_status(PyList_SetSlice(chunk.get(), ran, static_cast<Py_ssize_t>(count), nullptr));
            }
            kv::check_status(PyList_SetSlice(result.get(), at, at, chunk.get()));
        }
        if (out_of_memory) {
            PyErr_NoMemory();
            kv::raise_pending();
        }
        return i;
    }

    object run(handle alpha_obj, handle beta_obj, handle gamma_obj, handle n_preds_obj) {
        alpha = num::of(alpha_obj.get());
        beta = num::of(beta_obj.get());
        gamma = num::of(gamma_obj.get());
        slen = num::of(slen_obj.get());
        result = kv::check(PyList_New(0));
        seasonals = kv::call_method(self, interned(module, n_initial_seasonal_components), series,
                                    slen_obj);
        object range_fn = lookup(module, n_range);
        const num bound = add(length(module, series), num::of(n_preds_obj.get()));
        loop steps(range_fn, bound);

        const num zero = num::integer(0);
        long long next_attempt = 1;
        for (num i; steps.next(i);) {
            if (compare(i, zero, Py_EQ)) {
                smooth = item(series, zero);
                trend = num::take(kv::call_method(self, interned(module, n_initial_trend), series,
                                                  slen_obj));
                assigned = true;
                append(item(series, zero));
                continue;
            }
            if (steps.counted() && assigned && i.i() >= next_attempt) {
                const long long reached = run_unboxed(i.i(), steps.stop());
                if (reached > i.i()) {
                    kv::check_status(PyErr_CheckSignals());
                    steps.resume_at(reached);
                    next_attempt = reached;
                    continue;
                }
                // Retry after a season or so, so that the entry checks stay a small share.
                const long long wait = slen.is_integer() && slen.i() > 16 ? slen.i() : 16;
                next_attempt = i.i() + wait;
            }
            step(i);
        }
        return std::move(result);
    }
};

object method_triple_exponential_smoothing(const kv::call_args& a) {
    const frame_guard guard;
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

void exec_module(PyObject* module, State& st) {
    st.names.init(name_texts);
    st.banner = kv::text("TIME SERIES INITIALIZATION DONE").release();
    st.function_type = kv::make_function_type(module).release();
    object builtins = kv::check(PyImport_ImportModule("builtins"));
    st.builtin_sum = kv::getattr(builtins.borrowed(), "sum").release();
    st.builtin_len = kv::getattr(builtins.borrowed(), "len").release();

    kv::add(module, "range", kv::import_with_fallback(module, home, "builtins", "range"));
    kv::add(module, "object", kv::import_with_fallback(module, home, "builtins", "object"));
    kv::add(module, "old_div", kv::import_with_fallback(module, home, "past.utils", "old_div"));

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
