// The module functions set_num_threads and get_num_threads.
#pragma once

#include <Python.h>

namespace zelvo::python {

PyMethodDef* set_num_threads_def();
PyMethodDef* get_num_threads_def();

}  // namespace zelvo::python
