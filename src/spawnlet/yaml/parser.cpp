/*
 * Turns the scanner's tokens into YAML events, one for each call of next(), without recursing into
 * nested nodes. state_ names the production to run next, and states_ is a stack of the states to
 * return to once an open node is complete. marks_ holds the start of each open bracketed or
 * indented collection for error messages. Code that starts a node pushes the return state first; a
 * leaf pops it at once, a collection when its end is reached. tag_handles_ is set anew for each
 * document before its nodes are read.
 */
#include "parser.hpp"

#include <algorithm>
#include <stdexcept>

namespace spawnlet::yaml {

namespace {

// The prefix behind the "!!" handle unless a %TAG directive redefines it, so "!!str" becomes
// "tag:yaml.org,2002:str".
constexpr std::string_view kSecondaryPrefix = "tag:yaml.org,2002:";

}  // namespace

Event Parser::next() { return dispatch(state_); }

Event Parser::dispatch(State state) {
    switch (state) {
        case State::StreamStart: return stream_start();
        case State::ImplicitDocumentStart: return implicit_document_start();
        case State::DocumentStart: return document_start();
        case State::DocumentEnd: return document_end();
        case State::DocumentContent: return document_content();
        case State::BlockNode: return node(Context::Block);
        case State::BlockSequenceFirstEntry: return block_sequence_entry(true);
        case State::BlockSequenceEntry: return block_sequence_entry(false);
        case State::IndentlessSequenceEntry: return indentless_sequence_entry();
        case State::BlockMappingFirstKey: return block_mapping_key(true);
        case State::BlockMappingKey: return block_mapping_key(false);
        case State::BlockMappingValue: return block_mapping_value();
        case State::FlowSequenceFirstEntry: return flow_sequence_entry(true);
        case State::FlowSequenceEntry: return flow_sequence_entry(false);
        case State::FlowSequenceEntryMappingKey: return flow_sequence_entry_mapping_key();
        case State::FlowSequenceEntryMappingValue: return flow_sequence_entry_mapping_value();
        case State::FlowSequenceEntryMappingEnd: return flow_sequence_entry_mapping_end();
        case State::FlowMappingFirstKey: return flow_mapping_key(true);
        case State::FlowMappingKey: return flow_mapping_key(false);
        case State::FlowMappingValue: return flow_mapping_value();
        // The value of a flow mapping entry that came without a Key token, as "a" in "{a, b: c}".
        // Nothing is taken, so the "," or "}" is still there for FlowMappingKey.
        case State::FlowMappingEmptyValue:
            state_ = State::FlowMappingKey;
            return empty_scalar(scanner_.peek().start);
        case State::Done: break;
    }
    // Reached once StreamEnd has been returned; callers must stop at that event.
    throw std::logic_error("events asked for after the end of the stream");
}

bool Parser::check_any(std::initializer_list<TokenType> types) {
    const TokenType type = scanner_.peek().type;
    return std::find(types.begin(), types.end(), type) != types.end();
}

// The stack must not be empty here: back() on an empty vector is undefined. Each path into node()
// therefore pushes a return state first, beginning with DocumentEnd for the root.
Parser::State Parser::pop_state() {
    const State state = states_.back();
    states_.pop_back();
    return state;
}

// Does not return. `expected` has to end in a space, since the quoted name of the waiting token is
// appended directly. An empty context leaves the context mark unset as well.
void Parser::fail_expected(std::string_view context, const Mark& context_mark, std::string_view expected) {
    const Token& token = scanner_.peek();
    MarkedError error(MarkedError::Stage::Parser);
    error.context = context;
    if (!context.empty()) error.context_mark = context_mark;
    error.problem = std::string(expected) + "'" + std::string(token_name(token.type)) + "'";
    error.problem_mark = token.start;
    throw error;
}

Event Parser::simple(EventType type, const Mark& start, const Mark& end) const {
    Event event;
    event.type = type;
    event.start = start;
    event.end = end;
    return event;
}

// Stands for a node the input leaves out, such as the value in "a:". Start and end are the same
// mark, and no token is taken.
Event Parser::empty_scalar(const Mark& at) const {
    Event event = simple(EventType::Scalar, at, at);
    event.implicit = true;
    return event;
}

// ---------------------------------------------------------------- documents

Event Parser::stream_start() {
    const Token token = scanner_.take();
    state_ = State::ImplicitDocumentStart;
    return simple(EventType::StreamStart, token.start, token.end);
}

// Handles a first document that begins without "---" or directives. Its tag handles are set here
// because process_directives does not run on this path, and its start event has no width because
// no token marks it.
Event Parser::implicit_document_start() {
    if (check_any({TokenType::Directive, TokenType::DocumentStart, TokenType::StreamEnd})) return document_start();
    tag_handles_ = {{"!", "!"}, {"!!", std::string(kSecondaryPrefix)}};
    const Mark at = scanner_.peek().start;
    states_.push_back(State::DocumentEnd);
    state_ = State::BlockNode;
    return simple(EventType::DocumentStart, at, at);
}

// Skips leftover "..." tokens, then either ends the stream or opens an explicit document. Since
// "---" is required here, a later document cannot start with bare content.
Event Parser::document_start() {
    while (scanner_.check(TokenType::DocumentEnd)) scanner_.take();
    if (scanner_.check(TokenType::StreamEnd)) {
        const Token token = scanner_.take();
        state_ = State::Done;
        return simple(EventType::StreamEnd, token.start, token.end);
    }
    // Taken before the directives, so that the start event spans from the first directive to the
    // end of "---".
    const Mark start = scanner_.peek().start;
    process_directives();
    if (!scanner_.check(TokenType::DocumentStart)) fail_expected({}, {}, "expected '<document start>', but found ");
    const Token token = scanner_.take();
    // Pushed before the content is read: the root node, or the empty scalar in its place, pops it
    // to reach document_end.
    states_.push_back(State::DocumentEnd);
    state_ = State::DocumentContent;
    return simple(EventType::DocumentStart, start, token.end);
}

void Parser::process_directives() {
    bool has_version = false;
    // Handles declared by one document do not carry over to the next.
    tag_handles_.clear();
    while (scanner_.check(TokenType::Directive)) {
        const Token token = scanner_.take();
        auto fail = [&](std::string problem) {
            MarkedError error(MarkedError::Stage::Parser);
            error.problem = std::move(problem);
            error.problem_mark = token.start;
            throw error;
        };
        if (token.directive == Directive::Yaml) {
            if (has_version) fail("found duplicate YAML directive");
            // The major version is a number: leading zeros do not count.
            const std::string_view major = scanner_.name_of(token.handle);
            // "01" is cut to "1" and accepted; "10" stays "10" and is refused; "0" has no nonzero
            // digit, gives npos and is refused too.
            const std::size_t digit = major.find_first_not_of('0');
            if (digit == std::string::npos || major.substr(digit) != "1")
                fail("found incompatible YAML document (version 1.* is required)");
            has_version = true;
        } else if (token.directive == Directive::Tag) {
            const std::string_view handle = scanner_.name_of(token.handle);
            // The defaults are added only after this loop, so a document may redefine "!" or "!!"
            // once without it counting as a duplicate.
            for (const auto& entry : tag_handles_)
                if (entry.first == handle) fail("duplicate tag handle '" + std::string(handle) + "'");
            tag_handles_.emplace_back(handle, scanner_.name_of(token.name));
        }
    }
    // Fills in only the default handles the directives did not declare, keeping the document's own
    // prefixes.
    for (std::string_view handle : {"!", "!!"}) {
        const bool declared = std::any_of(tag_handles_.begin(), tag_handles_.end(),
                                          [&](const auto& entry) { return entry.first == handle; });
        if (!declared) tag_handles_.emplace_back(handle, handle == "!" ? "!" : std::string(kSecondaryPrefix));
    }
}

Event Parser::document_end() {
    const Mark start = scanner_.peek().start;
    Mark end = start;
    // Without "..." the end event has no width and sits at the next token. Further "..." tokens
    // are left to document_start.
    if (scanner_.check(TokenType::DocumentEnd)) end = scanner_.take().end;
    state_ = State::DocumentStart;
    return simple(EventType::DocumentEnd, start, end);
}

Event Parser::document_content() {
    // Nothing follows "---", as when a second "---" comes right after it: the document's root is
    // an empty scalar, and the waiting token is left for document_end.
    if (check_any({TokenType::Directive, TokenType::DocumentStart, TokenType::DocumentEnd, TokenType::StreamEnd})) {
        state_ = pop_state();
        return empty_scalar(scanner_.peek().start);
    }
    return node(Context::Block);
}

// ---------------------------------------------------------------- nodes

// The anchor and the tag before a node, in either order.
void Parser::node_properties(Event& event, Mark& tag_mark) {
    // Takes at most one anchor and one tag; a repeated one stays in the scanner for the caller.
    // With neither present the event is unchanged and the caller must set its marks.
    const TokenType first = scanner_.peek().type;
    if (first != TokenType::Anchor && first != TokenType::Tag) return;
    auto take_anchor = [&] {
        const Token token = scanner_.take();
        // Whichever property comes first fixes the start of the event; the second only moves its
        // end.
        if (!event.has_anchor && !event.has_tag) event.start = token.start;
        event.end = token.end;
        event.anchor = token.name;
        event.has_anchor = true;
    };
    Token tag;
    auto take_tag = [&] {
        tag = scanner_.take();
        if (!event.has_anchor) event.start = tag.start;
        tag_mark = tag.start;
        event.end = tag.end;
        event.has_tag = true;
    };
    if (scanner_.check(TokenType::Anchor)) {
        take_anchor();
        if (scanner_.check(TokenType::Tag)) take_tag();
    } else if (scanner_.check(TokenType::Tag)) {
        take_tag();
        if (scanner_.check(TokenType::Anchor)) take_anchor();
    }
    if (!event.has_tag) return;
    // A tag without a handle is used as written, with no prefix lookup.
    if (!tag.has_handle) {
        event.tag = scanner_.name_of(tag.name);
        return;
    }
    const std::string_view handle = scanner_.name_of(tag.handle);
    const auto entry = std::find_if(tag_handles_.begin(), tag_handles_.end(),
                                    [&](const auto& e) { return e.first == handle; });
    if (entry == tag_handles_.end()) {
        MarkedError error(MarkedError::Stage::Parser);
        error.context = "while parsing a node";
        error.context_mark = event.start;
        error.problem = "found undefined tag handle '" + std::string(handle) + "'";
        error.problem_mark = tag_mark;
        throw error;
    }
    // The prefix is looked up in this document's handles: with "%TAG !e! tag:example.com,2000:",
    // the tag "!e!x" becomes "tag:example.com,2000:x".
    event.tag = entry->second;
    event.tag += scanner_.name_of(tag.name);
}

// The caller must have pushed the state that follows this node. An alias, a scalar or an empty
// node pops it here, while a collection leaves it on the stack until its end event. For "[[a]]"
// the stack grows to DocumentEnd, FlowSequenceEntry, FlowSequenceEntry; "a" and the inner "]" pop
// the two entries, and the outer "]" pops DocumentEnd.
Event Parser::node(Context context) {
    const bool block = context != Context::Flow;
    // Tested before the properties are read, so an alias event carries no anchor definition or tag
    // of its own.
    if (scanner_.check(TokenType::Alias)) {
        Token token = scanner_.take();
        Event event = simple(EventType::Alias, token.start, token.end);
        event.anchor = token.name;
        state_ = pop_state();
        return event;
    }
    Event event;
    Mark tag_mark;
    node_properties(event, tag_mark);
    if (!event.has_anchor && !event.has_tag) event.start = event.end = scanner_.peek().start;
    const bool implicit = !event.has_tag || event.tag == "!";
    // A sequence whose "-" is not indented below its mapping key has no start token of its own.
    // The "-" is only peeked at, because indentless_sequence_entry takes it as the first entry.
    if (context == Context::BlockOrIndentlessSequence && scanner_.check(TokenType::BlockEntry)) {
        event.type = EventType::SequenceStart;
        event.end = scanner_.peek().end;
        state_ = State::IndentlessSequenceEntry;
        return event;
    }
    const TokenType type = scanner_.peek().type;
    if (type == TokenType::Scalar) {
        Token token = scanner_.take();
        event.type = EventType::Scalar;
        event.end = token.end;
        // A scalar with a nonzero style and no tag is not implicit, and a tag other than "!" also
        // clears the flag. The tag "!" sets it whatever the style.
        event.implicit = (token.style == 0 && !event.has_tag) || (event.has_tag && event.tag == "!");
        event.value = token.value;
        state_ = pop_state();
        return event;
    }
    if (type == TokenType::FlowSequenceStart)
        return collection_start(std::move(event), EventType::SequenceStart, State::FlowSequenceFirstEntry, true);
    if (type == TokenType::FlowMappingStart)
        return collection_start(std::move(event), EventType::MappingStart, State::FlowMappingFirstKey, true);
    // Block collections are refused in flow context, where these tokens fall through to the checks
    // below.
    if (block && type == TokenType::BlockSequenceStart)
        return collection_start(std::move(event), EventType::SequenceStart, State::BlockSequenceFirstEntry, false);
    if (block && type == TokenType::BlockMappingStart)
        return collection_start(std::move(event), EventType::MappingStart, State::BlockMappingFirstKey, false);
    // For "a: !!str" with no value after it, the event covers just the properties, and the token
    // that follows is left for the popped state.
    if (event.has_anchor || event.has_tag) {
        // Properties and no content: an empty scalar.
        event.type = EventType::Scalar;
        event.implicit = implicit;
        state_ = pop_state();
        return event;
    }
    fail_expected(block ? "while parsing a block node" : "while parsing a flow node", event.start,
                  "expected the node content, but found ");
}

// A collection's first token: flow ones end the start event, block ones
// (which take no room) start it.
Event Parser::collection_start(Event event, EventType type, State next_state, bool from_end) {
    // The opening token is only peeked at: the First state that runs next takes it and records its
    // start in marks_.
    const Token& token = scanner_.peek();
    event.type = type;
    event.end = from_end ? token.end : token.start;
    state_ = next_state;
    return event;
}

// Callers have checked that the closing token is waiting. The pop of marks_ pairs with the push
// made on the first entry, so collections that push no mark, the indentless and single-pair ones,
// must not end here.
Event Parser::collection_end(EventType type) {
    const Token token = scanner_.take();
    state_ = pop_state();
    marks_.pop_back();
    return simple(type, token.start, token.end);
}

// ---------------------------------------------------------------- entries

Event Parser::node_or_empty(const Mark& indicator_end, std::initializer_list<TokenType> ends, State next,
                            Context context) {
    // A token from `ends` right after the indicator means the entry has no content: in "-"
    // followed by another "-", the first entry is an empty scalar placed at the end of its dash.
    // No node is opened then, so `next` is set directly and not pushed.
    if (check_any(ends)) {
        state_ = next;
        return empty_scalar(indicator_end);
    }
    states_.push_back(next);
    return node(context);
}

Event Parser::value(std::initializer_list<TokenType> ends, State next, Context context) {
    // Two cases give an empty value. With no ":" at all it sits at the start of the waiting token;
    // with a ":" and nothing after it, at the end of the ":".
    if (!scanner_.check(TokenType::Value)) {
        state_ = next;
        return empty_scalar(scanner_.peek().start);
    }
    const Mark end = scanner_.take().end;
    return node_or_empty(end, ends, next, context);
}

// ---------------------------------------------------------------- block collections

Event Parser::block_sequence_entry(bool first) {
    // The start is kept for the error below, which points back to where the collection began, and
    // is dropped by collection_end.
    if (first) marks_.push_back(scanner_.take().start);
    if (scanner_.check(TokenType::BlockEntry)) {
        const Mark end = scanner_.take().end;
        return node_or_empty(end, {TokenType::BlockEntry, TokenType::BlockEnd}, State::BlockSequenceEntry,
                             Context::Block);
    }
    if (!scanner_.check(TokenType::BlockEnd))
        fail_expected("while parsing a block collection", marks_.back(), "expected <block end>, but found ");
    return collection_end(EventType::SequenceEnd);
}

// Has no closing token and no entry in marks_: the first token that is not "-" ends it and stays
// in the scanner. In "a:", "- b", "c: d" on three lines, the Key token of "c" ends the sequence
// and is then read by block_mapping_key.
Event Parser::indentless_sequence_entry() {
    if (scanner_.check(TokenType::BlockEntry)) {
        const Mark end = scanner_.take().end;
        return node_or_empty(end, {TokenType::BlockEntry, TokenType::Key, TokenType::Value, TokenType::BlockEnd},
                             State::IndentlessSequenceEntry, Context::Block);
    }
    const Mark at = scanner_.peek().start;
    state_ = pop_state();
    return simple(EventType::SequenceEnd, at, at);
}

Event Parser::block_mapping_key(bool first) {
    if (first) marks_.push_back(scanner_.take().start);
    // Key and value alike may be an indentless sequence, hence the context passed on. A Value or
    // another Key right after the indicator means an empty key.
    if (scanner_.check(TokenType::Key)) {
        const Mark end = scanner_.take().end;
        return node_or_empty(end, {TokenType::Key, TokenType::Value, TokenType::BlockEnd}, State::BlockMappingValue,
                             Context::BlockOrIndentlessSequence);
    }
    if (!scanner_.check(TokenType::BlockEnd))
        fail_expected("while parsing a block mapping", marks_.back(), "expected <block end>, but found ");
    return collection_end(EventType::MappingEnd);
}

Event Parser::block_mapping_value() {
    // After the value, BlockMappingKey looks for another key or the block end.
    return value({TokenType::Key, TokenType::Value, TokenType::BlockEnd}, State::BlockMappingKey,
                 Context::BlockOrIndentlessSequence);
}

// ---------------------------------------------------------------- flow collections

void Parser::take_flow_entry(bool first, std::string_view context, std::string_view expected) {
    // No comma is wanted before the first entry. In "[, a]" the comma therefore reaches node(),
    // which reports missing node content.
    if (first) return;
    if (!scanner_.check(TokenType::FlowEntry)) fail_expected(context, marks_.back(), expected);
    scanner_.take();
}

Event Parser::flow_sequence_entry(bool first) {
    if (first) marks_.push_back(scanner_.take().start);
    // The closing bracket is tested again after the comma, so "[a, ]" ends with one entry and not
    // with an added empty one.
    if (!scanner_.check(TokenType::FlowSequenceEnd)) {
        take_flow_entry(first, "while parsing a flow sequence", "expected ',' or ']', but got ");
        if (scanner_.check(TokenType::Key)) {
            // "[a: b]": a single-pair mapping as the entry.
            const Token& token = scanner_.peek();
            // The Key token stays in the scanner for flow_sequence_entry_mapping_key. The three
            // mapping states then run in turn and lead back to FlowSequenceEntry, without touching
            // the mark or the return state of the sequence around them.
            Event event = simple(EventType::MappingStart, token.start, token.end);
            state_ = State::FlowSequenceEntryMappingKey;
            return event;
        }
        if (!scanner_.check(TokenType::FlowSequenceEnd)) {
            states_.push_back(State::FlowSequenceEntry);
            return node(Context::Flow);
        }
    }
    return collection_end(EventType::SequenceEnd);
}

Event Parser::flow_sequence_entry_mapping_key() {
    const Mark end = scanner_.take().end;
    return node_or_empty(end, {TokenType::Value, TokenType::FlowEntry, TokenType::FlowSequenceEnd},
                         State::FlowSequenceEntryMappingValue, Context::Flow);
}

Event Parser::flow_sequence_entry_mapping_value() {
    return value({TokenType::FlowEntry, TokenType::FlowSequenceEnd}, State::FlowSequenceEntryMappingEnd,
                 Context::Flow);
}

// The pair has no closing token, so its end has no width. The "," or "]" is left for
// flow_sequence_entry, which needs it to go on or to finish.
Event Parser::flow_sequence_entry_mapping_end() {
    state_ = State::FlowSequenceEntry;
    const Mark at = scanner_.peek().start;
    return simple(EventType::MappingEnd, at, at);
}

Event Parser::flow_mapping_key(bool first) {
    if (first) marks_.push_back(scanner_.take().start);
    // As in flow sequences, the end is tested before and after the comma, which allows "{a: 1, }".
    if (!scanner_.check(TokenType::FlowMappingEnd)) {
        take_flow_entry(first, "while parsing a flow mapping", "expected ',' or '}', but got ");
        if (scanner_.check(TokenType::Key)) {
            const Mark end = scanner_.take().end;
            return node_or_empty(end, {TokenType::Value, TokenType::FlowEntry, TokenType::FlowMappingEnd},
                                 State::FlowMappingValue, Context::Flow);
        }
        if (!scanner_.check(TokenType::FlowMappingEnd)) {
            // An entry without a Key token has its node read as the key; the pushed state then
            // supplies the empty value, so keys and values still come in pairs.
            states_.push_back(State::FlowMappingEmptyValue);
            return node(Context::Flow);
        }
    }
    return collection_end(EventType::MappingEnd);
}

Event Parser::flow_mapping_value() {
    // In "{a: , b: 1}" the comma is among the ends, so "a" gets an empty value and the comma is
    // left for flow_mapping_key.
    return value({TokenType::FlowEntry, TokenType::FlowMappingEnd}, State::FlowMappingKey, Context::Flow);
}

}  // namespace spawnlet::yaml
