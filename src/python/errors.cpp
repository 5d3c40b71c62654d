// Error mapping at the extension boundary.
#include "python/errors.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include "numerics/checked_size.hpp"

namespace zelvo::python {

namespace {

// Owned by the module for the life of the process (module attributes hold
// their own references; these keep the classes alive for raise_error).
PyObject* non_finite_fit_error = nullptr;
PyObject* exact_fit_warning = nullptr;

bool add_class(PyObject* module, const char* full_name, const char* attribute, PyObject* base, PyObject*& out) {
  // base: a class or a tuple of classes (new reference owned by the caller).
  if (out == nullptr) {
    out = PyErr_NewException(full_name, base, nullptr);
    if (out == nullptr) return false;
  }
  return PyObject_SetAttrString(module, attribute, out) == 0;
}

}  // namespace

bool add_error_classes(PyObject* module) {
  // A ValueError because inputs whose scale overflows are its usual cause,
  // and a RuntimeError because the fit itself failed: callers catching
  // either see it.
  PyRef bases = PyRef::steal(PyTuple_Pack(2, PyExc_ValueError, PyExc_RuntimeError));
  if (!bases) return false;
  return add_class(module, "zelvo._zelvo_native.NonFiniteFitError", "NonFiniteFitError", bases.get(),
                   non_finite_fit_error) &&
         add_class(module, "zelvo._zelvo_native.ExactFitWarning", "ExactFitWarning", PyExc_UserWarning,
                   exact_fit_warning);
}

bool warn_exact_fit(const char* message) {
  return PyErr_WarnEx(exact_fit_warning != nullptr ? exact_fit_warning : PyExc_UserWarning, message, 1) == 0;
}

PyObject* raise_error(const ZelvoError& error) {
  if (error.kind() == ZelvoError::Kind::Cancelled) {
    // Only a signal handler that raised cancels a call; its exception
    // (KeyboardInterrupt) is already set and is the one to report.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  if (error.kind() == ZelvoError::Kind::NonFiniteResult && non_finite_fit_error != nullptr) {
    PyErr_SetString(non_finite_fit_error, error.display().c_str());
  } else if (error.kind() == ZelvoError::Kind::InvalidParameter) {
    PyErr_SetString(PyExc_ValueError, error.message().c_str());
  } else {
    PyErr_SetString(PyExc_RuntimeError, error.display().c_str());
  }
  return nullptr;
}

PyObject* raise_from_current_exception() noexcept {
  try {
    throw;
  } catch (const AllocationError& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());  // says which buffer
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "out of memory: a native work buffer could not be allocated");
  } catch (const std::length_error& e) {
    // A container asked for more elements than it can ever hold: the
    // request was too large, which the caller sees as out of memory.
    PyErr_Format(PyExc_MemoryError, "allocation too large: %s", e.what());
  } catch (const std::system_error& e) {
    // The system refused a resource (a thread, memory) under a process or
    // memory limit: the caller's remedy is that of an allocation failure.
    const std::error_code code = e.code();
    if (code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory) {
      PyErr_Format(PyExc_MemoryError, "out of system resources: %s", e.what());
    } else {
      PyErr_Format(PyExc_RuntimeError, "internal error: %s", e.what());
    }
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error: unknown C++ exception");
  }
  return nullptr;
}

}  // namespace zelvo::python
