// Text from outside shown on a terminal.
//
// A server's message or a name kept by another service may carry escape
// sequences (ESC, CSI, OSC, or their one-character C1 forms) that, printed as
// they are, clear the screen, retitle the window or write the clipboard.
#pragma once

#include <nanobind/nanobind.h>

namespace pyglue {

namespace nb = nanobind;

// `text` (a str) with every control character other than line feed and tab
// (U+0000-U+001F, U+007F-U+009F) written as repr() writes it: "\r", "\x1b",
// "\x9b". Everything else, non-ASCII text and emoji included, stays as it is;
// text without such characters is returned itself.
nb::str visible_text(nb::handle text);

}  // namespace pyglue
