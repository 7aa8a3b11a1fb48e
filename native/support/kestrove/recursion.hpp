// The interpreter's recursion guard around native code that calls back into Python.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// Empty relics of 16-bit pointers, which would take the names from any code included later.
#undef near
#undef far
#if defined(_MSC_VER)
#include <intrin.h>
#endif
#elif defined(__APPLE__)
#include <pthread.h>
#elif defined(__linux__)
#include <pthread.h>
#endif

namespace kv {

namespace detail {

inline std::uintptr_t stack_position() noexcept;

// The lowest address of the running thread's stack (stacks grow down here), or 0 when unknown.
inline std::uintptr_t find_stack_floor() noexcept {
#if defined(_WIN32)
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<LPCVOID>(stack_position()), &region, sizeof region) != 0) {
        return reinterpret_cast<std::uintptr_t>(region.AllocationBase);
    }
    return 0;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    return reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self)) - pthread_get_stacksize_np(self);
#elif defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return 0;
    }
    void* low = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<std::uintptr_t>(low) : 0;
#else
    return 0;
#endif
}

// Where the caller's frame is on the real stack (not on a sanitizer's stand-in for locals).
inline std::uintptr_t stack_position() noexcept {
#if defined(_MSC_VER)
    return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#else
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

// Whether less stack than the interpreter needs to run a callback and unwind is left.
inline bool stack_nearly_full() noexcept {
    // Read once per thread; 0 while unknown.
    static thread_local std::uintptr_t floor = 0;
    static thread_local std::uintptr_t margin = 0;
    static thread_local bool read = false;
    const std::uintptr_t here = stack_position();
    if (!read) {
        read = true;
        floor = find_stack_floor();
        // An eighth of what is left from here, the first time, within 64 KiB and 1 MiB.
        const std::uintptr_t left = floor != 0 && here > floor ? here - floor : 0;
        margin = left / 8 < (64u << 10) ? (64u << 10) : left / 8 > (1u << 20) ? (1u << 20) : left / 8;
    }
    return floor != 0 && here < floor + margin;
}

}  // namespace detail

// Held around a call that can run Python code (a dunder method, a collaborator's method): the
// call counts as one more level against the recursion limit, so that Python code that calls
// into the module again, without end, stops with RecursionError instead of exhausting the C
// stack that the native frames below it take. The limit counts frames, not bytes: native frames
// are larger than the interpreter's, so the guard also stops when the thread's stack is nearly
// used up. `where` ends the message, as the interpreter's " while calling a Python object".
class recursion_guard {
public:
    explicit recursion_guard(const char* where = "") {
        if (detail::stack_nearly_full()) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            raise_pending();
        }
        if (Py_EnterRecursiveCall(where) != 0) {
            raise_pending();
        }
    }
    ~recursion_guard() { Py_LeaveRecursiveCall(); }
    recursion_guard(const recursion_guard&) = delete;
    recursion_guard& operator=(const recursion_guard&) = delete;
};

}  // namespace kv
