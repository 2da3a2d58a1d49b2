// The checks that make the reader refuse what PyYAML's scanner refuses and
// libyaml reads: a second, partial look at the text around the events.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "composer.hpp"
#include "error_text.hpp"
#include "text.hpp"

namespace spawnlet::yaml {

class StrictChecks {
  public:
    StrictChecks(std::string_view text, const std::vector<std::size_t>& skipped_directives);

    // The innermost open flow collection, for the messages about it.
    struct Flow {
        std::size_t depth = 0;  // open flow collections
        bool sequence = false;
        Mark start;
        // A mapping right inside a flow sequence: the sequence's start, as
        // a single pair ("[a: b]") is part of the sequence for messages.
        std::optional<Mark> sequence_around;
    };

    // Where a node's own text starts after its anchor and tag, or the
    // re-reading its tag needs (libyaml ends it before ",[]").
    struct Properties {
        std::size_t end;
        std::optional<Rereading> retry;
    };

    // A scalar event; a re-reading when its tag needs one.
    std::optional<Rereading> scalar(const yaml_event_t& ev, const Flow& flow);
    // A collection start, with an anchor or a tag or neither: the character
    // index where the collection's own text starts.
    Properties collection(const yaml_event_t& ev, bool with_properties, const Flow& flow);
    // A document start; `next` is the token after it. Returns the first
    // skipped directive before it, if any.
    std::optional<std::size_t> document_start(const yaml_event_t& ev, yaml_token_type_t next);
    void document_end(const yaml_event_t& ev);
    // The stream end: what is left to check.
    void stream_end(const yaml_event_t& ev);
    // A tab PyYAML refuses before character `limit`: PyYAML stops there
    // first, so this error wins over one found at `limit`.
    void tabs_before(std::size_t limit);
    // The directives of the next document before character `limit`, as
    // PyYAML's scanner reads them.
    void directives_before(std::size_t limit);
    // The header of the block scalar at character `index`, as PyYAML reads it.
    void block_header(std::size_t index);
    // Scalars libyaml scanned past the last event, for tabs_before.
    void add_scanned(const std::vector<LibyamlError::Scalar>& scalars);

  private:
    std::optional<std::size_t> require_document_after_directives(const yaml_event_t& ev, bool implicit,
                                                                 yaml_token_type_t next);
    void check_flow_plain(const yaml_event_t& ev, const Flow& flow);
    Properties skip_properties(std::size_t i, const Flow& flow);
    std::size_t check_block_header(std::size_t i);
    std::size_t next_line(std::size_t i, std::size_t end) const;
    // Error paths that look back (to a directive's start, say) walk the
    // cursor back.
    std::size_t byte_at(std::size_t char_index) {
        while (cursor_char_ > char_index) step_cursor_back();
        while (cursor_char_ < char_index && cursor_byte_ < text_.size()) step_cursor();
        return cursor_byte_;
    }
    std::size_t char_at(std::size_t byte) {
        while (cursor_byte_ > byte) step_cursor_back();
        while (cursor_byte_ < byte && cursor_byte_ < text_.size()) step_cursor();
        return cursor_char_;
    }
    void step_cursor() {
        ++cursor_byte_;
        while (cursor_byte_ < text_.size() && is_continuation_byte(text_[cursor_byte_])) ++cursor_byte_;
        ++cursor_char_;
    }
    void step_cursor_back() {
        --cursor_byte_;
        while (cursor_byte_ > 0 && is_continuation_byte(text_[cursor_byte_])) --cursor_byte_;
        --cursor_char_;
    }

    std::string_view text_;
    const std::vector<std::size_t>& skipped_directives_;
    std::size_t next_skipped_ = 0;
    std::size_t directives_from_ = 0;  // byte where the next document's directives may start
    // With tabs in the text: where the scalars' texts lie, for tabs_before.
    bool track_spans_;
    // Character indexes of a scalar's text, [first, end), and whether it is
    // a quoted or block scalar.
    using Span = LibyamlError::Scalar;
    std::vector<Span> spans_;
    // Marks mostly move forward through the text, so one cursor converts
    // between character indexes and byte offsets for the whole stream.
    std::size_t cursor_char_ = 0, cursor_byte_ = 0;
};

}  // namespace spawnlet::yaml
