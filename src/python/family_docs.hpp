// The docstrings that list families, filled from the family registry: the
// text of docstrings.hpp with its slots ("{families}", ...) replaced. Each is
// built once and lives as long as the process (method and attribute tables
// point into it).
#pragma once

namespace zelvo::python {

const char* fit_docstring();
const char* fit_additive_docstring();
const char* shape_params_docstring();

}  // namespace zelvo::python
