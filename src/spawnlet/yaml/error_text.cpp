/*
 * Turns a marked error into message text in three steps that build on each other. finish_marks
 * first replaces each mark that is set with one recomputed from its character index. format_error
 * then joins the context, the problem and their marks line by line, calling format_mark for the
 * position text and optional source excerpt.
 */
#include "error_text.hpp"

#include <string>

namespace spawnlet::yaml {

std::string format_mark(std::string_view name, const Mark& mark, const std::u32string* buffer,
                        std::size_t pointer) {
    std::string out = "  in \"";
    out.append(name);
    out += "\", line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
    if (!buffer) return out;

    // The source line around the position, cut to about 75 characters with
    // " ... " on a cut side, then a caret under the position.
    constexpr double half = 75 / 2.0 - 1;
    // Reading past the buffer gives NUL, which counts as a line end.
    auto at = [&](std::size_t k) -> char32_t { return k < buffer->size() ? (*buffer)[k] : U'\0'; };
    auto is_end = [](char32_t c) { return c == U'\0' || is_line_break(c); };
    std::string_view head, tail;
    std::size_t start = pointer;
    // The left side is cut at 37 characters: stepping forward 5 keeps 32, and the 5-character "
    // ... " brings the width back to 37.
    while (start > 0 && !is_end(at(start - 1))) {
        --start;
        if (double(pointer - start) > half) {
            head = " ... ";
            start += 5;
            break;
        }
    }
    std::size_t end = pointer;
    while (end < buffer->size() && !is_end(at(end))) {
        ++end;
        if (double(end - pointer) > half) {
            tail = " ... ";
            end -= 5;
            break;
        }
    }
    out += ":\n    ";
    out.append(head);
    for (std::size_t k = start; k < end; ++k) append_utf8(out, at(k));
    out.append(tail);
    out += '\n';
    // With a cut left side this is 4 + 32 + 5 = 41 spaces before the caret.
    out.append(4 + (pointer - start) + head.size(), ' ');
    out += '^';
    return out;
}

void finish_marks(MarkedError& error, std::string_view text) {
    for (std::optional<Mark>* mark : {&error.context_mark, &error.problem_mark})
        if (*mark) **mark = mark_at(text, (*mark)->index);
}

std::string format_error(const MarkedError& error, std::string_view name, const std::u32string* buffer) {
    auto mark_text = [&](const Mark& m) { return format_mark(name, m, buffer, m.index); };
    std::string out;
    auto line = [&](const std::string& text) {
        if (!out.empty()) out += '\n';
        out += text;
    };
    if (!error.context.empty()) line(error.context);
    // The context mark is dropped when the problem mark has the same line and column, so one
    // position is not printed twice.
    if (error.context_mark &&
        (error.problem.empty() || !error.problem_mark || error.context_mark->line != error.problem_mark->line ||
         error.context_mark->column != error.problem_mark->column))
        line(mark_text(*error.context_mark));
    if (!error.problem.empty()) line(error.problem);
    if (error.problem_mark) line(mark_text(*error.problem_mark));
    return out;
}

}  // namespace spawnlet::yaml
