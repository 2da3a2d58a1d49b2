// Errors in PyYAML's shape and words: the marked error and the text of its
// marks.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "text.hpp"

namespace spawnlet::yaml {

// A scanner, parser, composer or constructor error: a context with its mark,
// a problem with its mark. Marks hold character indexes into the text as
// given; lines and columns are worked out again from the index when the
// error is raised. When `found` is set, the problem reads problem + the
// repr of that character + problem_tail (the repr is Python's).
struct MarkedError : std::exception {
    // The stage that found it, which names the class raised for it
    // (yaml.scanner.ScannerError, ...).
    enum class Stage { Scanner, Parser, Composer, Constructor };

    explicit MarkedError(Stage stage) : stage(stage) {}

    Stage stage;
    std::string context;
    std::optional<Mark> context_mark;
    std::string problem;
    std::optional<Mark> problem_mark;
    std::optional<char32_t> found;
    std::string problem_tail;

    const char* what() const noexcept override { return problem.c_str(); }
};

// Lines and columns of the error's marks worked out from their indexes into
// `text`, as PyYAML counts them.
void finish_marks(MarkedError& error, std::string_view text);

// `  in "name", line L, column C` and, when `buffer` is given, ":" and the
// source line with a caret under the position (`pointer` is the character
// index into buffer).
std::string format_mark(std::string_view name, const Mark& mark, const std::u32string* buffer,
                        std::size_t pointer);

// The message text PyYAML gives such an error (problem complete), with
// `name` in the marks; `buffer` (the whole input as code points) asks for
// the source line under each mark.
std::string format_error(const MarkedError& error, std::string_view name, const std::u32string* buffer);

}  // namespace spawnlet::yaml
