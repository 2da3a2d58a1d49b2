#include "pyglue/output.hpp"

#include <string>

#include "pyglue/errors.hpp"

namespace pyglue {

namespace {

// sys.stdout as it is at this moment, or None-like empty handle.
nb::object current_stdout() {
    PyObject* stream = PySys_GetObject("stdout");  // borrowed
    if (!stream || stream == Py_None) return nb::object();
    return nb::borrow(stream);  // held: a write may replace sys.stdout
}

}  // namespace

void print_line(std::string_view utf8_text) {
    nb::object out = current_stdout();
    if (!out.is_valid()) return;
    std::string line(utf8_text);
    line.push_back('\n');
    out.attr("write")(check(PyUnicode_DecodeUTF8(line.data(), Py_ssize_t(line.size()), "strict")));
}

void print_line(nb::handle text) {
    nb::object out = current_stdout();
    if (!out.is_valid()) return;
    out.attr("write")(text);
    out.attr("write")(nb::str("\n"));
}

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

void ModuleHandle::bind(nb::handle module) noexcept {
    Py_XINCREF(module.ptr());
    Py_XDECREF(module_);
    module_ = module.ptr();
}

nb::object ModuleHandle::attr(const char* name) const {
    return nb::borrow(module_).attr(name);
}

}  // namespace pyglue
