#include "pyglue/utf8.hpp"

namespace pyglue {

std::string utf8_for_message(nb::handle text) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, size_t(size));
    PyErr_Clear();
    nb::object escaped = check(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(escaped.ptr()), size_t(PyBytes_GET_SIZE(escaped.ptr())));
}

}  // namespace pyglue
