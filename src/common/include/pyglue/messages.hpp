// Texts of the errors raised by the argument checks, kept free of Python so
// they can be unit-tested on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pyglue {

// "kb_names must be list, not tuple"
std::string type_mismatch_message(std::string_view arg, std::string_view expected,
                                  std::string_view given);

// "url must be str or None, not int"
std::string optional_type_mismatch_message(std::string_view arg, std::string_view expected,
                                           std::string_view given);

// Argument-binding errors, worded as CPython words them for a Python function
// called `func` (a qualified name such as "ScheduleHandler.create").

// "f() missing 2 required positional arguments: 'a' and 'b'"; `kind` is
// "positional" or "keyword-only".
std::string missing_arguments_message(std::string_view func, const std::vector<std::string>& names,
                                      std::string_view kind = "positional");

// "f() takes 1 positional argument but 2 were given",
// "f() takes from 1 to 3 positional arguments but 4 were given",
// "f() takes 1 positional argument but 2 positional arguments (and 1 keyword-only argument) were given"
std::string too_many_positional_message(std::string_view func, size_t required, size_t accepted,
                                        size_t given, size_t keyword_only_given = 0);

// "f() got an unexpected keyword argument 'x'"
std::string unexpected_keyword_message(std::string_view func, std::string_view keyword);

// "f() got multiple values for argument 'a'"
std::string multiple_values_message(std::string_view func, std::string_view name);

// "f() got some positional-only arguments passed as keyword arguments: 'a, b'"
std::string positional_only_as_keyword_message(std::string_view func, const std::vector<std::string>& names);

}  // namespace pyglue
