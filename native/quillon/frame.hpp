// The run frame of the Quillon jobs (frame.cpp): the module state it reads, and the two methods.
#pragma once

#include "jobs.hpp"

#include <tuple>

namespace kestrove_quillon {

// ---------------------------------------------------------------------------------------------
// Module state.

struct State {
    PyObject* function_type = nullptr;
    kv::interned<N_COUNT> names;
    PyObject* one = nullptr;
    PyObject* kw_log = nullptr;   // the job-log fields, as LogCreate keywords
    PyObject* kw_mail = nullptr;  // job_type, platform
    PyObject* kw_deep = nullptr;  // deep
    PyObject* kw_engine[class_count] = {};
    PyObject* job_user = nullptr;  // the context variable that names the running job's user
    auto refs() noexcept {
        return std::tie(function_type, names, one, kw_log, kw_mail, kw_deep, kw_engine, job_user);
    }
};

inline State& state(PyObject* module) { return kv::state_of<State>(module); }

// __init__ and fit of every job class; the function_spec's data pointer is the class's row.
kv::object job_init(const kv::call_args& a);
kv::object job_fit(const kv::call_args& a);

}  // namespace kestrove_quillon
