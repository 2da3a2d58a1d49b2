// The module's console (its `console` attribute as it is now) and the lines
// printed on it, fixed markup mixed with values shown exactly.
#pragma once

#include <initializer_list>

#include <nanobind/nanobind.h>

namespace cronvane {

namespace nb = nanobind;

// console.print(renderable) on the module's console.
void console_print(nb::handle renderable);

// console.print(markup) for a UTF-8 markup literal.
void console_print(const char* markup);

// A value shown as its text, exactly, inside a console line.
struct Shown {
    nb::handle value;
};
inline Shown shown(nb::handle value) { return {value}; }

// One piece of a console line: fixed markup (a UTF-8 literal) or a shown value.
struct LinePiece {
    LinePiece(const char* markup) : markup(markup) {}
    LinePiece(Shown shown) : value(shown.value) {}
    const char* markup = nullptr;
    nb::handle value;
};

// The markup of one console line made of these pieces, in order.
nb::str markup_line(std::initializer_list<LinePiece> pieces);

}  // namespace cronvane
