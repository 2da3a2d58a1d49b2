// Reading again what libyaml reads differently from PyYAML.
//
// Where libyaml refuses or misreads input that PyYAML's scanner reads, and the
// difference is local, the text is rewritten into a form libyaml reads the
// way PyYAML reads the original, and read again: unknown directives become
// comments, block scalars get their indentation stated, lone-surrogate escapes
// get stand-ins, a space goes after ':' or '?' where PyYAML takes them for
// indicators. Inserted characters are recorded so that marks point into the
// original text.
#include <algorithm>
#include <string>
#include <vector>

#include "document.hpp"

namespace spawnlet::yaml {

namespace {

bool is_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool is_line_end(std::string_view s, std::size_t i) {
    return i >= s.size() || s[i] == '\n' || s[i] == '\r' || s.substr(i, 2) == "\xC2\x85" ||
           s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9";
}

// PyYAML skips a directive of any other name than YAML and TAG, and takes
// any 1.x version; libyaml refuses both. Rewrites the directive libyaml
// stopped at into something it reads the same way PyYAML does (a comment
// line, version 1.1 of the same length); false when PyYAML refuses it too.
bool rewrite_directive(std::string& text, const MarkedError& error, std::vector<std::size_t>& skipped) {
    const Mark& at = error.context_mark ? *error.context_mark : *error.problem_mark;
    std::size_t i = byte_offset(text, at.index);
    if (i >= text.size() || text[i] != '%') return false;
    if (error.problem == "found unknown directive name") {
        std::size_t j = i + 1;
        while (j < text.size() && is_name_char(text[j])) ++j;
        if (j == i + 1 || !(j >= text.size() || text[j] == ' ' || is_line_end(text, j))) return false;
        text[i] = '#';
        skipped.push_back(at.index);
        return true;
    }
    if (error.problem == "found incompatible YAML document" && text.compare(i, 5, "%YAML") == 0) {
        std::size_t j = i + 5;
        while (j < text.size() && text[j] == ' ') ++j;
        std::size_t major = j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j - major != 1 || text[major] != '1' || j >= text.size() || text[j] != '.') return false;
        std::size_t minor = ++j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j == minor) return false;
        for (std::size_t k = minor; k + 1 < j; ++k) text[k] = '0';
        text[j - 1] = '1';
        return true;
    }
    return false;
}


// PyYAML finds the indentation of a block scalar by counting the spaces of
// its first lines and takes a tab after them as content; libyaml refuses the
// tab. Stating the indentation it would find (an indicator digit after "|"
// or ">") makes libyaml read the scalar the same way. The inserted character
// is recorded so that marks can be moved back.
bool rewrite_block_indentation(std::string& text, const MarkedError& error, std::vector<std::size_t>& inserted) {
    if (error.problem != "found a tab character where an indentation space is expected" || !error.context_mark ||
        !error.problem_mark)
        return false;
    const std::size_t header = byte_offset(text, error.context_mark->index);
    const std::size_t tab = byte_offset(text, error.problem_mark->index);
    if (header >= text.size() || (text[header] != '|' && text[header] != '>') || tab <= header) return false;
    // The indicators right after "|" or ">"; a digit among them states the
    // indentation already. A digit in a comment on that line states nothing.
    std::size_t i = header + 1;
    for (; i < tab && (text[i] == '+' || text[i] == '-' || (text[i] >= '0' && text[i] <= '9')); ++i)
        if (text[i] != '+' && text[i] != '-') return false;
    while (i < tab && text[i] != '\n' && text[i] != '\r') ++i;
    // The most leading spaces of the lines up to the tab's.
    std::size_t max_indent = 0;
    while (i < tab) {
        while (i < tab && (text[i] == '\n' || text[i] == '\r')) ++i;
        std::size_t spaces = 0;
        while (i < tab && text[i] == ' ') ++i, ++spaces;
        if (i < tab && text[i] != '\n' && text[i] != '\r') return false;
        max_indent = std::max(max_indent, spaces);
    }
    max_indent = std::max(max_indent, error.problem_mark->column);
    const long parent = error.parser_indent;
    const long indent = std::max({long(max_indent), parent + 1, 1L});
    const long increment = parent >= 0 ? indent - parent : indent;
    if (increment < 1 || increment > 9) return false;
    text.insert(header + 1, 1, char('0' + increment));
    inserted.push_back(error.context_mark->index + 1);
    return true;
}

// libyaml refuses escapes of lone surrogates ("\ud83d"); PyYAML keeps them in
// the string. Rewrites the escape libyaml stopped at into one of a stand-in
// code point (same length), to be turned back into the surrogate.
bool rewrite_surrogate_escape(std::string& text, const MarkedError& error, char32_t stand_ins) {
    if (error.problem != "found invalid Unicode character escape code" || !error.problem_mark) return false;
    const std::size_t i = byte_offset(text, error.problem_mark->index);
    if (i < 2 || text[i - 2] != '\\' || (text[i - 1] != 'u' && text[i - 1] != 'U')) return false;
    const std::size_t digits = text[i - 1] == 'u' ? 4 : 8;
    if (i + digits > text.size()) return false;
    unsigned long value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
        char c = text[i + k];
        int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
        if (d < 0) return false;
        value = value * 16 + unsigned(d);
    }
    if (value < 0xD800 || value > 0xDFFF) return false;
    unsigned long stand_in = stand_ins + (value - 0xD800);
    for (std::size_t k = digits; k-- > 0; stand_in >>= 4) text[i + k] = "0123456789ABCDEF"[stand_in & 0xF];
    return true;
}

// A block of 2048 private-use code points that the input holds neither as
// text nor as an escape, to stand in for surrogates; 0 if there is none.
char32_t free_stand_ins(std::string_view utf8) {
    for (char32_t base : {U'\xE000', U'\xE800', U'\xF000'}) {
        bool free = true;
        const char lead = char(0xE0 | (base >> 12));
        const unsigned second_first = 0x80 | ((base >> 6) & 0x3F);
        for (std::size_t i = utf8.find(lead); free && i != std::string_view::npos; i = utf8.find(lead, i + 1)) {
            unsigned second = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
            if (second >= second_first && second < second_first + 0x20) free = false;
        }
        for (std::size_t i = utf8.find('\\'); free && i != std::string_view::npos; i = utf8.find('\\', i + 1)) {
            std::string_view rest = utf8.substr(i + 1);
            std::size_t hex = rest.substr(0, 1) == "u" ? 1 : rest.substr(0, 5) == "U0000" ? 5 : 0;
            if (!hex || rest.size() < hex + 4) continue;
            unsigned long value = 0;
            bool digits = true;
            for (char c : rest.substr(hex, 4)) {
                int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
                digits = digits && d >= 0;
                value = value * 16 + unsigned(d < 0 ? 0 : d);
            }
            if (digits && value >= base && value < base + 0x800) free = false;
        }
        if (free) return base;
    }
    return 0;
}

// A character index in the rewritten text -> the same place in the input.
std::size_t original_index(std::size_t index, const std::vector<std::size_t>& inserted) {
    for (auto it = inserted.rbegin(); it != inserted.rend(); ++it)
        if (index > *it) --index;
    return index;
}

}  // namespace

Document compose(std::string_view utf8) {
    std::string rewritten;
    std::string_view input = utf8;
    // libyaml skips U+FEFF at the start of any line; PyYAML reads it as text
    // after the start of the stream. A stand-in of the same length that
    // libyaml reads as text (U+FDD0, a noncharacter) keeps it, unless the
    // input has that already.
    bool restore_bom = false;
    if (utf8.find("\xEF\xBB\xBF") != std::string_view::npos && utf8.find("\xEF\xB7\x90") == std::string_view::npos) {
        rewritten.assign(utf8);
        for (std::size_t i = rewritten.find("\xEF\xBB\xBF"); i != std::string::npos; i = rewritten.find("\xEF\xBB\xBF", i + 3))
            rewritten.replace(i, 3, "\xEF\xB7\x90");
        input = rewritten;
        restore_bom = true;
    }
    const char32_t stand_ins = free_stand_ins(utf8);
    char32_t surrogate_stand_ins = 0;
    std::vector<std::size_t> inserted, skipped;
    // Each re-reading parses the whole text again: a bound keeps a document
    // full of such places from costing the square of its size.
    constexpr int kMaxRereadings = 64;
    for (int rereadings = 0;; ++rereadings) {
        try {
            Document doc = compose_reading(input, {restore_bom, surrogate_stand_ins, &skipped});
            if (!inserted.empty())
                for (Node& node : doc.nodes) node.start.index = original_index(node.start.index, inserted);
            return doc;
        } catch (MarkedError& error) {
            if (rewritten.empty()) rewritten.assign(utf8);
            if (!error.insert_after && error.problem == "found unexpected ':'" && !error.snippet && error.problem_mark)
                error.insert_after = error.problem_mark->index;  // "{a:,b}": ':' is a value indicator
            const bool may_reread = rereadings < kMaxRereadings;
            if (error.insert_after && !may_reread) {
                MarkedError limit;
                limit.problem = "found more than " + std::to_string(kMaxRereadings) +
                                " places where ':' or '?' need re-reading";
                limit.problem_mark = mark_at(rewritten, *error.insert_after);
                limit.problem_mark->index = original_index(limit.problem_mark->index, inserted);
                throw limit;
            }
            if (error.insert_after) {
                std::size_t at = byte_offset(rewritten, *error.insert_after);
                rewritten.insert(std::min(at + 1, rewritten.size()), error.insert_text);
                for (std::size_t k = 1; k <= error.insert_text.size(); ++k) inserted.push_back(*error.insert_after + k);
                input = rewritten;
                continue;
            }
            if (may_reread && !error.snippet && (error.context_mark || error.problem_mark)) {
                if (rewrite_directive(rewritten, error, skipped) ||
                    rewrite_block_indentation(rewritten, error, inserted)) {
                    input = rewritten;
                    continue;
                }
                if (stand_ins && rewrite_surrogate_escape(rewritten, error, stand_ins)) {
                    surrogate_stand_ins = stand_ins;
                    input = rewritten;
                    continue;
                }
            }
            if (error.context_mark) error.context_mark->index = original_index(error.context_mark->index, inserted);
            if (error.problem_mark) error.problem_mark->index = original_index(error.problem_mark->index, inserted);
            throw;
        }
    }
}


}  // namespace spawnlet::yaml
