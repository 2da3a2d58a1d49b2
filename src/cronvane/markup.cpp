#include "markup.hpp"

#include <vector>

namespace cronvane {

namespace {

bool opens_tag(char c) { return (c >= 'a' && c <= 'z') || c == '#' || c == '/' || c == '@'; }

// The index of the "]" that closes a tag opened at `open`, or npos.
size_t tag_end(const std::string& line, size_t open) {
    if (open + 1 >= line.size() || !opens_tag(line[open + 1])) return std::string::npos;
    size_t close = line.find_first_of("[]", open + 2);
    return close != std::string::npos && line[close] == ']' ? close : std::string::npos;
}

}  // namespace

std::string compose_markup(std::span<const MarkupPiece> pieces) {
    std::string line;
    std::vector<bool> literal;  // per byte of `line`
    for (const MarkupPiece& piece : pieces) {
        line.append(piece.text);
        literal.insert(literal.end(), piece.text.size(), piece.literal);
    }

    std::string out;
    out.reserve(line.size() + line.size() / 8);
    size_t copied = 0;  // line[0, copied) is in `out`
    for (size_t open = line.find('['); open != std::string::npos; open = line.find('[', open + 1)) {
        size_t run = open;  // the backslashes in front of this "[", all a value's own
        while (run > copied && line[run - 1] == '\\') --run;
        const size_t backslashes = open - run;
        size_t close = tag_end(line, open);
        if (close == std::string::npos && backslashes == 0) continue;
        out.append(line, copied, run - copied);
        if (close == std::string::npos) {
            // Text, not a tag: rich drops one backslash in front of it.
            out.append(backslashes + 1, '\\');
            copied = open;
            continue;
        }
        // A tag: each pair of backslashes shows one, and one more escapes a
        // tag that a value opened.
        out.append(2 * backslashes + (literal[open] ? 1 : 0), '\\');
        out.append(line, open, close + 1 - open);
        copied = close + 1;
        open = close;
    }
    out.append(line, copied, std::string::npos);
    return out;
}

}  // namespace cronvane
