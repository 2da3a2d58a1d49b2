// Interned names kept for the process.
#include "pyglue/kept.hpp"

#include <nanobind/nanobind.h>

namespace pyglue {

PyObject* kept_str(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw nanobind::python_error();
    return s;
}

}  // namespace pyglue
