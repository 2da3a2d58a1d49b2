// Reading again what libyaml reads differently from PyYAML.
//
// Where libyaml refuses or misreads input that PyYAML's scanner reads, and the
// difference is local, the text is rewritten into a form libyaml reads the
// way PyYAML reads the original, and read again: unknown directives become
// comments, block scalars get their indentation stated, lone-surrogate escapes
// get stand-ins, a space goes after ':' or '?' where PyYAML takes them for
// indicators. Inserted characters are recorded so that marks point into the
// original text. Places of one kind are restated together where the text
// shows them (flow collections, surrogate escapes, a run of directives), so
// that the number of readings does not grow with the number of places.
#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "composer.hpp"

namespace spawnlet::yaml {

namespace {


// Characters inserted into the text, as sorted character indexes in the
// text as it is now, so that an index maps back in logarithmic time.
class Insertions {
  public:
    // One character inserted at `index` of the text as it is now.
    void add(std::size_t index) {
        auto at = std::lower_bound(positions_.begin(), positions_.end(), index);
        for (auto later = at; later != positions_.end(); ++later) ++*later;
        positions_.insert(at, index);
    }
    // A character index in the rewritten text -> the same place in the input.
    std::size_t original(std::size_t index) const {
        return index - std::size_t(std::lower_bound(positions_.begin(), positions_.end(), index) - positions_.begin());
    }
    bool empty() const { return positions_.empty(); }

  private:
    std::vector<std::size_t> positions_;
};

// Turns the directive at byte i into a comment, if its name is one that
// PyYAML skips (any but YAML and TAG, followed by a space or the line's end).
bool skip_unknown_directive(std::string& text, std::size_t i) {
    if (i >= text.size() || text[i] != '%') return false;
    std::size_t j = i + 1;
    while (j < text.size() && is_word_char(text[j])) ++j;
    if (j == i + 1 || !(text[j] == ' ' || is_line_end(text, j))) return false;
    const std::string_view name = std::string_view(text).substr(i + 1, j - i - 1);
    if (name == "YAML" || name == "TAG") return false;
    text[i] = '#';
    return true;
}

// PyYAML takes any version 1.x, its numbers of any length; libyaml takes
// 1.1 and 1.2, of nine digits a number at most. Restates the version after
// "%YAML" at byte i as one libyaml reads as PyYAML does: 1.1 for major
// version 1, 2.1 for any other, moved right by spaces so that what follows
// it stays where it was. False when PyYAML refuses it as libyaml does.
bool restate_version(std::string& text, std::size_t i) {
    while (i < text.size() && text[i] == ' ') ++i;
    auto digits_from = [&](std::size_t k) {
        while (k < text.size() && is_ascii_digit(text[k])) ++k;
        return k;
    };
    const std::size_t major_end = digits_from(i);
    if (major_end == i) return false;
    const std::size_t first_nonzero = text.find_first_not_of('0', i);
    const bool version_1 = first_nonzero == major_end - 1 && text[first_nonzero] == '1';
    std::string restated(version_1 ? "1" : "2");
    std::size_t end = major_end;
    if (end < text.size() && text[end] == '.') {
        restated += '.';
        const std::size_t minor_end = digits_from(end + 1);
        if (minor_end > end + 1) restated += '1';
        end = minor_end;
    }
    if (text.compare(i, end - i, restated) == 0) return false;
    text.replace(i, end - i, std::string(end - i - restated.size(), ' ') + restated);
    return true;
}

// PyYAML skips a directive of any other name than YAML and TAG, and takes
// any 1.x version; libyaml refuses both. Rewrites the directive libyaml
// stopped at into something it reads the same way PyYAML does (a comment
// line, version 1.1 of the same length); false when PyYAML refuses it too.
bool rewrite_directive(std::string& text, const LibyamlError& error, std::vector<std::size_t>& skipped,
                       Insertions& inserted) {
    const Mark& at = error.context_mark ? *error.context_mark : error.problem_mark;
    std::size_t i = byte_offset(text, at.index);
    if (i >= text.size() || text[i] != '%') return false;
    if (error.id == LibyamlProblem::UnknownDirective) {
        if (!skip_unknown_directive(text, i)) return false;
        if (error.in_block_document) {
            // A directive ends the document it stands in; "... " before it
            // ends it for libyaml too.
            text.insert(i, "... ");
            for (std::size_t k = 0; k < 4; ++k) inserted.add(at.index + k);
            i += 4;
        }
        skipped.push_back(at.index);
        // The directives on the lines after it, up to the first line that is
        // neither a directive nor a comment, are skipped in the same pass.
        std::size_t chars = at.index + (error.in_block_document ? 4 : 0);  // at byte i
        for (std::size_t line = i; line < text.size();) {
            std::size_t end = line;
            while (!is_line_end(text, end)) chars += !is_continuation_byte(text[end++]);
            line = end + line_break_at(text, end);
            for (std::size_t k = end; k < line; ++k) chars += !is_continuation_byte(text[k]);
            std::size_t first = line;
            while (first < text.size() && is_blank(text[first])) ++first;
            if (is_line_end(text, first) || text[first] == '#') continue;
            if (!skip_unknown_directive(text, line)) break;
            skipped.push_back(chars);
        }
        return true;
    }
    if ((error.id == LibyamlProblem::IncompatibleVersion || error.id == LibyamlProblem::LongVersion) &&
        text.compare(i, 5, "%YAML") == 0)
        return restate_version(text, i + 5);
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
    while (i < tab && !is_line_end(text, i)) ++i;
    // The most leading spaces of the lines up to the tab's, which must hold
    // nothing else: a line of content has set the indentation already.
    std::size_t max_indent = 0;
    while (i < tab) {
        while (std::size_t length = i < tab ? line_break_at(text, i) : 0) i += length;
        std::size_t spaces = 0;
        while (i < tab && text[i] == ' ') ++i, ++spaces;
        if (i < tab && !line_break_at(text, i)) return false;
        max_indent = std::max(max_indent, spaces);
    }
    max_indent = std::max(max_indent, error.problem_mark.column);
    const long parent = error.parser_indent;
    const long indent = std::max({long(max_indent), parent + 1, 1L});
    const long increment = parent >= 0 ? indent - parent : indent;
    if (increment < 1 || increment > 9) return false;
    text.insert(header + 1, 1, char('0' + increment));
    inserted.add(error.context_mark->index + 1);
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

// Gives the escape at byte i (a backslash) of a lone surrogate a stand-in
// code point (same length), to be turned back into the surrogate; false
// when it escapes something else.
bool restate_surrogate_escape(std::string& text, std::size_t i, char32_t stand_ins) {
    const char kind = i + 1 < text.size() ? text[i + 1] : '\0';
    const std::size_t digits = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    const long value = digits ? hex_value(text, i + 2, digits) : -1;
    if (value < 0xD800 || value > 0xDFFF) return false;
    unsigned long stand_in = stand_ins + (value - 0xD800);
    for (std::size_t k = digits; k-- > 0; stand_in >>= 4) text[i + 2 + k] = "0123456789ABCDEF"[stand_in & 0xF];
    return true;
}

// libyaml refuses escapes of lone surrogates ("\ud83d"); PyYAML keeps them in
// the string. Restates every such escape of the double-quoted scalar libyaml
// stopped in.
bool rewrite_surrogate_escapes(std::string& text, const LibyamlError& error, char32_t stand_ins) {
    if (error.id != LibyamlProblem::InvalidEscapeCode || !error.context_mark) return false;
    std::size_t i = byte_offset(text, error.context_mark->index);
    if (i >= text.size() || text[i] != '"') return false;
    bool rewritten = false;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\') continue;
        rewritten |= restate_surrogate_escape(text, i, stand_ins);
        ++i;  // the escaped character
    }
    return rewritten;
}

// Restates every lone-surrogate escape the text seems to hold but those at
// `excluded` (sorted indexes in the input). A guess: a backslash outside a
// double-quoted scalar escapes nothing, so the reading confirms each one;
// their indexes in the input go to `guessed`.
void guess_surrogate_escapes(std::string& text, char32_t stand_ins, const Insertions& inserted,
                             const std::vector<std::size_t>& excluded, std::vector<std::size_t>& guessed) {
    std::size_t chars = 0;  // characters up to and with byte i
    for (std::size_t i = 0; i < text.size(); ++i) {
        chars += !is_continuation_byte(text[i]);
        if (text[i] != '\\') continue;
        const std::size_t original = inserted.original(chars - 1);
        if (!std::binary_search(excluded.begin(), excluded.end(), original) &&
            restate_surrogate_escape(text, i, stand_ins))
            guessed.push_back(original);
        if (++i < text.size()) chars += !is_continuation_byte(text[i]);  // the escaped character
    }
}

// The code points of three UTF-8 bytes that the input holds, as characters
// or as escapes a double-quoted scalar may turn into them: what no stand-in
// may be. Stand-ins are of that length so that restoring one changes no
// offsets.
class HeldCodePoints {
  public:
    explicit HeldCodePoints(std::string_view utf8) {
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(utf8[i]);
            if ((c & 0xF0) == 0xE0) {
                hold(code_point_at(utf8, i));
            } else if (c == '\\' && i + 1 < utf8.size()) {
                const char kind = utf8[i + 1];  // a character of its own too, looked at next
                const long value = kind == 'u' ? hex_value(utf8, i + 2, 4) : kind == 'U' ? hex_value(utf8, i + 2, 8)
                                 : kind == 'L' ? 0x2028 : kind == 'P' ? 0x2029 : -1;
                if (value >= 0 && value < 0x10000) hold(char32_t(value));
            }
        }
    }
    // A code point of the range [first, first + count) that the input holds.
    bool any(char32_t first, char32_t count) const {
        for (char32_t c = first; c < first + count; ++c)
            if (held_[c]) return true;
        return false;
    }

  private:
    void hold(char32_t c) {
        if (c < held_.size()) held_[c] = true;
    }
    std::vector<bool> held_ = std::vector<bool>(0x10000);
};

// Whether libyaml reads the code point as a character of text, nothing else.
bool is_plain_text_for_libyaml(char32_t c) {
    return c >= 0x800 && c <= 0xFFFD && !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFEFF && c != 0x2028 && c != 0x2029;
}

// A code point the input does not hold to stand for U+FEFF: a noncharacter
// if one is free, else any other; 0 if there is none.
char32_t bom_stand_in(const HeldCodePoints& held) {
    for (char32_t c = 0xFDD0; c <= 0xFDEF; ++c)
        if (!held.any(c, 1)) return c;
    for (char32_t c = 0x800; c <= 0xFFFD; ++c)
        if (is_plain_text_for_libyaml(c) && !held.any(c, 1)) return c;
    return 0;
}

// A block of 2048 code points the input does not hold and `taken` is not
// in, to stand for the surrogates U+D800...U+DFFF; private-use blocks
// first. The block starts at a multiple of 2048, so that a stand-in and its
// surrogate differ in their first two UTF-8 bytes alone. 0 if there is none.
char32_t surrogate_stand_in_block(const HeldCodePoints& held, char32_t taken) {
    constexpr char32_t kSize = 0x800;
    auto free = [&](char32_t base) {
        for (char32_t c = base; c < base + kSize; ++c)
            if (!is_plain_text_for_libyaml(c) || c == taken) return false;
        return !held.any(base, kSize);
    };
    for (char32_t base : {U'\xE000', U'\xE800', U'\xF000'})
        if (free(base)) return base;
    for (char32_t base = kSize; base < 0xD800; base += kSize)
        if (free(base)) return base;
    return 0;
}

// Copies the text onto a new one, restating flow collections on the way
// where libyaml and PyYAML read ':' and '?' differently:
// - ':' before one of ",[]{}" is a value indicator for PyYAML, while libyaml
//   refuses it in a plain scalar: a space goes after it;
// - '?' where a node may start is a key indicator for PyYAML even with no
//   space after it: a space goes after it;
// - an empty key ("[? ]", "[?: x]") in a flow sequence is read wrongly by
//   libyaml: the key is stated (" !!null ").
// Quoted scalars, comments, tags and anchors are copied as they are.
class FlowRestater {
  public:
    FlowRestater(std::string_view text, Insertions& inserted) : text_(text), inserted_(inserted) {
        out_.reserve(text.size() + text.size() / 8);
    }

    // Copies up to byte `to`.
    void copy(std::size_t to) {
        for (; i_ < to; ++i_) {
            chars_ += !is_continuation_byte(text_[i_]);
            out_.push_back(text_[i_]);
        }
    }

    // Restates the flow collection starting at byte i (its properties, if
    // any, first); true when it needed restating.
    bool collection();

    // Copies the rest of the line, its break included.
    void copy_line() {
        std::size_t end = i_;
        while (!is_line_end(text_, end)) ++end;
        copy(end + line_break_at(text_, end));
    }

    std::size_t byte() const { return i_; }
    std::size_t chars() const { return chars_; }
    std::string finish() {
        copy(text_.size());
        return std::move(out_);
    }

  private:
    void insert(std::string_view s) {
        for (char c : s) {
            inserted_.add(chars_++);
            out_.push_back(c);
        }
    }
    bool blank_or_end_at(std::size_t k) const { return k >= text_.size() || is_blank(text_[k]) || is_line_end(text_, k); }

    std::string_view text_;
    Insertions& inserted_;
    std::string out_;
    std::size_t i_ = 0;      // next byte of text_
    std::size_t chars_ = 0;  // characters in out_
};

bool FlowRestater::collection() {
    const std::string_view text = text_;
    const std::size_t inserted_before = out_.size() - i_;
    std::vector<bool> sequences;  // open collections, innermost last
    bool node_may_start = true;   // after an indicator: PyYAML reads '?' and quotes as such here
    bool after_properties = false;
    while (i_ < text.size()) {
        const std::size_t i = i_;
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
                end = end == std::string_view::npos ? text.size() : end + 1;
            }
            while (!blank_or_end_at(end) && !is_flow_indicator(text[end])) ++end;
            copy(end);
            after_properties = true;
        } else if (c == '?' && node_may_start && !after_properties && !sequences.empty()) {
            copy(i + 1);
            std::size_t next = i_;
            while (next < text.size() && (is_blank(text[next]) || line_break_at(text, next)))
                next += std::max<std::size_t>(1, line_break_at(text, next));
            const bool empty_key = next >= text.size() || text[next] == ',' || text[next] == ']' || text[next] == '}' ||
                                   text[next] == ':';
            if (empty_key && sequences.back())
                insert(" !!null ");
            else if (!blank_or_end_at(i_))
                insert(" ");
            node_may_start = true;
        } else if (c == ':' && (node_may_start || blank_or_end_at(i + 1) || is_flow_indicator(text[i + 1]))) {
            copy(i + 1);
            if (i_ < text.size() && is_flow_indicator(text[i_])) insert(" ");
            node_may_start = true;
            after_properties = false;
        } else {
            // A plain scalar or an alias: up to a blank or a flow indicator.
            copy(i + 1);
            node_may_start = after_properties = false;
        }
    }
    return out_.size() - i_ != inserted_before;
}

// Where a line of block context holds a flow collection as a node: after
// its indentation, "- ", "? ", ": " and "--- " indicators, or after a
// simple plain key and ": ". A guess from the text alone: a bracket inside
// a multi-line scalar looks the same, so every guess is confirmed by the
// reading that follows. Lines of a block scalar's content are skipped, as
// far as the indentation tells. Returns npos when the line holds none;
// `block_scalar` is set when the line starts a block scalar.
std::size_t flow_collection_on_line(std::string_view text, std::size_t line, bool& block_scalar) {
    block_scalar = false;
    std::size_t j = line;
    while (j < text.size() && text[j] == ' ') ++j;
    auto blank_or_end_at = [&](std::size_t k) { return k >= text.size() || is_blank(text[k]) || is_line_end(text, k); };
    auto skip_blanks = [&] {
        while (j < text.size() && is_blank(text[j])) ++j;
    };
    if (j == line && text.compare(j, 3, "---") == 0 && blank_or_end_at(j + 3)) {
        j += 3;
        skip_blanks();
    }
    while (j < text.size() && (text[j] == '-' || text[j] == '?' || text[j] == ':') && blank_or_end_at(j + 1)) {
        ++j;
        skip_blanks();
    }
    for (int part = 0; part < 2 && j < text.size(); ++part) {
        // A node's anchor and tag come first; the node starts at them.
        const std::size_t node = j;
        while (j < text.size() && (text[j] == '&' || text[j] == '!')) {
            while (!blank_or_end_at(j)) ++j;
            skip_blanks();
        }
        const char c = j < text.size() ? text[j] : '\0';
        if (c == '[' || c == '{') return node;
        if (j != node) break;
        if (c == '|' || c == '>') {
            block_scalar = true;
            return std::string_view::npos;
        }
        if (part == 1) break;
        // A plain key of one line and no indicators but ": ".
        static constexpr std::string_view kNotInKey = "'\"#[]{},&*!|>%@`";
        while (!is_line_end(text, j) && kNotInKey.find(text[j]) == std::string_view::npos &&
               !(text[j] == ':' && blank_or_end_at(j + 1)))
            ++j;
        if (is_line_end(text, j) || text[j] != ':') break;
        ++j;
        skip_blanks();
    }
    return std::string_view::npos;
}

// Restates the flow collection at character `start`, which libyaml has
// shown to be one, and every flow collection the text seems to hold after
// it but those at `excluded` (sorted indexes in the input), in one pass.
// The collections guessed that needed restating go to `guessed` (indexes in
// the input), for the reading to confirm. Returns whether the one at
// `start` needed restating.
bool restate_flow_collections(std::string& text, std::size_t start, Insertions& inserted,
                              const std::vector<std::size_t>& excluded, std::vector<std::size_t>& guessed) {
    FlowRestater restater(text, inserted);
    restater.copy(byte_offset(text, start));
    const bool changed = restater.collection();
    restater.copy_line();
    std::size_t block_indent = std::string_view::npos;  // indentation of the line a block scalar starts on
    while (restater.byte() < text.size()) {
        const std::size_t line = restater.byte();
        std::size_t indent = 0;
        while (line + indent < text.size() && text[line + indent] == ' ') ++indent;
        if (block_indent != std::string_view::npos) {
            if (is_line_end(text, line + indent) || indent > block_indent) {
                restater.copy_line();
                continue;
            }
            block_indent = std::string_view::npos;
        }
        bool block_scalar = false;
        const std::size_t at = flow_collection_on_line(text, line, block_scalar);
        if (block_scalar) block_indent = indent;
        if (at != std::string_view::npos) {
            restater.copy(at);
            const std::size_t original = inserted.original(restater.chars());
            if (!std::binary_search(excluded.begin(), excluded.end(), original) && restater.collection())
                guessed.push_back(original);
        }
        restater.copy_line();
    }
    text = restater.finish();
    return changed;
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
    for (; i < text.size() && (is_ascii_alnum(text[i]) ||
                               kUriMarks.find(text[i]) != std::string_view::npos);
         ++i, ++chars) {
        const char c = text[i];
        if (c != ',' && c != '[' && c != ']') continue;
        text.replace(i, 1, c == ',' ? "%2C" : c == '[' ? "%5B" : "%5D");
        inserted.add(chars + 1);
        inserted.add(chars + 2);
        i += 2;
        chars += 2;
        changed = true;
    }
    return changed;
}

// Each re-reading parses the whole text again. Flow collections are
// restated together (all that the text shows, in one pass), so a document
// needs a few readings however many it holds; the bound is a guard for
// places restated one at a time (tags, surrogate escapes, directives,
// block scalar headers, collections the text did not show).
constexpr int kMaxRereadings = 64;

// Reads `utf8` again and again, rewriting it until libyaml reads it as
// PyYAML does. Unless `excluded` is null, the first flow collection libyaml
// shows to need restating has every collection the text seems to hold
// after it restated too (but those at `excluded`); each guess must turn out
// to be a flow collection of the reading that follows, as far as it gets.
// When one does not, the reading gives nothing and `unconfirmed` holds
// them, for the caller to read the text again without those.
class Rewriting {
  public:
    Rewriting(std::string_view utf8, const std::vector<std::size_t>* excluded) : utf8_(utf8), excluded_(excluded) {
        // libyaml skips U+FEFF at the start of any line; PyYAML reads it as
        // text after the start of the stream. A stand-in that libyaml reads
        // as text keeps it.
        if (utf8.find("\xEF\xBB\xBF") == std::string_view::npos || !(bom_ = bom_stand_in(held()))) return;
        std::string stand_in;
        append_utf8(stand_in, bom_);
        std::string& text = writable();
        for (std::size_t i = text.find("\xEF\xBB\xBF"); i != std::string::npos; i = text.find("\xEF\xBB\xBF", i + 3))
            text.replace(i, 3, stand_in);
        input_ = text;
    }

    // The document, with marks in the input; nothing when a guess was
    // wrong. Throws MarkedError for an error of the document.
    std::optional<Document> read() {
        for (int rereadings = 0;; ++rereadings) {
            flow_starts_.clear();
            double_quoted_.clear();
            Reading reading =
                compose_reading(input_, {bom_, surrogate_stand_ins_, &skipped_, &flow_starts_, &double_quoted_});
            const bool may_reread = rereadings < kMaxRereadings;
            if (auto* retry = std::get_if<Rereading>(&reading); retry && may_reread) {
                restate(*retry);
                continue;
            }
            if (auto* error = std::get_if<LibyamlError>(&reading); error && may_reread && restate(*error)) continue;
            if (!guesses_confirmed()) return std::nullopt;
            return finish(std::move(reading));
        }
    }

    const std::vector<std::size_t>& unconfirmed() const { return unconfirmed_; }

  private:
    const HeldCodePoints& held() {
        if (!held_) held_.emplace(utf8_);
        return *held_;
    }
    std::string& writable() {
        if (rewritten_.empty()) rewritten_.assign(utf8_);
        return rewritten_;
    }

    // Restates the place a reading asks for.
    void restate(const Rereading& retry) {
        std::string& text = writable();
        bool restated = false;
        if (retry.kind == Rereading::Kind::TagCharacters) {
            if (!rewrite_tag(text, retry.start, inserted_)) throw std::logic_error("a tag to restate held nothing to");
            restated = true;
        } else if (excluded_) {
            restated = restate_flow_collections(text, retry.start, inserted_, *excluded_, guessed_);
        } else {
            FlowRestater restater(text, inserted_);
            restater.copy(byte_offset(text, retry.start));
            restated = restater.collection();
            text = restater.finish();
        }
        if (!restated) {
            const std::size_t at = byte_offset(text, retry.at);
            text.insert(std::min(at + 1, text.size()), retry.insert);
            for (std::size_t k = 1; k <= retry.insert.size(); ++k) inserted_.add(retry.at + k);
        }
        input_ = rewritten_;
    }

    // Restates what libyaml stopped at, if it is a place where it reads
    // differently from PyYAML.
    bool restate(const LibyamlError& error) {
        std::string& text = writable();
        // A tag libyaml ends or refuses at ",[]" that PyYAML reads on.
        const bool tag = (error.id == LibyamlProblem::TagEnd || error.id == LibyamlProblem::TagUri) &&
                         error.context_mark && !tag_error(text, byte_offset(text, error.context_mark->index), 0) &&
                         rewrite_tag(text, error.context_mark->index, inserted_);
        bool restated = tag || rewrite_directive(text, error, skipped_, inserted_) ||
                        rewrite_block_indentation(text, error, inserted_);
        if (!restated && error.id == LibyamlProblem::InvalidEscapeCode) {
            const char32_t stand_ins = surrogate_stand_ins_ ? surrogate_stand_ins_ : surrogate_stand_in_block(held(), bom_);
            restated = stand_ins && rewrite_surrogate_escapes(text, error, stand_ins);
            if (restated && excluded_ && !surrogate_stand_ins_)
                guess_surrogate_escapes(text, stand_ins, inserted_, *excluded_, guessed_escapes_);
            if (restated) surrogate_stand_ins_ = stand_ins;
        }
        if (restated) input_ = rewritten_;
        return restated;
    }

    // Every guess was a flow collection or in a double-quoted scalar of the
    // reading, as far as it got; the ones that were not go to `unconfirmed_`.
    bool guesses_confirmed() {
        std::vector<std::size_t> seen;
        seen.reserve(flow_starts_.size());
        for (std::size_t start : flow_starts_) seen.push_back(inserted_.original(start));
        std::sort(seen.begin(), seen.end());
        std::sort(guessed_.begin(), guessed_.end());
        guessed_.erase(std::unique(guessed_.begin(), guessed_.end()), guessed_.end());
        std::set_difference(guessed_.begin(), guessed_.end(), seen.begin(), seen.end(), std::back_inserter(unconfirmed_));
        std::sort(guessed_escapes_.begin(), guessed_escapes_.end());
        auto span = double_quoted_.begin();  // in order, as read
        for (std::size_t at : guessed_escapes_) {
            while (span != double_quoted_.end() && inserted_.original(span->second) <= at) ++span;
            if (span == double_quoted_.end() || inserted_.original(span->first) > at) unconfirmed_.push_back(at);
        }
        return unconfirmed_.empty();
    }

    // The last reading's document, or its error with marks in the input.
    Document finish(Reading&& reading) {
        if (auto* doc = std::get_if<Document>(&reading)) {
            if (!inserted_.empty())
                for (Node& node : doc->nodes) node.start.index = inserted_.original(node.start.index);
            return std::move(*doc);
        }
        MarkedError error;
        if (auto* retry = std::get_if<Rereading>(&reading)) {
            error.problem = "found more than " + std::to_string(kMaxRereadings) +
                            " places where libyaml and PyYAML read the text differently";
            error.problem_mark = Mark{retry->start, 0, 0};
        } else if (auto* stop = std::get_if<LibyamlError>(&reading)) {
            error = translate(*stop, input_, skipped_);
        } else {
            error = std::get<MarkedError>(std::move(reading));
        }
        if (bom_ && error.found == bom_) error.found = U'\uFEFF';
        for (std::optional<Mark>* mark : {&error.context_mark, &error.problem_mark})
            if (*mark) (*mark)->index = inserted_.original((*mark)->index);
        finish_marks(error, utf8_);
        throw error;
    }

    std::string_view utf8_;
    const std::vector<std::size_t>* excluded_;
    std::string rewritten_;
    std::string_view input_ = utf8_;
    std::optional<HeldCodePoints> held_;  // what stand-ins are chosen from, once needed
    char32_t bom_ = 0;                    // the BOM's stand-in
    char32_t surrogate_stand_ins_ = 0;
    Insertions inserted_;
    std::vector<std::size_t> skipped_;          // directives turned into comments
    std::vector<std::size_t> guessed_;          // flow collections restated on a guess, indexes in the input
    std::vector<std::size_t> guessed_escapes_;  // surrogate escapes restated on a guess, indexes in the input
    std::vector<std::size_t> unconfirmed_;      // guesses the reading showed wrong
    std::vector<std::size_t> flow_starts_;      // outermost flow collections of the last reading
    std::vector<std::pair<std::size_t, std::size_t>> double_quoted_;  // scalars of the last reading
};

}  // namespace

Document compose(std::string_view utf8) {
    // Guesses that were not flow collections are left out of the next
    // reading; should a second one fail too, the text is read without any.
    std::vector<std::size_t> excluded;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Rewriting rewriting(utf8, &excluded);
        if (std::optional<Document> doc = rewriting.read()) return std::move(*doc);
        excluded.insert(excluded.end(), rewriting.unconfirmed().begin(), rewriting.unconfirmed().end());
        std::sort(excluded.begin(), excluded.end());
    }
    return std::move(*Rewriting(utf8, nullptr).read());
}

}  // namespace spawnlet::yaml
