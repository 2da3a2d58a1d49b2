/*
 * Looks up a key in a JSON mapping with a fallback, compares values with zero by Python's rules,
 * and checks a response's status before its body is parsed.
 */
#include "client/answers.hpp"

#include "pyglue/errors.hpp"

namespace veldra::client {

nb::object member(nb::handle mapping, const char* key, nb::handle fallback) {
    // Only an exact dict takes the direct lookup; a subclass goes through its own, possibly
    // overridden, get.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemString(mapping.ptr(), key);  // borrowed; str keys only
        return nb::borrow(value ? value : fallback.ptr());
    }
    return mapping.attr("get")(key, fallback);
}

bool differs_from_zero(nb::handle value) {
    static PyObject* const zero = PyLong_FromLong(0);
    return pyglue::check_status(PyObject_RichCompareBool(value.ptr(), zero, Py_NE)) == 1;
}

nb::object checked_json(nb::handle response) {
    response.attr("raise_for_status")();
    return response.attr("json")();
}

}  // namespace veldra::client
