// Telling the main thread from the others.
#include "python/released.hpp"

namespace zelvo::python {
namespace {

// threading.get_ident (a strong reference kept for the life of the process)
// and the ident of threading.main_thread(); null when unavailable.
PyObject* get_ident = nullptr;
unsigned long long main_ident = 0;

// An ident as an unsigned integer; false (no exception left set) when the
// object is not one.
bool ident_value(PyObject* ident, unsigned long long& out) {
  out = PyLong_AsUnsignedLongLong(ident);
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

}  // namespace

void init_thread_identity() {
  if (get_ident != nullptr) return;
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
  PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
  PyRef function = ident ? PyRef::steal(PyObject_GetAttrString(threading.get(), "get_ident")) : PyRef();
  if (!function) {
    PyErr_Clear();  // without them no thread polls for signals; fits still run
    return;
  }
  if (!ident_value(ident.get(), main_ident)) return;
  get_ident = function.release();
}

bool on_main_thread() {
  if (get_ident == nullptr) return false;
  PyRef ident = PyRef::steal(PyObject_CallObject(get_ident, nullptr));
  if (!ident) {
    PyErr_Clear();
    return false;
  }
  unsigned long long value = 0;
  return ident_value(ident.get(), value) && value == main_ident;
}

}  // namespace zelvo::python
