// The Python class FittedGam: one immutable FittedGam record per instance,
// read-only attributes, prediction / inference / persistence methods, and
// pickling through the serialized frame.
#pragma once

#include "fit/fitted_gam.hpp"
#include "python/py_ref.hpp"

namespace zelvo::python {

// Readies the type once. Returns the type object (a borrowed reference to a
// static object), or null with a Python exception set on failure.
PyObject* ready_fitted_gam_type();

// New reference to a FittedGam instance owning the record; null with a
// Python exception set on failure.
PyObject* wrap_fitted_gam(FittedGam&& record);

}  // namespace zelvo::python
