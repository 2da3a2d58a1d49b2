#include "strict_checks.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "composer.hpp"
#include "error_text.hpp"

namespace spawnlet::yaml {

namespace {


}  // namespace

StrictChecks::StrictChecks(std::string_view text, const std::vector<std::size_t>& skipped_directives)
    : text_(text), skipped_directives_(skipped_directives), track_spans_(text.find('\t') != std::string_view::npos) {}

std::optional<std::size_t> StrictChecks::document_start(const yaml_event_t& ev, yaml_token_type_t next) {
    auto first_skipped = require_document_after_directives(ev, ev.data.document_start.implicit, next);
    directives_before(ev.end_mark.index);
    return first_skipped;
}

void StrictChecks::document_end(const yaml_event_t& ev) { directives_from_ = byte_at(ev.end_mark.index); }

void StrictChecks::stream_end(const yaml_event_t& ev) {
    require_document_after_directives(ev, true, YAML_STREAM_END_TOKEN);
    tabs_before(SIZE_MAX);
}

std::optional<Rereading> StrictChecks::scalar(const yaml_event_t& ev, const Flow& flow) {
    const auto& s = ev.data.scalar;
    check_flow_plain(ev, flow);
    const bool block = s.style == YAML_LITERAL_SCALAR_STYLE || s.style == YAML_FOLDED_SCALAR_STYLE;
    if (!block && !track_spans_ && !s.tag && !(s.anchor && flow.depth)) return std::nullopt;
    Properties properties = skip_properties(byte_at(ev.start_mark.index), flow);
    if (properties.retry) return properties.retry;
    std::size_t text = properties.end;
    if (block) text = check_block_header(text);
    if (track_spans_) {
        std::size_t first = char_at(text);
        spans_.push_back({first, std::max(first, std::size_t(ev.end_mark.index)), s.style != YAML_PLAIN_SCALAR_STYLE});
    }
    return std::nullopt;
}

StrictChecks::Properties StrictChecks::collection(const yaml_event_t& ev, bool with_properties, const Flow& flow) {
    if (!with_properties) return {std::size_t(ev.start_mark.index), std::nullopt};
    Properties properties = skip_properties(byte_at(ev.start_mark.index), flow);
    properties.end = char_at(properties.end);
    return properties;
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
std::optional<std::size_t> StrictChecks::require_document_after_directives(const yaml_event_t& ev, bool implicit,
                                                                           yaml_token_type_t next) {
    std::optional<std::size_t> first, last;
    // A document start's own start mark is at its first directive.
    const std::size_t at = ev.type == YAML_STREAM_END_EVENT ? ev.start_mark.index : ev.end_mark.index;
    while (next_skipped_ < skipped_directives_.size() && skipped_directives_[next_skipped_] < at) {
        last = skipped_directives_[next_skipped_++];
        if (!first) first = last;
    }
    if (!last || !implicit) return first;
    const std::size_t previous = previous_line_start(text_, byte_at(ev.start_mark.index));
    throw document_start_error(next, to_mark(ev.start_mark), text_,
                               previous != std::string_view::npos && char_at(previous) == *last);
}

// The directives before a document's content, as PyYAML's scanner reads
// them (libyaml takes tabs and comments in more places, and stops at other
// characters first).
void StrictChecks::directives_before(std::size_t limit) {
    const std::size_t end = byte_at(std::min(limit, text_.size()));
    for (std::size_t line = directives_from_; line < end && line < text_.size(); line = next_line(line, text_.size())) {
        std::size_t first = line;
        while (first < text_.size() && (text_[first] == ' ' || text_[first] == '\t')) ++first;
        if (is_line_end(text_, first) || text_[first] == '#') continue;
        if (text_[line] != '%') return;
        if (auto error = directive_error(text_, line, char_at(line))) throw *error;
    }
}

// Skips a node's anchor and tag (and the blanks and comments after them)
// from byte i, to where the node's own text starts. In a flow collection
// PyYAML reads ",[]{}" as part of a tag or refuses them there, while
// libyaml ends the tag before them.
StrictChecks::Properties StrictChecks::skip_properties(std::size_t i, const Flow& flow) {
    const std::size_t n = text_.size();
    while (i < n && (text_[i] == '&' || text_[i] == '!')) {
        const bool tag = text_[i] == '!';
        const std::size_t start = i;
        if (text_.compare(i, 2, "!<") == 0) {
            std::size_t close = text_.find('>', i);
            i = close == std::string_view::npos ? n : close + 1;
        } else {
            while (!is_blank_or_line_end(text_, i) && !(flow.depth && is_flow_indicator(text_[i]))) ++i;
        }
        // A tag PyYAML refuses is its error; one it reads on over ",[]"
        // (where libyaml's end) is read again with those escaped.
        if (tag)
            if (auto error = tag_error(text_, start, char_at(start))) throw *error;
        if (tag && text_.compare(start, 2, "!<") != 0 && i < n && (text_[i] == ',' || text_[i] == '[' || text_[i] == ']'))
            return {i, Rereading{Rereading::Kind::TagCharacters, char_at(start), 0, {}}};
        for (;;) {
            while (i < n && (is_blank(text_[i]) || line_break_at(text_, i)))
                i += std::max<std::size_t>(1, line_break_at(text_, i));
            if (i < n && text_[i] == '#')
                while (!is_line_end(text_, i)) ++i;
            else
                break;
        }
    }
    return {i, std::nullopt};
}

// PyYAML's rules for the header of a block scalar at byte i, if one starts
// there; a tab it meets before is its error instead. Returns where the
// header's line ends.
std::size_t StrictChecks::check_block_header(std::size_t i) {
    if (i >= text_.size() || (text_[i] != '|' && text_[i] != '>')) return i;
    const std::size_t index = char_at(i);
    if (auto error = block_header_error(text_, i, index)) {
        tabs_before(index);
        throw *error;
    }
    while (!is_line_end(text_, i)) ++i;
    return i;
}

void StrictChecks::block_header(std::size_t index) { check_block_header(byte_at(index)); }

// Tabs separate nothing for PyYAML: one outside a quoted or block scalar's
// text and outside a comment cannot start a token, and one in a plain
// scalar ends it. A "#" outside every scalar starts a comment.
void StrictChecks::tabs_before(std::size_t limit) {
    if (!track_spans_) return;
    std::size_t span = 0, chars = 0;
    bool comment = false;
    for (std::size_t i = 0; i < text_.size() && chars < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(text_[i]);
        if (is_continuation_byte(text_[i])) continue;
        const std::size_t at = chars++;
        while (span < spans_.size() && spans_[span].end <= at) ++span;
        const bool in_scalar = span < spans_.size() && spans_[span].first <= at;
        if (line_break_at(text_, i)) {
            comment = false;
        } else if (c == '#' && !in_scalar) {
            comment = true;
        } else if (c == '\t' && !comment && !(in_scalar && spans_[span].tabs_allowed)) {
            // In a tag, the tag's own end is the error (a '!' inside a plain
            // scalar starts none).
            std::size_t token = i;
            while (token > 0 && !is_blank(text_[token - 1]) && !line_break_before(text_, token)) --token;
            if (!in_scalar && text_[token] == '!' && token < i)
                if (auto error = tag_error(text_, token, char_at(token))) throw *error;
            // In a directive's line, the directive's.
            const std::size_t line = line_start(text_, i);
            if (auto error = directive_error(text_, line, char_at(line))) throw *error;
            MarkedError error;
            error.context = "while scanning for the next token";
            error.problem = "found character '\\t' that cannot start any token";
            error.problem_mark = Mark{at, 0, 0};
            throw error;
        }
    }
}

void StrictChecks::add_scanned(const std::vector<LibyamlError::Scalar>& scalars) {
    if (track_spans_) spans_.insert(spans_.end(), scalars.begin(), scalars.end());
}

// Where the line after the one holding byte `i` starts, or `end`.
std::size_t StrictChecks::next_line(std::size_t i, std::size_t end) const {
    while (i < end && !is_line_end(text_, i)) ++i;
    return i >= end ? end : i + line_break_at(text_, i);
}

}  // namespace spawnlet::yaml
