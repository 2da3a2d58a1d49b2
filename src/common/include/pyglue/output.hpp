// Printing, done the way print() does it, so that a host which replaces
// sys.stdout sees the replacement used.
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

namespace pyglue {

namespace nb = nanobind;

// print(text): writes text and "\n" to sys.stdout as it is now. Like print(),
// does nothing when sys.stdout is None.
void print_line(std::string_view utf8_text);

// print(text) for a Python str.
void print_line(nb::handle text);

}  // namespace pyglue
