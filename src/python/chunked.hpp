// The private primitives of the chunked and partitioned fits (zelvo.chunked,
// zelvo.dask): knots and spline statistics from chunks, the design built from
// them, and the per-block sums that workers compute from raw covariates. They
// are module attributes outside __all__; the Python package is their only caller.
#pragma once

#include "python/py_ref.hpp"

namespace zelvo::python {

// Adds the primitives to the module. False with a Python exception set on failure.
bool add_chunk_functions(PyObject* module);

}  // namespace zelvo::python
