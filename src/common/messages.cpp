#include "pyglue/messages.hpp"

namespace pyglue {

std::string type_mismatch_message(std::string_view arg, std::string_view expected,
                                  std::string_view given) {
    std::string text;
    text.reserve(arg.size() + expected.size() + given.size() + 16);
    text.append(arg).append(" must be ").append(expected).append(", not ").append(given);
    return text;
}

std::string optional_type_mismatch_message(std::string_view arg, std::string_view expected,
                                           std::string_view given) {
    std::string both(expected);
    both.append(" or None");
    return type_mismatch_message(arg, both, given);
}

}  // namespace pyglue
