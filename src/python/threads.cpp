/*
 * Exposes two Python module functions that set and read how many threads a fit uses, delegating to
 * the numerics layer's thread count. Each body runs inside guarded. The two PyMethodDef records
 * are file-scope objects, and the accessors hand out their addresses for the module's method
 * table.
 */
#include "python/threads.hpp"

#include <string>

#include "numerics/parallel.hpp"
#include "python/errors.hpp"

namespace zelvo::python {
namespace {

constexpr const char* k_set_num_threads =
    "set_num_threads(n)\n"
    "--\n"
    "\n"
    "Set the number of threads a fit uses (the calling thread included).\n"
    "\n"
    "`n` >= 1 sets the count; 0 restores the default: the environment\n"
    "variable ZELVO_NUM_THREADS when it is set (read once, at the first\n"
    "fit), else the machine's cores. Fitted results are the same for every\n"
    "thread count.";

constexpr const char* k_get_num_threads =
    "get_num_threads()\n"
    "--\n"
    "\n"
    "The number of threads a fit uses (see set_num_threads).";

PyObject* py_set_num_threads(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static char* keywords[] = {const_cast<char*>("n"), nullptr};
    Py_ssize_t count = 0;
    // The "n" format reads a Py_ssize_t, so a non-integer or missing argument makes the parse set
    // a Python error and return null.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n:set_num_threads", keywords, &count)) return nullptr;
    // Negatives are rejected before the size_t cast below, where -1 would otherwise become a huge
    // thread count.
    if (count < 0) {
      PyErr_SetString(PyExc_ValueError, ("set_num_threads: n must be >= 0; got n=" + std::to_string(count)).c_str());
      return nullptr;
    }
    set_num_threads(static_cast<std::size_t>(count));
    // Runs after the count changes, so any workers just started get their buffers too.
    reserve_blas_buffers_on_every_thread();  // new workers, while memory is plentiful
    Py_RETURN_NONE;
  });
}

PyObject* py_get_num_threads(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* { return PyLong_FromSize_t(num_threads()); });
}

template <class Fn>
PyCFunction as_cfunction(Fn fn) {
  // Passes through a generic function-pointer type to reach PyCFunction; the METH flags in each
  // record tell Python which argument list to call it with.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyMethodDef set_def = {"set_num_threads", as_cfunction(py_set_num_threads), METH_VARARGS | METH_KEYWORDS,
                       k_set_num_threads};
PyMethodDef get_def = {"get_num_threads", as_cfunction(py_get_num_threads), METH_NOARGS, k_get_num_threads};

}  // namespace

// Returns the address of a file-scope record, so the pointer stays valid for the life of the
// module.
PyMethodDef* set_num_threads_def() { return &set_def; }
PyMethodDef* get_num_threads_def() { return &get_def; }

}  // namespace zelvo::python
