// Error mapping at the extension boundary.
#include "python/errors.hpp"

#include <exception>
#include <new>
#include <stdexcept>

#include "numerics/checked_size.hpp"

namespace zelvo::python {

PyObject* raise_error(const ZelvoError& error) {
  if (error.kind() == ZelvoError::Kind::Cancelled) {
    // Only a signal handler that raised cancels a call; its exception
    // (KeyboardInterrupt) is already set and is the one to report.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  if (error.kind() == ZelvoError::Kind::InvalidParameter) {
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
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error: unknown C++ exception");
  }
  return nullptr;
}

}  // namespace zelvo::python
