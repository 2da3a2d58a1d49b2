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
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "composer.hpp"

namespace spawnlet::yaml {

namespace {

bool is_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Inserted characters, as character indexes in the text after each insertion,
// in the order inserted.
using Insertions = std::vector<std::size_t>;

// A character index in the rewritten text -> the same place in the input.
std::size_t original_index(std::size_t index, const Insertions& inserted) {
    for (auto it = inserted.rbegin(); it != inserted.rend(); ++it)
        if (index > *it) --index;
    return index;
}

// PyYAML skips a directive of any other name than YAML and TAG, and takes
// any 1.x version; libyaml refuses both. Rewrites the directive libyaml
// stopped at into something it reads the same way PyYAML does (a comment
// line, version 1.1 of the same length); false when PyYAML refuses it too.
bool rewrite_directive(std::string& text, const LibyamlError& error, std::vector<std::size_t>& skipped) {
    const Mark& at = error.context_mark ? *error.context_mark : error.problem_mark;
    std::size_t i = byte_offset(text, at.index);
    if (i >= text.size() || text[i] != '%') return false;
    if (error.id == LibyamlProblem::UnknownDirective) {
        std::size_t j = i + 1;
        while (j < text.size() && is_name_char(text[j])) ++j;
        if (j == i + 1 || !(text[j] == ' ' || is_line_end(text, j))) return false;
        text[i] = '#';
        skipped.push_back(at.index);
        return true;
    }
    if (error.id == LibyamlProblem::IncompatibleVersion && text.compare(i, 5, "%YAML") == 0) {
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
// or ">") makes libyaml read the scalar the same way.
bool rewrite_block_indentation(std::string& text, const LibyamlError& error, Insertions& inserted) {
    if (error.id != LibyamlProblem::BlockScalarTab || !error.context_mark) return false;
    const std::size_t header = byte_offset(text, error.context_mark->index);
    const std::size_t tab = byte_offset(text, error.problem_mark.index);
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
    max_indent = std::max(max_indent, error.problem_mark.column);
    const long parent = error.parser_indent;
    const long indent = std::max({long(max_indent), parent + 1, 1L});
    const long increment = parent >= 0 ? indent - parent : indent;
    if (increment < 1 || increment > 9) return false;
    text.insert(header + 1, 1, char('0' + increment));
    inserted.push_back(error.context_mark->index + 1);
    return true;
}

// The value of `digits` hex digits at byte i, or -1.
long hex_value(std::string_view text, std::size_t i, std::size_t digits) {
    if (i + digits > text.size()) return -1;
    long value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
        const int d = hex_digit(text[i + k]);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

// libyaml refuses escapes of lone surrogates ("\ud83d"); PyYAML keeps them in
// the string. Rewrites every such escape of the double-quoted scalar libyaml
// stopped in into one of a stand-in code point (same length), to be turned
// back into the surrogate.
bool rewrite_surrogate_escapes(std::string& text, const LibyamlError& error, char32_t stand_ins) {
    if (error.id != LibyamlProblem::InvalidEscapeCode || !error.context_mark) return false;
    std::size_t i = byte_offset(text, error.context_mark->index);
    if (i >= text.size() || text[i] != '"') return false;
    bool rewritten = false;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\') continue;
        const char kind = i + 1 < text.size() ? text[i + 1] : '\0';
        const std::size_t digits = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
        const long value = digits ? hex_value(text, i + 2, digits) : -1;
        if (value >= 0xD800 && value <= 0xDFFF) {
            unsigned long stand_in = stand_ins + (value - 0xD800);
            for (std::size_t k = digits; k-- > 0; stand_in >>= 4) text[i + 2 + k] = "0123456789ABCDEF"[stand_in & 0xF];
            rewritten = true;
        }
        ++i;  // the escaped character
    }
    return rewritten;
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
            const long value = hex ? hex_value(rest, hex, 4) : -1;
            if (value >= long(base) && value < long(base) + 0x800) free = false;
        }
        if (free) return base;
    }
    return 0;
}

// Restates, in one pass, the flow collection starting at character `start`
// where libyaml and PyYAML read ':' and '?' differently:
// - ':' before one of ",[]{}" is a value indicator for PyYAML, while libyaml
//   refuses it in a plain scalar: a space goes after it;
// - '?' where a node may start is a key indicator for PyYAML even with no
//   space after it: a space goes after it;
// - an empty key ("[? ]", "[?: x]") in a flow sequence is read wrongly by
//   libyaml: the key is stated (" !!null ").
// Quoted scalars, comments, tags and anchors are copied as they are. False
// when nothing needed restating.
bool rewrite_flow_collection(std::string& text, std::size_t start, Insertions& inserted) {
    std::size_t i = byte_offset(text, start);
    std::string out(text, 0, i);
    std::size_t chars = start;  // characters in `out`
    std::vector<bool> sequences;  // open collections, innermost last
    bool node_may_start = true;   // after an indicator: PyYAML reads '?' and quotes as such here
    bool after_properties = false;
    bool changed = false;
    auto copy = [&](std::size_t to) {
        for (; i < to; ++i) {
            chars += !is_continuation(text[i]);
            out.push_back(text[i]);
        }
    };
    auto insert = [&](std::string_view s) {
        for (char c : s) {
            inserted.push_back(chars);
            out.push_back(c);
            ++chars;
        }
        changed = true;
    };
    auto blank_or_end_at = [&](std::size_t k) { return k >= text.size() || is_blank(text[k]) || is_line_end(text, k); };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '[' || c == '{') {
            sequences.push_back(c == '[');
            copy(i + 1);
            node_may_start = true;
            after_properties = false;
        } else if (c == ']' || c == '}') {
            copy(i + 1);
            if (!sequences.empty()) sequences.pop_back();
            if (sequences.empty()) break;
            node_may_start = after_properties = false;
        } else if (c == ',') {
            copy(i + 1);
            node_may_start = true;
            after_properties = false;
        } else if (is_blank(c) || is_line_end(text, i)) {
            copy(i + std::max<std::size_t>(1, line_break_at(text, i)));
        } else if (c == '#' && (i == 0 || blank_or_end_at(i - 1))) {
            std::size_t end = i;
            while (!is_line_end(text, end)) ++end;
            copy(end);
        } else if ((c == '\'' || c == '"') && node_may_start) {
            std::size_t end = i + 1;
            while (end < text.size()) {
                if (c == '"' && text[end] == '\\') {
                    end += 2;
                } else if (text[end] == c) {
                    if (c == '\'' && end + 1 < text.size() && text[end + 1] == '\'') {
                        end += 2;
                    } else {
                        ++end;
                        break;
                    }
                } else {
                    ++end;
                }
            }
            copy(std::min(end, text.size()));
            node_may_start = after_properties = false;
        } else if ((c == '!' || c == '&') && node_may_start) {
            std::size_t end = i + 1;
            if (text.compare(i, 2, "!<") == 0) {
                end = text.find('>', i);
                end = end == std::string::npos ? text.size() : end + 1;
            }
            while (!blank_or_end_at(end) && !is_flow_indicator(text[end])) ++end;
            copy(end);
            after_properties = true;
        } else if (c == '?' && node_may_start && !after_properties && !sequences.empty()) {
            copy(i + 1);
            std::size_t next = i;
            while (next < text.size() && (is_blank(text[next]) || line_break_at(text, next)))
                next += std::max<std::size_t>(1, line_break_at(text, next));
            const bool empty_key = next >= text.size() || text[next] == ',' || text[next] == ']' || text[next] == '}' ||
                                   text[next] == ':';
            if (empty_key && sequences.back())
                insert(" !!null ");
            else if (!blank_or_end_at(i))
                insert(" ");
            node_may_start = true;
        } else if (c == ':' && (node_may_start || blank_or_end_at(i + 1) || is_flow_indicator(text[i + 1]))) {
            copy(i + 1);
            if (i < text.size() && is_flow_indicator(text[i])) insert(" ");
            node_may_start = true;
            after_properties = false;
        } else {
            // A plain scalar or an alias: up to a blank or a flow indicator.
            copy(i + 1);
            node_may_start = after_properties = false;
        }
    }
    if (!changed) return false;
    copy(text.size());
    text = std::move(out);
    return true;
}

// PyYAML reads ',', '[' and ']' as part of a tag ("!!str," is the tag
// "tag:yaml.org,2002:str,"); libyaml ends a tag there. Their URI escapes
// give libyaml the same tag. False when the tag at character `start` holds
// none of them.
bool rewrite_tag(std::string& text, std::size_t start, Insertions& inserted) {
    std::size_t i = byte_offset(text, start);
    if (i >= text.size() || text[i] != '!' || text.compare(i, 2, "!<") == 0) return false;
    static constexpr std::string_view kUriMarks = "-;/?:@&=+$,_.!~*'()[]%";
    bool changed = false;
    std::size_t chars = start;
    for (; i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) ||
                               kUriMarks.find(text[i]) != std::string_view::npos);
         ++i, ++chars) {
        const char c = text[i];
        if (c != ',' && c != '[' && c != ']') continue;
        text.replace(i, 1, c == ',' ? "%2C" : c == '[' ? "%5B" : "%5D");
        inserted.push_back(chars + 1);
        inserted.push_back(chars + 2);
        i += 2;
        chars += 2;
        changed = true;
    }
    return changed;
}

// Each re-reading parses the whole text again: a bound keeps a document
// with many places to restate from costing the square of its size. One
// re-reading restates a whole flow collection or quoted scalar.
constexpr int kMaxRereadings = 64;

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
    Insertions inserted;
    std::vector<std::size_t> skipped;
    // An error's marks, back in the input, and what it found there.
    auto in_input = [&](MarkedError& error) {
        if (restore_bom && error.found == U'\uFDD0') error.found = U'\uFEFF';
        for (std::optional<Mark>* mark : {&error.context_mark, &error.problem_mark})
            if (*mark) (*mark)->index = original_index((*mark)->index, inserted);
        finish_marks(error, utf8);
    };
    auto writable = [&]() -> std::string& {
        if (rewritten.empty()) rewritten.assign(utf8);
        return rewritten;
    };
    for (int rereadings = 0;; ++rereadings) {
        const bool may_reread = rereadings < kMaxRereadings;
        try {
            Document doc = compose_reading(input, {restore_bom, surrogate_stand_ins, &skipped});
            if (!inserted.empty())
                for (Node& node : doc.nodes) node.start.index = original_index(node.start.index, inserted);
            return doc;
        } catch (Rereading& retry) {
            if (!may_reread) {
                MarkedError limit;
                limit.problem = "found more than " + std::to_string(kMaxRereadings) +
                                " places where libyaml and PyYAML read the text differently";
                limit.problem_mark = Mark{retry.start, 0, 0};
                in_input(limit);
                throw limit;
            }
            std::string& text = writable();
            if (retry.kind == Rereading::Kind::TagCharacters) {
                if (!rewrite_tag(text, retry.start, inserted)) throw std::logic_error("a tag to restate held nothing to");
            } else if (!rewrite_flow_collection(text, retry.start, inserted)) {
                const std::size_t at = byte_offset(text, retry.at);
                text.insert(std::min(at + 1, text.size()), retry.insert);
                for (std::size_t k = 1; k <= retry.insert.size(); ++k) inserted.push_back(retry.at + k);
            }
            input = rewritten;
        } catch (LibyamlError& error) {
            if (may_reread) {
                std::string& text = writable();
                const bool tag = error.id == LibyamlProblem::TagEnd && error.context_mark &&
                                 rewrite_tag(text, error.context_mark->index, inserted);
                if (tag || rewrite_directive(text, error, skipped) || rewrite_block_indentation(text, error, inserted)) {
                    input = rewritten;
                    continue;
                }
                if (stand_ins && rewrite_surrogate_escapes(text, error, stand_ins)) {
                    surrogate_stand_ins = stand_ins;
                    input = rewritten;
                    continue;
                }
            }
            MarkedError translated = translate(error, input);
            in_input(translated);
            throw translated;
        } catch (MarkedError& error) {
            in_input(error);
            throw;
        }
    }
}

}  // namespace spawnlet::yaml
