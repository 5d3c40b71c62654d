// The memory-pressure hint for tracing collectors (PyPy).
#include "python/memory_pressure.hpp"

namespace zelvo::python {
namespace {

// A strong reference kept for the life of the process (module state of a
// single-phase module that is never unloaded); null when there is no hook.
PyObject* pressure_hook = nullptr;

}  // namespace

void init_memory_pressure_hint() {
  if (pressure_hook != nullptr) return;
  PyRef pypy = PyRef::steal(PyImport_ImportModule("__pypy__"));
  if (!pypy) {
    PyErr_Clear();  // not PyPy: reference counting frees records promptly
    return;
  }
  pressure_hook = PyObject_GetAttrString(pypy.get(), "add_memory_pressure");
  if (pressure_hook == nullptr) PyErr_Clear();
}

void report_memory_pressure(std::size_t bytes) {
  if (pressure_hook == nullptr) return;
  PyRef size = PyRef::steal(PyLong_FromSize_t(bytes));
  PyRef result = size ? PyRef::steal(PyObject_CallFunctionObjArgs(pressure_hook, size.get(), nullptr)) : PyRef();
  if (!result) PyErr_Clear();
}

}  // namespace zelvo::python
