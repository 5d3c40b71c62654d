// Telling the main thread from the others, and running signal handlers
// from native code.
#include "python/released.hpp"

namespace zelvo::python {
namespace {

// threading.get_ident (a strong reference kept for the life of the process)
// and the ident of threading.main_thread(); null when unavailable.
PyObject* get_ident = nullptr;
unsigned long long main_ident = 0;

// PyPy's PyErr_CheckSignals runs no handlers: there they run when the
// interpreter next executes bytecode that checks for pending actions, such
// as a loop's backward jump. Calling this function does that. Null (not
// needed) on CPython.
PyObject* pending_actions_probe = nullptr;
constexpr const char* kProbeSource =
    "def run_pending_actions():\n"
    "    for _ in (0, 1):\n"
    "        pass\n";

void init_pending_actions_probe() {
  PyRef pypy = PyRef::steal(PyImport_ImportModule("__pypy__"));
  if (!pypy) {
    PyErr_Clear();  // CPython: PyErr_CheckSignals does the job
    return;
  }
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
    PyErr_Clear();
    return;
  }
  PyRef defined = PyRef::steal(PyRun_String(kProbeSource, Py_file_input, globals.get(), globals.get()));
  PyObject* probe = defined ? PyDict_GetItemString(globals.get(), "run_pending_actions") : nullptr;  // borrowed
  if (probe == nullptr) {
    PyErr_Clear();
    return;
  }
  Py_INCREF(probe);
  pending_actions_probe = probe;
}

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
  if (pending_actions_probe == nullptr) init_pending_actions_probe();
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

bool run_signal_handlers() {
  if (PyErr_CheckSignals() != 0) return true;
  if (pending_actions_probe == nullptr) return false;
  PyRef done = PyRef::steal(PyObject_CallObject(pending_actions_probe, nullptr));
  return !done;  // a handler raised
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
