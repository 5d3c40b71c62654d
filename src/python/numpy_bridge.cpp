// NumPy array recognition and creation. The NumPy API table is imported once
// in init_numpy_bridge and used only in this file.
#include "python/numpy_bridge.hpp"

#include <cstdint>
#include <cstring>

#include <numpy/arrayobject.h>

namespace zelvo::python {
namespace {

// The element size every stride must be a multiple of to be expressed in
// elements; a stride or base pointer off this grid forces a copy.
constexpr npy_intp kElementBytes = static_cast<npy_intp>(sizeof(double));

bool is_native_float64(PyArrayObject* array) {
  return PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array);
}

// Raises TypeError "{function}() argument '{name}' must be a {ndim}-D float64
// numpy.ndarray, not {what}" where {what} describes the object given.
void raise_not_float64_array(PyObject* object, const char* function, const char* name, int ndim) {
  if (PyArray_Check(object)) {
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    PyRef dtype = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    const char* dtype_text = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
    if (dtype_text == nullptr) {
      PyErr_Clear();
      dtype_text = "?";
    }
    PyErr_Format(PyExc_TypeError,
                 "%s() argument '%s' must be a %d-D float64 numpy.ndarray, not a %d-D array of dtype %s", function,
                 name, ndim, PyArray_NDIM(array), dtype_text);
    return;
  }
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a %d-D float64 numpy.ndarray, not %.200s", function,
               name, ndim, Py_TYPE(object)->tp_name);
}

// numpy.ma.MaskedArray, looked up once at initialisation (a strong reference
// kept for the life of the process); null when numpy.ma is unavailable.
PyObject* masked_array_type = nullptr;

// A masked array is an ndarray subclass whose data still holds the values
// under the mask; reading it as a plain array would silently use them.
bool is_masked_array(PyObject* object) {
  if (masked_array_type == nullptr) return false;
  const int is_masked = PyObject_IsInstance(object, masked_array_type);
  if (is_masked < 0) PyErr_Clear();
  return is_masked == 1;
}

// Checks the array and, when its memory cannot be read as aligned doubles
// with element strides, makes an aligned C-ordered copy. Returns the array to
// read, which keep_alive owns a reference to; null on failure.
PyArrayObject* readable_array(PyObject* object, const char* function, const char* name, int ndim,
                             PyRef& keep_alive) {
  if (is_masked_array(object)) {
    PyErr_Format(PyExc_TypeError,
                 "%s() argument '%s' is a masked array, whose mask would be ignored; fill the masked values "
                 "(.filled()) or drop the masked rows first",
                 function, name);
    return nullptr;
  }
  if (!PyArray_Check(object) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) != ndim ||
      !is_native_float64(reinterpret_cast<PyArrayObject*>(object))) {
    raise_not_float64_array(object, function, name, ndim);
    return nullptr;
  }
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
  bool on_grid = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array)) % alignof(double) == 0;
  for (int axis = 0; axis < ndim; ++axis) {
    on_grid = on_grid && PyArray_STRIDE(array, axis) % kElementBytes == 0;
  }
  if (on_grid) {
    keep_alive = PyRef::borrow(object);
    return array;
  }
  keep_alive = PyRef::steal(PyArray_NewCopy(array, NPY_CORDER));
  return keep_alive ? reinterpret_cast<PyArrayObject*>(keep_alive.get()) : nullptr;
}

std::ptrdiff_t element_stride(PyArrayObject* array, int axis) {
  return static_cast<std::ptrdiff_t>(PyArray_STRIDE(array, axis) / kElementBytes);
}

PyObject* new_filled_array(int ndim, npy_intp* dims, const double* values, std::size_t count) {
  PyObject* result = PyArray_SimpleNew(ndim, dims, NPY_DOUBLE);
  if (result == nullptr) return nullptr;
  if (count > 0) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)), values, count * sizeof(double));
  }
  return result;
}

}  // namespace

bool init_numpy_bridge() {
  if (_import_array() < 0) return false;
  if (masked_array_type == nullptr) {
    PyRef ma = PyRef::steal(PyImport_ImportModule("numpy.ma"));
    masked_array_type = ma ? PyObject_GetAttrString(ma.get(), "MaskedArray") : nullptr;
    if (masked_array_type == nullptr) PyErr_Clear();
  }
  return true;
}

bool convert_matrix(PyObject* object, const char* function, const char* name, MatrixArg& out) {
  PyArrayObject* array = readable_array(object, function, name, 2, out.keep_alive);
  if (array == nullptr) return false;
  out.view = MatrixView(static_cast<const double*>(PyArray_DATA(array)), static_cast<std::size_t>(PyArray_DIM(array, 0)),
                        static_cast<std::size_t>(PyArray_DIM(array, 1)), element_stride(array, 0),
                        element_stride(array, 1));
  return true;
}

bool convert_vector(PyObject* object, const char* function, const char* name, VectorArg& out) {
  PyArrayObject* array = readable_array(object, function, name, 1, out.keep_alive);
  if (array == nullptr) return false;
  out.view = VectorView(static_cast<const double*>(PyArray_DATA(array)), static_cast<std::size_t>(PyArray_DIM(array, 0)),
                        element_stride(array, 0));
  return true;
}

PyObject* new_array(const Vector& values) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  return new_filled_array(1, dims, values.data(), values.size());
}

PyObject* new_array(const Matrix& values) {
  npy_intp dims[2] = {static_cast<npy_intp>(values.rows()), static_cast<npy_intp>(values.cols())};
  return new_filled_array(2, dims, values.data(), values.size());
}

bool convert_optional_vector(PyObject* object, const char* function, const char* name, VectorArg& arg,
                             std::optional<VectorView>& out) {
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  if (!convert_vector(object, function, name, arg)) return false;
  out = arg.view;
  return true;
}

bool convert_numbers(PyObject* object, const char* function, const char* name, Vector& out) {
  out.clear();
  if (object == nullptr || object == Py_None) return true;
  if (PyList_Check(object) || PyTuple_Check(object)) {
    PyRef items = PyRef::steal(PySequence_Tuple(object));  // a snapshot the conversions cannot change
    if (!items) return false;
    const Py_ssize_t count = PyTuple_Size(items.get());
    out.assign(static_cast<std::size_t>(count), 0.0);
    for (Py_ssize_t j = 0; j < count; ++j) {
      const double value = PyFloat_AsDouble(PyTuple_GetItem(items.get(), j));
      if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' entry %zd must be a number", function, name, j);
        return false;
      }
      out[static_cast<std::size_t>(j)] = value;
    }
    return true;
  }
  VectorArg array;
  if (!convert_vector(object, function, name, array)) return false;
  out = array.view.to_vector();
  return true;
}

}  // namespace zelvo::python
