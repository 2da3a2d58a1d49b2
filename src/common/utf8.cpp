// Decoding and encoding UTF-8 under a named error policy.
#include "pyglue/utf8.hpp"

#include "pyglue/errors.hpp"

namespace pyglue {

namespace {

const char* handler_name(Utf8Policy policy) {
    switch (policy) {
        case Utf8Policy::Strict: return "strict";
        case Utf8Policy::SurrogatePass: return "surrogatepass";
        case Utf8Policy::Replace: return "replace";
        case Utf8Policy::BackslashReplace: return "backslashreplace";
    }
    return "strict";
}

}  // namespace

PyObject* new_str(std::string_view utf8, Utf8Policy policy) noexcept {
    return PyUnicode_DecodeUTF8(utf8.data(), Py_ssize_t(utf8.size()), handler_name(policy));
}

nb::str to_str(std::string_view utf8, Utf8Policy policy) {
    PyObject* text = new_str(utf8, policy);
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

std::string_view utf8_view(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return {data, size_t(size)};
}

std::string to_utf8(nb::handle text, Utf8Policy policy) {
    // The str's own cached UTF-8 serves every text without lone surrogates.
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, size_t(size));
    if (policy == Utf8Policy::Strict || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object bytes = check(PyUnicode_AsEncodedString(text.ptr(), "utf-8", handler_name(policy)));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr())));
}

}  // namespace pyglue
