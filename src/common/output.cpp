#include "pyglue/output.hpp"

#include <string>

#include "pyglue/errors.hpp"
#include "pyglue/utf8.hpp"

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
    out.attr("write")(to_str(line, Utf8Policy::Strict));
}

void print_line(nb::handle text) {
    nb::object out = current_stdout();
    if (!out.is_valid()) return;
    out.attr("write")(text);
    out.attr("write")(nb::str("\n"));
}

}  // namespace pyglue
