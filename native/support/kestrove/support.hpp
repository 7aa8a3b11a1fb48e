// The support layer shared by the native modules: include this one header.
#pragma once

#include "compat.hpp"
#include "ref.hpp"
#include "values.hpp"
#include "handled.hpp"
#include "call.hpp"
#include "recursion.hpp"
#include "ops.hpp"
#include "arguments.hpp"
#include "function.hpp"
#include "module.hpp"
