// The job-log fields, shared by the modules that build a log entry and the one that stores it.
#pragma once

#include <cstddef>

namespace kv {

// In the order the entry is built from (LogCreate) and the row is made from (Log), by keyword.
inline constexpr const char* job_log_fields[] = {
    "request_type", "units",   "request_datetime", "response_datetime", "file_name",
    "file_size",    "token_id", "user_id",         "platform",          "run_status",
};
inline constexpr size_t job_log_field_count = sizeof(job_log_fields) / sizeof(job_log_fields[0]);

}  // namespace kv
