// PyRef: one owning reference to a Python object.
//
// A PyRef holds a *new* (owned) reference and releases it when it goes out of
// scope, so every early return of the binding is leak-free. Build it with
// PyRef::steal from a function that returns a new reference, or with
// PyRef::borrow (which adds a reference) from a borrowed one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zelvo::python {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference; null is allowed (an empty handle).
  static PyRef steal(PyObject* owned) { return PyRef(owned); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  // Borrowed view; the handle keeps owning it.
  PyObject* get() const { return object_; }
  // Hands the new reference to the caller (e.g. as a function result).
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* owned) : object_(owned) {}
  PyObject* object_ = nullptr;
};

}  // namespace zelvo::python
