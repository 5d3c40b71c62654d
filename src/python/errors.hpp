// Turning core errors and C++ exceptions into Python exceptions.
//
// ZelvoError: InvalidParameter becomes ValueError with the bare message,
// Cancelled the pending exception of the signal handler that cancelled the
// call (KeyboardInterrupt), every other variant RuntimeError with its full
// display text. No C++ exception may cross into the interpreter: guarded()
// catches them all at the boundary (allocation failure, and a thread or
// memory the system refuses, -> MemoryError; anything else -> RuntimeError).
#pragma once

#include "numerics/blas_threads.hpp"
#include "numerics/error.hpp"
#include "python/py_ref.hpp"

namespace zelvo::python {

// Creates the module's own exception and warning classes and sets them as
// module attributes: NonFiniteFitError (a ValueError and RuntimeError: a fit that ended
// with non-finite coefficients, edf or scale) and ExactFitWarning (a
// UserWarning: the model reproduces y exactly). False with an exception set
// on failure.
bool add_error_classes(PyObject* module);

// Sets the Python exception for a core error. Always returns null.
// NonFiniteResult becomes NonFiniteFitError with the full display text.
PyObject* raise_error(const ZelvoError& error);

// Issues ExactFitWarning with message; false when the warning was turned
// into an exception (which is then set).
bool warn_exact_fit(const char* message);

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
