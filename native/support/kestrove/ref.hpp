// References (borrowed handle, owning object), the "Python error is set" exception and entry guards.
#pragma once

#include "compat.hpp"

#include <new>
#include <utility>

namespace kv {

// Thrown after a C-API call failed: the Python error is already set and stays set.
struct python_error {};

[[noreturn]] inline void raise_pending() { throw python_error{}; }

// Sets a Python exception and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw python_error{};
}

// A borrowed reference: never counts, never outlives its owner.
class handle {
public:
    constexpr handle() noexcept = default;
    constexpr explicit handle(PyObject* p) noexcept : p_(p) {}
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(handle other) const noexcept { return p_ == other.p_; }
    bool is_none() const noexcept { return p_ == Py_None; }

private:
    PyObject* p_ = nullptr;
};

// An owning reference: released when it goes out of scope.
class object {
public:
    object() noexcept = default;

    // Takes over a new reference.
    static object steal(PyObject* p) noexcept { return object(p); }
    // Adds a reference to a borrowed one.
    static object borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return object(p);
    }
    static object borrow(handle h) noexcept { return borrow(h.get()); }
    static object none() noexcept { return borrow(Py_None); }

    object(object&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    object& operator=(object&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    object(const object&) = delete;
    object& operator=(const object&) = delete;
    ~object() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    handle borrowed() const noexcept { return handle(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(handle other) const noexcept { return p_ == other.get(); }
    bool is_none() const noexcept { return p_ == Py_None; }

    // Hands the reference to the caller, leaving this empty.
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept { Py_CLEAR(p_); }
    object copy() const noexcept { return borrow(p_); }

private:
    explicit object(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A new reference from a C-API call; throws when the call failed.
inline object check(PyObject* p) {
    if (p == nullptr) {
        raise_pending();
    }
    return object::steal(p);
}

// A status code from a C-API call; throws on -1.
inline int check_status(int rc) {
    if (rc < 0) {
        raise_pending();
    }
    return rc;
}

// Takes the pending Python error out of the way so that cleanup code may call into Python.
// The error is dropped when this goes out of scope, unless restore() has set it again.
class error_dropped_unless_restored {
public:
    error_dropped_unless_restored() noexcept : e_(compat::fetch_error()) {}
    error_dropped_unless_restored(const error_dropped_unless_restored&) = delete;
    error_dropped_unless_restored& operator=(const error_dropped_unless_restored&) = delete;
    ~error_dropped_unless_restored() { compat::clear_error(e_); }

    handle value() const noexcept { return handle(compat::error_value(e_)); }
    bool matches(PyObject* type) const noexcept {
        PyObject* v = compat::error_value(e_);
        return v != nullptr && PyErr_GivenExceptionMatches(v, type);
    }
    // Sets the error again as the pending one.
    void restore() noexcept { compat::restore_error(e_); }
    // Drops the error for good.
    void discard() noexcept { compat::clear_error(e_); }
    // Makes this error the context of the error now pending, as `raise` inside `except` does.
    // The pending error may carry a chain of its own (an error dropped while it was raised):
    // as in Python, that chain leads to this error, which goes at its end.
    void chain_under_pending() noexcept {
        PyObject* context = compat::error_value(e_);
        if (context == nullptr || !PyErr_Occurred()) {
            return;
        }
        compat::pending_error now = compat::fetch_error();
        constexpr int most = 64;  // longer chains (or loops) are left as they are
        PyObject* chain[most];
        int n = 0;
        bool attach = true;
        for (PyObject* link = compat::error_value(now); link != nullptr;) {
            if (link == context || n == most) {
                attach = false;  // already on the chain, or too long to tell
                break;
            }
            chain[n++] = link;
            PyObject* next = PyException_GetContext(link);
            Py_XDECREF(next);  // the chain itself keeps it alive
            link = next;
        }
        // No loop: this error's own chain must not lead back into the pending one.
        PyObject* link = context;
        for (int steps = 0; attach && link != nullptr; ++steps) {
            for (int i = 0; i < n && attach; ++i) {
                attach = chain[i] != link;
            }
            attach = attach && steps < most;
            PyObject* next = PyException_GetContext(link);
            Py_XDECREF(next);
            link = next;
        }
        if (attach && n > 0) {
            Py_INCREF(context);
            PyException_SetContext(chain[n - 1], context);  // steals context
        }
        compat::restore_error(now);
    }

private:
    compat::pending_error e_;
};

// Runs a span in a copy of the current context, as contextvars.copy_context().run() does:
// what the span sets in context variables stays in it. Left also on the way out of a
// failure, with the pending error set aside meanwhile.
class own_context {
public:
    own_context() : context_(check(PyContext_CopyCurrent())) { check_status(PyContext_Enter(context_.get())); }
    own_context(const own_context&) = delete;
    own_context& operator=(const own_context&) = delete;
    ~own_context() {
        if (PyErr_Occurred()) {
            error_dropped_unless_restored pending;
            leave();
            pending.restore();
        } else {
            leave();
        }
    }
    // Sets a context variable inside the span.
    void set(handle var, handle value) { object token = check(PyContextVar_Set(var.get(), value.get())); }

private:
    void leave() noexcept {
        if (PyContext_Exit(context_.get()) < 0) {
            PyErr_WriteUnraisable(context_.get());  // only if another context was left inside
        }
    }
    object context_;
};

// Runs the body of an entry point; no C++ exception leaves it.
template <class Body>
inline PyObject* guarded(Body&& body) noexcept {
    try {
        return body().release();
    } catch (const python_error&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in a native module");
    }
    return nullptr;
}

// The same for entry points that report with a status code (module exec).
template <class Body>
inline int guarded_status(Body&& body) noexcept {
    try {
        body();
        return 0;
    } catch (const python_error&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in a native module");
    }
    return -1;
}

}  // namespace kv
