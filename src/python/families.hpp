// The family registry and family statistics of the extension module:
// families(), family_parameters(), family_variance(), family_unit_deviance(),
// family_loglik(), family_residuals(), family_null_deviance(),
// family_category_probabilities() and family_standard_errors().
#pragma once

#include "python/py_ref.hpp"

namespace zelvo::python {

// Adds the functions to the module, and families to __all__. False with a
// Python exception set on failure.
bool add_family_functions(PyObject* module, PyObject* all);

}  // namespace zelvo::python
