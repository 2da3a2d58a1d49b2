/*
 * Argument checks on exact Python types: a value either passes quietly or raises a TypeError that
 * names the argument, what was expected and the type it got.
 */
#include "pyglue/args.hpp"

#include "pyglue/errors.hpp"
#include "pyglue/messages.hpp"

namespace pyglue {

const char* given_type_name(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

void raise_type_mismatch(std::string_view subject, std::string_view expected, nb::handle value) {
    raise_error(PyExc_TypeError, type_mismatch_message(subject, expected, given_type_name(value)));
}

// An empty list matches nothing and gives false.
bool is_exact_one_of(nb::handle value, std::initializer_list<PyTypeObject*> types) {
    for (PyTypeObject* type : types)
        if (is_exact(value, type)) return true;
    return false;
}

void require_exact(nb::handle value, PyTypeObject* expected, std::string_view arg) {
    if (!is_exact(value, expected)) raise_type_mismatch(arg, expected->tp_name, value);
}

void require_exact_or_none(nb::handle value, PyTypeObject* expected, std::string_view arg) {
    if (value.is_none() || is_exact(value, expected)) return;
    raise_error(PyExc_TypeError, optional_type_mismatch_message(arg, expected->tp_name, given_type_name(value)));
}

// `expected` is the caller's own wording for the whole set and is not derived from `types`, so the
// two have to be changed together.
void require_exact_one_of(nb::handle value, std::initializer_list<PyTypeObject*> types, std::string_view arg,
                          std::string_view expected) {
    if (!is_exact_one_of(value, types)) raise_type_mismatch(arg, expected, value);
}

}  // namespace pyglue
