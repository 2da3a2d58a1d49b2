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

std::string missing_arguments_message(std::string_view func, const std::vector<std::string>& names,
                                      std::string_view kind) {
    std::string text(func);
    text.append("() missing ").append(std::to_string(names.size())).append(" required ").append(kind);
    text.append(" argument");
    if (names.size() != 1) text.push_back('s');
    text.append(": ");
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // 'a' and 'b'; 'a', 'b', and 'c'
            if (names.size() > 2) text.push_back(',');
            text.append(i + 1 == names.size() ? " and " : " ");
        }
        text.append("'").append(names[i]).append("'");
    }
    return text;
}

std::string too_many_positional_message(std::string_view func, size_t required, size_t accepted,
                                        size_t given, size_t keyword_only_given) {
    std::string text(func);
    text.append("() takes ");
    if (required == accepted)
        text.append(std::to_string(accepted));
    else
        text.append("from ").append(std::to_string(required)).append(" to ").append(std::to_string(accepted));
    text.append(" positional argument");
    if (accepted != 1 || required != accepted) text.push_back('s');
    text.append(" but ").append(std::to_string(given));
    if (keyword_only_given) {
        text.append(" positional argument").append(given != 1 ? "s" : "");
        text.append(" (and ").append(std::to_string(keyword_only_given)).append(" keyword-only argument");
        text.append(keyword_only_given != 1 ? "s)" : ")");
    }
    text.append(given == 1 && !keyword_only_given ? " was" : " were").append(" given");
    return text;
}

std::string unexpected_keyword_message(std::string_view func, std::string_view keyword) {
    std::string text(func);
    text.append("() got an unexpected keyword argument '").append(keyword).append("'");
    return text;
}

std::string multiple_values_message(std::string_view func, std::string_view name) {
    std::string text(func);
    text.append("() got multiple values for argument '").append(name).append("'");
    return text;
}

std::string positional_only_as_keyword_message(std::string_view func, const std::vector<std::string>& names) {
    std::string text(func);
    text.append("() got some positional-only arguments passed as keyword arguments: '");
    for (size_t i = 0; i < names.size(); ++i) text.append(i ? ", " : "").append(names[i]);
    text.push_back('\'');
    return text;
}

}  // namespace pyglue
