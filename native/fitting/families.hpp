// The model families' functions of the _fitting module (families.cpp), for its module definition.
#pragma once

#include <kestrove/support.hpp>

namespace kestrove_fitting {

constexpr int family_function_count = 6;
extern const kv::function_spec* const family_functions[family_function_count];

}  // namespace kestrove_fitting
