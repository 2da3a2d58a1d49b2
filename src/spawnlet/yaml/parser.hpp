// The parser: tokens -> events, one at a time, by the grammar PyYAML's
// parser follows (block and flow collections, indentless sequences,
// directives and tag handles of each document).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scanner.hpp"

namespace spawnlet::yaml {

enum class EventType : std::uint8_t {
    StreamStart, StreamEnd, DocumentStart, DocumentEnd, Alias, Scalar, SequenceStart, SequenceEnd, MappingStart,
    MappingEnd,
};

struct Event {
    EventType type = EventType::StreamStart;
    Mark start, end;
    bool has_anchor = false;
    bool has_tag = false;
    // Scalars: resolved by the implicit rules (plain or empty and untagged,
    // or tagged "!"), not taken as str.
    bool implicit = false;
    Span anchor;      // in the scanner's name text; alias: the name it refers to
    std::string tag;  // the full tag, handles expanded
    Span value;       // scalars: in the scanner's value text
};

class Parser {
  public:
    explicit Parser(Scanner& scanner) : scanner_(scanner) {}

    std::string_view anchor_of(const Event& event) const { return scanner_.name_of(event.anchor); }

    // The next event. Throws what the scanner throws, and MarkedError for
    // the parser's own errors.
    Event next();

  private:
    enum class State : std::uint8_t {
        StreamStart, ImplicitDocumentStart, DocumentStart, DocumentEnd, DocumentContent, BlockNode,
        BlockSequenceFirstEntry, BlockSequenceEntry, IndentlessSequenceEntry, BlockMappingFirstKey,
        BlockMappingKey, BlockMappingValue, FlowSequenceFirstEntry, FlowSequenceEntry, FlowSequenceEntryMappingKey,
        FlowSequenceEntryMappingValue, FlowSequenceEntryMappingEnd, FlowMappingFirstKey, FlowMappingKey,
        FlowMappingValue, FlowMappingEmptyValue, Done,
    };

    // Where a node stands: in a flow collection, in a block one, or after a
    // block mapping's indicator, where a sequence needs no indentation.
    enum class Context : std::uint8_t { Flow, Block, BlockOrIndentlessSequence };

    Event dispatch(State state);
    Event stream_start();
    Event implicit_document_start();
    Event document_start();
    Event document_end();
    Event document_content();
    void process_directives();
    Event node(Context context);
    // After an indicator ('-', '?', ':') that ended at `indicator_end`: an
    // empty scalar when one of `ends` follows, else the node; `next` comes
    // after either.
    Event node_or_empty(const Mark& indicator_end, std::initializer_list<TokenType> ends, State next, Context context);
    // Where a mapping's value may be: after ':' as node_or_empty, without
    // one an empty value.
    Event value(std::initializer_list<TokenType> ends, State next, Context context);
    void node_properties(Event& event, Mark& tag_mark);
    Event collection_start(Event event, EventType type, State next_state, bool from_end);
    Event block_sequence_entry(bool first);
    Event indentless_sequence_entry();
    Event block_mapping_key(bool first);
    Event block_mapping_value();
    // The ',' every entry of a flow collection but the first comes after.
    void take_flow_entry(bool first, std::string_view context, std::string_view expected);
    Event flow_sequence_entry(bool first);
    Event flow_sequence_entry_mapping_key();
    Event flow_sequence_entry_mapping_value();
    Event flow_sequence_entry_mapping_end();
    Event flow_mapping_key(bool first);
    Event flow_mapping_value();
    Event collection_end(EventType type);

    Event empty_scalar(const Mark& at) const;
    Event simple(EventType type, const Mark& start, const Mark& end) const;
    bool check_any(std::initializer_list<TokenType> types);
    State pop_state();
    [[noreturn]] void fail_expected(std::string_view context, const Mark& context_mark, std::string_view expected);

    Scanner& scanner_;
    State state_ = State::StreamStart;
    std::vector<State> states_;
    std::vector<Mark> marks_;
    std::vector<std::pair<std::string, std::string>> tag_handles_;
};

}  // namespace spawnlet::yaml
