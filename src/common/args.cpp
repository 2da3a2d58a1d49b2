#include "pyglue/args.hpp"

#include "pyglue/errors.hpp"
#include "pyglue/messages.hpp"

namespace pyglue {

const char* given_type_name(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

void raise_type_mismatch(std::string_view subject, std::string_view expected, nb::handle value) {
    raise_error(PyExc_TypeError, type_mismatch_message(subject, expected, given_type_name(value)));
}

void require_exact(nb::handle value, PyTypeObject* expected, const char* arg) {
    if (!Py_IS_TYPE(value.ptr(), expected)) raise_type_mismatch(arg, expected->tp_name, value);
}

void require_exact_or_none(nb::handle value, PyTypeObject* expected, const char* arg) {
    if (value.is_none() || Py_IS_TYPE(value.ptr(), expected)) return;
    raise_error(PyExc_TypeError, optional_type_mismatch_message(arg, expected->tp_name, given_type_name(value)));
}

}  // namespace pyglue
