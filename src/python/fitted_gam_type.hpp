// The Python class FittedGam: one immutable FittedGam record per instance,
// read-only attributes, prediction / inference / persistence methods, and
// pickling through the serialized frame.
#pragma once

#include "fit/fitted_gam.hpp"
#include "numerics/result.hpp"
#include "python/py_ref.hpp"

namespace zelvo::python {

// Readies the type once. Returns the type object (a borrowed reference to a
// static object), or null with a Python exception set on failure.
PyObject* ready_fitted_gam_type();

// New reference to a FittedGam instance owning the record; null with a
// Python exception set on failure.
PyObject* wrap_fitted_gam(FittedGam&& record);

// The outcome of a fit as Python sees it: the core error raised; a record
// with non-finite coefficients, edf or scale refused (NonFiniteFitError);
// an exact fit returned with an ExactFitWarning; otherwise the new instance.
PyObject* wrap_fit_result(Result<FittedGam>&& result);

}  // namespace zelvo::python
