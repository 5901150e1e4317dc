// The one place the binding includes the interpreter's headers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if !defined(Py_GIL_DISABLED)
#error "zedozuzev is built for the free-threaded CPython 3.14 (3.14t)"
#endif
