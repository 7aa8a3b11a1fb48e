// The arguments of the _fitting module's functions, checked and converted: real numbers, series
// (read in place from a buffer of doubles, or copied), season lengths; and lists of results.
#pragma once

#include <kestrove/support.hpp>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

// Keeps a function's frame apart from its caller's.
#if defined(_MSC_VER)
#define KESTROVE_NOINLINE __declspec(noinline)
#else
#define KESTROVE_NOINLINE __attribute__((noinline))
#endif

namespace kestrove_fitting {

// Long loops look for Ctrl-C this often.
constexpr Py_ssize_t signal_every = Py_ssize_t(1) << 16;

// The GIL let go for the lifetime of the object, on the thread that made it: the kernels run on
// buffers and vectors alone meanwhile, so other threads run Python (or other fits). A check
// for Ctrl-C takes the GIL back for the moment it needs it, and keeps it when it raises.
class released_gil {
public:
    released_gil() : state_(PyEval_SaveThread()), outer_(current()) { current() = this; }
    ~released_gil() {
        current() = outer_;
        if (state_ != nullptr) {
            PyEval_RestoreThread(state_);
        }
    }
    released_gil(const released_gil&) = delete;
    released_gil& operator=(const released_gil&) = delete;

    void check_signals() {
        PyEval_RestoreThread(state_);
        state_ = nullptr;
        kv::check_status(PyErr_CheckSignals());
        state_ = PyEval_SaveThread();
    }

    // The innermost on this thread, or null while it holds the GIL.
    static released_gil*& current() noexcept {
        static thread_local released_gil* innermost = nullptr;
        return innermost;
    }

private:
    PyThreadState* state_;
    released_gil* outer_;
};

inline void poll_signals() {
    if (released_gil* released = released_gil::current()) {
        released->check_signals();
    } else {
        kv::check_status(PyErr_CheckSignals());
    }
}

inline void check_signals(Py_ssize_t t) {
    if ((t & (signal_every - 1)) == 0 && t != 0) {
        poll_signals();
    }
}

[[noreturn]] inline void raise_not_real(const char* what, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "%s must be a real number, not %.200s", what,
                 Py_TYPE(value)->tp_name);
    kv::raise_pending();
}

// float(value) for anything but an exact float: its __float__ or __index__ may call back into
// this module, so the conversion counts against the recursion limit.
inline double converted(PyObject* value) {
    const kv::recursion_guard guard;
    return PyFloat_AsDouble(value);
}

// A real number argument, as float() takes it; any other failure (overflow) goes through.
inline double real(kv::handle value, const char* what) {
    if (PyFloat_CheckExact(value.get())) {
        return PyFloat_AS_DOUBLE(value.get());
    }
    const double v = converted(value.get());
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
    // A buffer that cannot be read as doubles is read as a sequence.
    doubles(kv::handle source, const char* what) {
        {
            const kv::recursion_guard guard;  // a buffer may be defined in Python
            view_.emplace(source.get());
        }
        if (view_->ok()) {
            base_ = view_->base();
            stride_ = view_->stride();
            size_ = view_->size();
            return;
        }
        if (!PySequence_Check(source.get()) || PyUnicode_Check(source.get())) {
            PyErr_Format(PyExc_TypeError,
                         "%s must be a sequence of real numbers or a buffer of doubles, not %.200s",
                         what, Py_TYPE(source.get())->tp_name);
            kv::raise_pending();
        }
        kv::object items = tuple_of(source.get());
        const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
        copy_.reset(new double[static_cast<size_t>(n)]);  // not zero-filled: every slot is set
        for (Py_ssize_t i = 0; i < n; ++i) {
            check_signals(i);
            PyObject* item = PyTuple_GET_ITEM(items.get(), i);
            if (PyFloat_CheckExact(item)) {
                copy_[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(item);
                continue;
            }
            const double v = converted(item);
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

    Py_ssize_t size() const noexcept { return size_; }
    // memcpy: a buffer's items need not be aligned.
    double operator[](Py_ssize_t i) const noexcept {
        double v;
        std::memcpy(&v, base_ + i * stride_, sizeof v);
        return v;
    }

private:
    // Iterating the sequence runs its __iter__ or __getitem__.
    static kv::object tuple_of(PyObject* source) {
        const kv::recursion_guard guard;
        return kv::check(PySequence_Tuple(source));
    }

    std::optional<kv::double_buffer> view_;
    std::unique_ptr<double[]> copy_;
    const char* base_ = nullptr;
    Py_ssize_t stride_ = 0;
    Py_ssize_t size_ = 0;
};

inline kv::object float_list(const std::vector<double>& values) {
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

inline std::vector<double> vector_of(kv::handle source, const char* what, Py_ssize_t size) {
    doubles given(source, what);
    if (given.size() != size) {
        PyErr_Format(PyExc_ValueError, "%s holds %zd values, not %zd", what, given.size(), size);
        kv::raise_pending();
    }
    std::vector<double> out(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        out[static_cast<size_t>(i)] = given[i];
    }
    return out;
}

// operator.index(value): runs the __index__ of anything but an int.
inline kv::object index_of(kv::handle value) {
    const kv::recursion_guard guard;
    return kv::check(PyNumber_Index(value.get()));
}

// A truth value argument: runs the __bool__ or __len__ of anything but a bool.
inline bool truth_of(kv::handle value) {
    const kv::recursion_guard guard;
    return kv::check_status(PyObject_IsTrue(value.get())) != 0;
}

// A season length argument: an index of at least 1.
inline Py_ssize_t season_length_of(kv::handle value) {
    kv::object index = index_of(value);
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

// The seasonal components argument: season_length real numbers.
inline std::vector<double> seasonals_of(kv::handle source, Py_ssize_t season_length) {
    doubles given(source, "seasonals");
    if (given.size() != season_length) {
        PyErr_Format(PyExc_ValueError, "seasonals holds %zd values, but season_length is %zd",
                     given.size(), season_length);
        kv::raise_pending();
    }
    std::vector<double> out(static_cast<size_t>(season_length));
    for (Py_ssize_t j = 0; j < season_length; ++j) {
        out[static_cast<size_t>(j)] = given[j];
    }
    return out;
}

// What a run gives: (one_step, smoothed, level, trend, seasonals).
inline kv::object run_result(const std::vector<double>& forecasts, const std::vector<double>& smoothed,
                             double level, double trend, const std::vector<double>& seasonals) {
    kv::object first = float_list(forecasts);
    kv::object second = float_list(smoothed);
    kv::object last_level = kv::check(PyFloat_FromDouble(level));
    kv::object last_trend = kv::check(PyFloat_FromDouble(trend));
    kv::object last_seasonals = float_list(seasonals);
    return kv::check(PyTuple_Pack(5, first.get(), second.get(), last_level.get(), last_trend.get(),
                                  last_seasonals.get()));
}

}  // namespace kestrove_fitting
