// Telling a tracing garbage collector about memory it cannot see.
//
// A FittedGam instance is a small Python object owning a C++ record that can
// be large (the covariance matrix, the predictor's transforms). CPython frees
// it by reference counting the moment it is dropped, but PyPy's collector
// only sees the small object, so without a hint it lets dropped fits pile up
// for a long time. On PyPy the hint is __pypy__.add_memory_pressure; on
// other interpreters there is nothing to do.
#pragma once

#include <cstddef>

#include "python/py_ref.hpp"

namespace zelvo::python {

// Looks the hook up once, at module initialisation. Never fails: without a
// hook, report_memory_pressure does nothing.
void init_memory_pressure_hint();

// Reports `bytes` of newly allocated memory owned by a Python object. Any
// error raised by the hook is discarded: the hint is advisory.
void report_memory_pressure(std::size_t bytes);

}  // namespace zelvo::python
