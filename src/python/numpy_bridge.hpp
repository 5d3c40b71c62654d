// The NumPy side of the binding: recognising float64 input arrays as strided
// views, and building new C-contiguous float64 arrays for results.
//
// This is the only translation unit family that touches the NumPy C API;
// init_numpy_bridge must run once (from module initialisation) before any
// other function here.
#pragma once

#include <optional>

#include "numerics/matrix.hpp"
#include "python/py_ref.hpp"

namespace zelvo::python {

// A read-only view of an input array for the duration of one call. When the
// caller's array can be read in place, the view points into the caller's
// memory and keep_alive holds a reference to that array; otherwise
// keep_alive owns an aligned copy that the view points into. Either way the
// memory stays valid while this value lives, also while the interpreter lock
// is released and other threads drop their references (a keyword argument
// dict can reach us uncopied, and its owner may change it meanwhile).
struct MatrixArg {
  PyRef keep_alive;
  MatrixView view;
};

struct VectorArg {
  PyRef keep_alive;
  VectorView view;
};

// Imports the NumPy C API. False with a Python exception set on failure.
bool init_numpy_bridge();

// A NumPy array (or subclass) with exactly 2 (resp. 1) dimensions and native
// float64 dtype, any strides. Anything else: TypeError naming
// "{function}() argument '{name}'", no conversion attempted. False with the
// exception set on failure.
bool convert_matrix(PyObject* object, const char* function, const char* name, MatrixArg& out);
bool convert_vector(PyObject* object, const char* function, const char* name, VectorArg& out);
// The same for an optional argument (weights, offset): null (omitted) or None
// leaves out empty; otherwise out views arg, which keeps the array alive.
bool convert_optional_vector(PyObject* object, const char* function, const char* name, VectorArg& arg,
                             std::optional<VectorView>& out);

// A list or tuple of numbers (anything float() accepts; TypeError naming the
// entry otherwise) or a 1-D float64 array as convert_vector takes it, copied
// into out. None or null (omitted) leaves out empty.
bool convert_numbers(PyObject* object, const char* function, const char* name, Vector& out);

// New references to fresh C-contiguous float64 arrays holding a copy of the
// values; null with a Python exception set on failure.
PyObject* new_array(const Vector& values);
PyObject* new_array(const Matrix& values);

}  // namespace zelvo::python
