#include "strict_checks.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "error_text.hpp"

namespace spawnlet::yaml {

namespace {

Mark to_mark(const yaml_mark_t& m) { return {m.index, m.line, m.column}; }

bool is_blank_or_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

StrictChecks::StrictChecks(std::string_view text, const std::vector<std::size_t>& skipped_directives)
    : text_(text), skipped_directives_(skipped_directives), track_spans_(text.find('\t') != std::string_view::npos) {}

void StrictChecks::document_start(const yaml_event_t& ev) {
    require_document_after_directives(ev, ev.data.document_start.implicit);
    if (ev.data.document_start.version_directive) check_version_directive(ev);
}

void StrictChecks::document_end(const yaml_event_t& ev) { directives_from_ = byte_at(ev.end_mark.index); }

void StrictChecks::stream_end(const yaml_event_t& ev) {
    require_document_after_directives(ev, true);
    tabs_before(SIZE_MAX);
}

bool StrictChecks::scalar(const yaml_event_t& ev, const Flow& flow) {
    const auto& s = ev.data.scalar;
    if (flow.depth && s.style == YAML_PLAIN_SCALAR_STYLE && s.length && s.value[0] == '?' && !s.tag && !s.anchor)
        return true;
    check_flow_plain(ev, flow);
    const bool block = s.style == YAML_LITERAL_SCALAR_STYLE || s.style == YAML_FOLDED_SCALAR_STYLE;
    if (!block && !track_spans_ && !((s.tag || s.anchor) && flow.depth)) return false;
    std::size_t text = skip_properties(byte_at(ev.start_mark.index), ev, flow);
    if (block) text = check_block_header(text, ev);
    if (track_spans_) {
        std::size_t first = char_at(text);
        spans_.push_back({first, std::max(first, std::size_t(ev.end_mark.index)), s.style != YAML_PLAIN_SCALAR_STYLE});
    }
    return false;
}

void StrictChecks::collection(const yaml_event_t& ev, bool tagged, const Flow& flow) {
    if (tagged && flow.depth) skip_properties(byte_at(ev.start_mark.index), ev, flow);
}

// A "?" inside a plain scalar of a flow collection ends the scalar there
// and starts a key where none may be.
void StrictChecks::check_flow_plain(const yaml_event_t& ev, const Flow& flow) {
    const auto& s = ev.data.scalar;
    if (!flow.depth || s.style != YAML_PLAIN_SCALAR_STYLE || !std::memchr(s.value, '?', s.length)) return;
    const bool pair = flow.sequence_around && text_[byte_at(flow.start.index)] != '{';
    const bool sequence = flow.sequence || pair;
    MarkedError error;
    error.context = sequence ? "while parsing a flow sequence" : "while parsing a flow mapping";
    error.context_mark = pair ? *flow.sequence_around : flow.start;
    error.problem = sequence ? "expected ',' or ']', but got '?'" : "expected ',' or '}', but got '?'";
    // The scalar's text is the plain scalar's source, lines folded: its
    // first '?' there is where PyYAML's scalar ends.
    const std::size_t start = byte_at(ev.start_mark.index), end = byte_at(ev.end_mark.index);
    const std::size_t q = text_.substr(start, end - start).find('?');
    error.problem_mark = Mark{q == std::string_view::npos ? ev.start_mark.index : char_at(start + q), 0, 0};
    throw error;
}

// A directive, even one that is skipped, must be followed by "---".
void StrictChecks::require_document_after_directives(const yaml_event_t& ev, bool implicit) {
    bool pending = false;
    // A document start's own start mark is at its first directive.
    const std::size_t at = ev.type == YAML_STREAM_END_EVENT ? ev.start_mark.index : ev.end_mark.index;
    while (next_skipped_ < skipped_directives_.size() && skipped_directives_[next_skipped_] < at) {
        pending = true;
        ++next_skipped_;
    }
    if (!pending || !implicit) return;
    MarkedError error;
    error.problem = ev.type == YAML_STREAM_END_EVENT ? "expected '<document start>', but found '<stream end>'"
                                                     : "expected '<document start>', but found a node";
    error.problem_mark = to_mark(ev.start_mark);
    throw error;
}

// PyYAML reads "%YAML", spaces, digits, ".", digits, then wants a space
// or the end of the line; libyaml also takes a comment or a tab there.
void StrictChecks::check_version_directive(const yaml_event_t& ev) {
    const std::size_t end = byte_at(ev.end_mark.index);
    for (std::size_t line = directives_from_; line < end;) {
        if (text_.compare(line, 5, "%YAML") == 0) {
            const Mark start = mark_at(text_, char_at(line));
            std::size_t i = line + 5;
            if (!is_line_end(text_, i) && text_[i] != ' ')
                scanner_error_at("while scanning a directive", start,
                                 "expected alphabetic or numeric character, but found ", i);
            while (i < end && text_[i] == ' ') ++i;
            auto digits = [&] {
                if (i >= text_.size() || !is_digit(text_[i]))
                    scanner_error_at("while scanning a directive", start, "expected a digit, but found ", i);
                while (i < text_.size() && is_digit(text_[i])) ++i;
            };
            digits();
            if (i >= text_.size() || text_[i] != '.')
                scanner_error_at("while scanning a directive", start, "expected a digit or '.', but found ", i);
            ++i;
            digits();
            if (!is_line_end(text_, i) && text_[i] != ' ')
                scanner_error_at("while scanning a directive", start, "expected a digit or ' ', but found ", i);
        }
        line = next_line(line, end);
    }
}

// Skips a node's anchor and tag (and the blanks and comments after them)
// from byte i; returns where the node's own text starts. In a flow
// collection PyYAML reads ",[]{}" as part of a tag or refuses them there,
// while libyaml ends the tag before them.
std::size_t StrictChecks::skip_properties(std::size_t i, const yaml_event_t& ev, const Flow& flow) {
    const std::size_t n = text_.size();
    while (i < n && (text_[i] == '&' || text_[i] == '!')) {
        const bool tag = text_[i] == '!';
        if (text_.compare(i, 2, "!<") == 0) {
            std::size_t close = text_.find('>', i);
            i = close == std::string_view::npos ? n : close + 1;
        } else {
            while (i < n && !is_blank_or_break(text_[i]) && !(flow.depth && is_flow_indicator(text_[i]))) ++i;
        }
        if (tag && flow.depth && i < n && !is_blank_or_break(text_[i]))
            scanner_error("while scanning a tag", ev, "expected ' ', but found ", i);
        for (;;) {
            while (i < n && is_blank_or_break(text_[i])) ++i;
            if (i < n && text_[i] == '#')
                while (!is_line_end(text_, i)) ++i;
            else
                break;
        }
    }
    return i;
}

// After "|" or ">" and its indicators PyYAML wants a space or the end of
// the line ("|#" is an error there). Returns where the header line ends.
std::size_t StrictChecks::check_block_header(std::size_t i, const yaml_event_t& ev) {
    if (i >= text_.size() || (text_[i] != '|' && text_[i] != '>')) return i;
    std::size_t j = i + 1;
    for (int k = 0; k < 2 && j < text_.size() && (text_[j] == '+' || text_[j] == '-' || (text_[j] >= '1' && text_[j] <= '9')); ++k)
        ++j;
    if (!is_line_end(text_, j) && text_[j] != ' ')
        scanner_error("while scanning a block scalar", ev, "expected chomping or indentation indicators, but found ", j);
    while (!is_line_end(text_, j)) ++j;
    return j;
}

// Tabs separate nothing for PyYAML: one outside a quoted or block scalar's
// text and outside a comment cannot start a token, and one in a plain
// scalar ends it. A "#" outside every scalar starts a comment.
void StrictChecks::tabs_before(std::size_t limit) const {
    if (!track_spans_) return;
    std::size_t span = 0, chars = 0;
    bool comment = false;
    for (std::size_t i = 0; i < text_.size() && chars < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(text_[i]);
        if ((c & 0xC0) == 0x80) continue;
        const std::size_t at = chars++;
        while (span < spans_.size() && spans_[span].end <= at) ++span;
        const bool in_scalar = span < spans_.size() && spans_[span].first <= at;
        if (c == '\n' || c == '\r') {
            comment = false;
        } else if (c == '#' && !in_scalar) {
            comment = true;
        } else if (c == '\t' && !comment && !(in_scalar && spans_[span].tabs_allowed)) {
            MarkedError error;
            error.context = "while scanning for the next token";
            error.problem = "found character '\\t' that cannot start any token";
            error.problem_mark = Mark{at, 0, 0};
            throw error;
        }
    }
}

void StrictChecks::scanner_error(const char* context, const yaml_event_t& ev, std::string problem, std::size_t byte) {
    scanner_error_at(context, to_mark(ev.start_mark), std::move(problem), byte);
}

// A problem that names the character at `byte`, as PyYAML words them.
void StrictChecks::scanner_error_at(const char* context, Mark context_mark, std::string problem, std::size_t byte) {
    MarkedError error;
    error.context = context;
    error.context_mark = context_mark;
    error.problem = std::move(problem);
    error.problem_mark = Mark{char_at(byte), 0, 0};
    error.found = code_point_at(text_, byte);
    throw error;
}

// Where the line after the one holding byte `i` starts, or `end`.
std::size_t StrictChecks::next_line(std::size_t i, std::size_t end) const {
    while (i < end && !is_line_end(text_, i)) ++i;
    return i >= end ? end : i + line_break_at(text_, i);
}

// Error paths that look back (to a directive's start, say) walk the cursor
// back.
std::size_t StrictChecks::byte_at(std::size_t char_index) {
    while (cursor_char_ > char_index) step_cursor_back();
    while (cursor_char_ < char_index && cursor_byte_ < text_.size()) step_cursor();
    return cursor_byte_;
}

std::size_t StrictChecks::char_at(std::size_t byte) {
    while (cursor_byte_ > byte) step_cursor_back();
    while (cursor_byte_ < byte && cursor_byte_ < text_.size()) step_cursor();
    return cursor_char_;
}

void StrictChecks::step_cursor() {
    ++cursor_byte_;
    while (cursor_byte_ < text_.size() && (static_cast<unsigned char>(text_[cursor_byte_]) & 0xC0) == 0x80)
        ++cursor_byte_;
    ++cursor_char_;
}

void StrictChecks::step_cursor_back() {
    --cursor_byte_;
    while (cursor_byte_ > 0 && (static_cast<unsigned char>(text_[cursor_byte_]) & 0xC0) == 0x80) --cursor_byte_;
    --cursor_char_;
}

}  // namespace spawnlet::yaml
