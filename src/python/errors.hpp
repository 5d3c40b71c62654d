// Turning core errors and C++ exceptions into Python exceptions.
//
// ZelvoError: InvalidParameter becomes ValueError with the bare message,
// Cancelled the pending exception of the signal handler that cancelled the
// call (KeyboardInterrupt), every other variant RuntimeError with its full
// display text. No C++ exception may cross into the interpreter: guarded()
// catches them all at the boundary (allocation failure -> MemoryError,
// anything else -> RuntimeError).
#pragma once

#include "numerics/blas_threads.hpp"
#include "numerics/error.hpp"
#include "python/py_ref.hpp"

namespace zelvo::python {

// Sets the Python exception for a core error. Always returns null.
PyObject* raise_error(const ZelvoError& error);

// Sets the Python exception for the C++ exception being handled; call only
// from inside a catch block. Always returns null.
PyObject* raise_from_current_exception() noexcept;

// Runs body (a callable returning a new reference or null with an exception
// set) with BLAS on one thread, so that results do not depend on the BLAS
// thread count, and converts any escaping C++ exception.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    const SingleThreadedBlas single_threaded;
    return body();
  } catch (...) {
    return raise_from_current_exception();
  }
}

}  // namespace zelvo::python
