#include "console.hpp"

#include <string>
#include <vector>

#include "interop.hpp"
#include "markup.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/module.hpp"
#include "pyglue/utf8.hpp"
#include "pyglue/visible_text.hpp"

namespace cronvane {

using pyglue::check;

void console_print(nb::handle renderable) { pyglue::this_module().attr("console").attr("print")(renderable); }

void console_print(const char* markup) { console_print(nb::str(markup)); }

nb::str markup_line(std::initializer_list<LinePiece> pieces) {
    std::vector<std::string> values;  // the values' UTF-8, kept while the pieces point at it
    values.reserve(pieces.size());
    std::vector<MarkupPiece> parts;
    for (const LinePiece& piece : pieces) {
        if (piece.markup) {
            parts.push_back({piece.markup, false});
            continue;
        }
        // surrogatepass: a value that is not valid Unicode text still prints
        // as the console would print it on its own.
        values.push_back(
            pyglue::to_utf8(pyglue::visible_text(text_of(piece.value)), pyglue::Utf8Policy::SurrogatePass));
        parts.push_back({values.back(), true});
    }
    return pyglue::to_str(compose_markup(parts), pyglue::Utf8Policy::SurrogatePass);
}

}  // namespace cronvane
