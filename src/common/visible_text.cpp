#include "pyglue/visible_text.hpp"

#include <vector>

#include "pyglue/errors.hpp"

namespace pyglue {

namespace {

bool is_hidden_control(Py_UCS4 c) {
    if (c == '\n' || c == '\t') return false;
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

void append_escape(std::vector<Py_UCS4>& out, Py_UCS4 c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('\\');
    if (c == '\r') {
        out.push_back('r');
        return;
    }
    out.push_back('x');
    out.push_back(Py_UCS4(kHex[c >> 4]));
    out.push_back(Py_UCS4(kHex[c & 0xf]));
}

}  // namespace

nb::str visible_text(nb::handle text) {
    PyObject* str = text.ptr();
    check_status(PyUnicode_READY(str));
    const int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(str);

    Py_ssize_t first = 0;
    while (first < length && !is_hidden_control(PyUnicode_READ(kind, data, first))) ++first;
    if (first == length) return nb::borrow<nb::str>(text);

    std::vector<Py_UCS4> out;
    out.reserve(size_t(length) + 16);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (is_hidden_control(c))
            append_escape(out, c);
        else
            out.push_back(c);
    }
    return nb::steal<nb::str>(
        check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), Py_ssize_t(out.size()))).release());
}

}  // namespace pyglue
