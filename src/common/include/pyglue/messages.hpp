// Texts of the errors raised by the argument checks, kept free of Python so
// they can be unit-tested on their own.
#pragma once

#include <string>
#include <string_view>

namespace pyglue {

// "kb_names must be list, not tuple"
std::string type_mismatch_message(std::string_view arg, std::string_view expected,
                                  std::string_view given);

// "url must be str or None, not int"
std::string optional_type_mismatch_message(std::string_view arg, std::string_view expected,
                                           std::string_view given);

}  // namespace pyglue
