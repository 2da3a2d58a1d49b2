#include "pyglue/args.hpp"

#include "pyglue/messages.hpp"

namespace pyglue {

const char* given_type_name(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

void require_exact(nb::handle value, PyTypeObject* expected, const char* arg) {
    if (Py_IS_TYPE(value.ptr(), expected)) return;
    throw nb::type_error(type_mismatch_message(arg, expected->tp_name, given_type_name(value)).c_str());
}

void require_exact_or_none(nb::handle value, PyTypeObject* expected, const char* arg) {
    if (value.is_none() || Py_IS_TYPE(value.ptr(), expected)) return;
    throw nb::type_error(
        optional_type_mismatch_message(arg, expected->tp_name, given_type_name(value)).c_str());
}

}  // namespace pyglue
