#include "console.hpp"

#include <string>
#include <vector>

#include "interop.hpp"
#include "markup.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/module.hpp"
#include "pyglue/visible_text.hpp"

namespace cronvane {

using pyglue::check;

void console_print(nb::handle renderable) { pyglue::this_module().attr("console").attr("print")(renderable); }

void console_print(const char* markup) { console_print(nb::str(markup)); }

nb::str markup_line(std::initializer_list<LinePiece> pieces) {
    std::vector<nb::object> values;  // keep the values' UTF-8 alive
    std::vector<MarkupPiece> parts;
    for (const LinePiece& piece : pieces) {
        if (piece.markup) {
            parts.push_back({piece.markup, false});
            continue;
        }
        // surrogatepass: a value that is not valid Unicode text still prints
        // as the console would print it on its own.
        nb::str text = pyglue::visible_text(text_of(piece.value));
        nb::object utf8 = check(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
        parts.push_back({std::string_view(PyBytes_AS_STRING(utf8.ptr()), size_t(PyBytes_GET_SIZE(utf8.ptr()))), true});
        values.push_back(std::move(utf8));
    }
    std::string markup = compose_markup(parts);
    return nb::steal<nb::str>(
        check(PyUnicode_DecodeUTF8(markup.data(), Py_ssize_t(markup.size()), "surrogatepass")).release());
}

}  // namespace cronvane
