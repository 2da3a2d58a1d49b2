// Console lines that mix fixed markup with values printed as they are.
//
// rich reads "[" followed by a lower-case letter, "#", "/" or "@" and closed by
// the next "]" (with no "[" between) as a tag, and backslashes only in front of
// a "[": before a tag an odd run escapes the tag and every pair shows one
// backslash; before any other "[" one backslash is dropped. A value
// is therefore made literal against the whole line it ends up in, not on its
// own: a "[" in one value may close on a "]" in the next one, and whether a
// value's trailing backslashes need doubling depends on what follows it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cronvane {

struct MarkupPiece {
    std::string_view text;  // UTF-8
    bool literal;           // a value, to be shown exactly; else fixed markup without backslashes
};

// The pieces joined into one markup text that renders every literal piece as
// its text and keeps every tag of the fixed pieces.
std::string compose_markup(std::span<const MarkupPiece> pieces);

}  // namespace cronvane
