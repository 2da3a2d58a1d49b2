#include "interop.hpp"

#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"

namespace cronvane {

using pyglue::check;
using pyglue::check_status;

nb::str text_of(nb::handle value) { return nb::steal<nb::str>(check(PyObject_Str(value.ptr())).release()); }

nb::str join(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle part : parts) pieces.append(part);
    nb::object empty = nb::str("");
    return nb::steal<nb::str>(check(PyUnicode_Join(empty.ptr(), pieces.ptr())).release());
}

bool is_true(nb::handle value) { return check_status(PyObject_IsTrue(value.ptr())) == 1; }

bool is_mapping(nb::handle value) {
    nb::object mapping = pyglue::stdlib_attr("collections.abc", "Mapping");
    return check_status(PyObject_IsInstance(value.ptr(), mapping.ptr())) == 1;
}

}  // namespace cronvane
