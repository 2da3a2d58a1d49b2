#include "pyglue/lookups.hpp"

namespace pyglue {

nb::object stdlib_attr(const char* module, const char* name) {
    return nb::module_::import_(module).attr(name);
}

nb::object optional_attr(nb::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

nb::object attr_or_none(nb::handle obj, const char* name) {
    nb::object value = optional_attr(obj, name);
    return value.is_valid() ? value : nb::none();
}

}  // namespace pyglue
