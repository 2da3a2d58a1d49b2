#include "error_text.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace spawnlet::yaml {

namespace {

// What a problem of PyYAML's names after its words.
enum class Found : std::uint8_t {
    Nothing,
    Character,  // the character at the problem mark
    Token,      // the token the parser refused
    Handle,     // a tag handle ("!e!") at the problem mark, or after "%TAG"
};

// A libyaml message and PyYAML's words for the same error. `alternate` is
// used instead of `problem` when the character before the problem mark is
// no blank (libyaml has one message for two of PyYAML's there).
struct Translation {
    LibyamlMessage message;
    std::string_view context, problem;
    Found found = Found::Nothing;
    bool context_mark = true;     // PyYAML gives one
    std::size_t mark_shift = 0;   // PyYAML's problem mark is this many characters further
    std::string_view alternate = {};
};

using P = LibyamlProblem;
constexpr std::string_view kDirective = "while scanning a directive";
constexpr std::string_view kNextToken = "while scanning for the next token";
constexpr std::string_view kNoTokenStart = "found character that cannot start any token";
constexpr std::string_view kTabNoToken = "found character %r that cannot start any token";
constexpr std::string_view kAlphanumeric = "expected alphabetic or numeric character, but found ";
constexpr std::string_view kCommentOrBreak = "expected a comment or a line break, but found ";
constexpr std::string_view kBlockEnd = "expected <block end>, but found ";
constexpr std::string_view kNodeContent = "expected the node content, but found ";

// Every libyaml message the reader depends on. A problem PyYAML words as
// "...%r..." names what it found there.
constexpr Translation kTranslations[] = {
    // Read differently from PyYAML and rewritten where that can be done;
    // PyYAML's words for what is left.
    {{P::UnknownDirective, "while scanning a directive", "found unknown directive name", "%FOO\tbar\n--- 1\n"},
     kDirective, kAlphanumeric, Found::Character},
    {{P::IncompatibleVersion, "", "found incompatible YAML document", "%YAML 2.0\n--- 1\n"},
     "", "found incompatible YAML document (version 1.* is required)"},
    {{P::LongVersion, "while scanning a %YAML directive", "found extremely long version number",
      "%YAML 1.1234567890\n--- x"},
     kDirective, "found extremely long version number"},
    {{P::UnexpectedColon, "while scanning a plain scalar", "found unexpected ':'", "{a:,b}"},
     "while scanning a plain scalar", "found unexpected ':'"},
    {{P::BlockScalarTab, "while scanning a block scalar", "found a tab character where an indentation space is expected",
      "k: |\n\tx\n"},
     kNextToken, kTabNoToken, Found::Character, false},
    {{P::InvalidEscapeCode, "while parsing a quoted scalar", "found invalid Unicode character escape code",
      "\"\\ud800\""},
     "while scanning a double-quoted scalar", "found invalid Unicode character escape code"},
    // Parser.
    {{P::DocumentStart, "", "did not find expected <document start>", "[1]\n]"},
     "", "expected '<document start>', but found ", Found::Token},
    {{P::DuplicateVersion, "", "found duplicate %YAML directive", "%YAML 1.1\n%YAML 1.1\n--- 1"},
     "", "found duplicate YAML directive"},
    {{P::DuplicateTag, "", "found duplicate %TAG directive", "%TAG !a! x\n%TAG !a! y\n--- 1"},
     "", "duplicate tag handle ", Found::Handle},
    {{P::UndefinedTagHandle, "while parsing a node", "found undefined tag handle", "!x!a b"},
     "while parsing a node", "found undefined tag handle ", Found::Handle},
    {{P::BlockNodeContent, "while parsing a block node", "did not find expected node content", "- !a\n- ]"},
     "while parsing a block node", kNodeContent, Found::Token},
    {{P::FlowNodeContent, "while parsing a flow node", "did not find expected node content", "[a, :]"},
     "while parsing a flow node", kNodeContent, Found::Token},
    {{P::BlockSequenceEntry, "while parsing a block collection", "did not find expected '-' indicator", "- a\n- b\n? c"},
     "while parsing a block collection", kBlockEnd, Found::Token},
    {{P::BlockMappingKey, "while parsing a block mapping", "did not find expected key", "a: 1\n- b"},
     "while parsing a block mapping", kBlockEnd, Found::Token},
    {{P::FlowSequenceEnd, "while parsing a flow sequence", "did not find expected ',' or ']'", "[1"},
     "while parsing a flow sequence", "expected ',' or ']', but got ", Found::Token},
    {{P::FlowMappingEnd, "while parsing a flow mapping", "did not find expected ',' or '}'", "{a: 1"},
     "while parsing a flow mapping", "expected ',' or '}', but got ", Found::Token},
    // Scanner.
    {{P::NoTokenStart, "while scanning for the next token", kNoTokenStart, "a: @"},
     kNextToken, kTabNoToken, Found::Character, false},
    {{P::PlainTab, "while scanning a plain scalar", "found a tab character that violates indentation", "a:\n  b\n\tc"},
     kNextToken, kTabNoToken, Found::Character, false},
    {{P::SimpleKey, "while scanning a simple key", "could not find expected ':'", "? a\nb\n: c"},
     "while scanning a simple key", "could not find expected ':'"},
    {{P::SequenceEntryHere, "", "block sequence entries are not allowed in this context", "a: - b"},
     "", "sequence entries are not allowed here"},
    {{P::MappingKeyHere, "", "mapping keys are not allowed in this context", "a: ? b"},
     "", "mapping keys are not allowed here"},
    {{P::MappingValueHere, "", "mapping values are not allowed in this context", "a: b: c"},
     "", "mapping values are not allowed here"},
    {{P::DirectiveName, "while scanning a directive", "could not find expected directive name", "%!x\n--- 1"},
     kDirective, kAlphanumeric, Found::Character},
    {{P::DirectiveName, "while scanning a directive", "found unexpected non-alphabetical character", "%FO!O\n--- 1"},
     kDirective, kAlphanumeric, Found::Character},
    {{P::DirectiveLineEnd, "while scanning a directive", "did not find expected comment or line break",
      "%YAML 1.1 x\n--- 1"},
     kDirective, kCommentOrBreak, Found::Character, true, 0, "expected a digit or ' ', but found "},
    {{P::VersionNumber, "while scanning a %YAML directive", "did not find expected version number", "%YAML x\n--- 1"},
     kDirective, "expected a digit, but found ", Found::Character},
    {{P::VersionDot, "while scanning a %YAML directive", "did not find expected digit or '.' character",
      "%YAML 1x\n--- 1"},
     kDirective, "expected a digit or '.', but found ", Found::Character},
    {{P::TagDirectiveSpace, "while scanning a %TAG directive", "did not find expected whitespace", "%TAG !a!x\n--- 1"},
     kDirective, "expected ' ', but found ", Found::Character},
    {{P::TagDirectiveEnd, "while scanning a %TAG directive", "did not find expected whitespace or line break",
      "%TAG !a! x{\n--- 1"},
     kDirective, "expected ' ', but found ", Found::Character},
    {{P::TagHandle, "while scanning a tag directive", "did not find expected '!'", "%TAG x y\n--- 1"},
     kDirective, "expected '!', but found ", Found::Character},
    {{P::TagHandle, "while parsing a tag directive", "did not find expected '!'", "%TAG  !x\n--- 1"},
     kDirective, "expected '!', but found ", Found::Character},
    {{P::TagUri, "while parsing a %TAG directive", "did not find expected tag URI", "%TAG !a! \n--- 1"},
     "while parsing a directive", "expected URI, but found ", Found::Character},
    {{P::TagUri, "while parsing a tag", "did not find expected tag URI", "!! foo"},
     "while parsing a tag", "expected URI, but found ", Found::Character},
    {{P::UriEscape, "while parsing a %TAG directive", "did not find URI escaped octet", "%TAG !a! a%zz\n--- 1"},
     kDirective, "expected URI escape sequence of 2 hexadecimal numbers, but found ", Found::Character, true, 1},
    {{P::UriEscape, "while parsing a tag", "did not find URI escaped octet", "!a%zz b"},
     "while scanning a tag", "expected URI escape sequence of 2 hexadecimal numbers, but found ", Found::Character,
     true, 1},
    {{P::AnchorName, "while scanning an anchor", "did not find expected alphabetic or numeric character", "&@ a"},
     "while scanning an anchor", kAlphanumeric, Found::Character},
    {{P::AnchorName, "while scanning an alias", "did not find expected alphabetic or numeric character", "*@"},
     "while scanning an alias", kAlphanumeric, Found::Character},
    {{P::VerbatimTagEnd, "while scanning a tag", "did not find the expected '>'", "!<x y"},
     "while parsing a tag", "expected '>', but found ", Found::Character},
    {{P::TagEnd, "while scanning a tag", "did not find expected whitespace or line break", "!a{ b"},
     "while scanning a tag", "expected ' ', but found ", Found::Character},
    {{P::BlockIndicatorZero, "while scanning a block scalar", "found an indentation indicator equal to 0", "|0\n x"},
     "while scanning a block scalar", "expected indentation indicator in the range 1-9, but found 0"},
    {{P::BlockHeaderEnd, "while scanning a block scalar", "did not find expected comment or line break", "| x\n"},
     "while scanning a block scalar", kCommentOrBreak, Found::Character, true, 0,
     "expected chomping or indentation indicators, but found "},
    {{P::DocumentSeparator, "while scanning a quoted scalar", "found unexpected document indicator", "'a\n--- b'"},
     "while scanning a quoted scalar", "found unexpected document separator"},
    {{P::QuotedStreamEnd, "while scanning a quoted scalar", "found unexpected end of stream", "'a"},
     "while scanning a quoted scalar", "found unexpected end of stream"},
    {{P::UnknownEscape, "while parsing a quoted scalar", "found unknown escape character", "\"\\.\""},
     "while scanning a double-quoted scalar", "found unknown escape character ", Found::Character, true, 1},
    {{P::HexEscape, "while parsing a quoted scalar", "did not find expected hexdecimal number", "\"\\xZZ\""},
     "while scanning a double-quoted scalar", "expected escape sequence of %d hexadecimal numbers, but found ",
     Found::Character},
};

constexpr auto kMessages = [] {
    std::array<LibyamlMessage, std::size(kTranslations)> messages{};
    for (std::size_t i = 0; i < messages.size(); ++i) messages[i] = kTranslations[i].message;
    return messages;
}();

const Translation* translation_of(std::string_view context, std::string_view problem) {
    for (const Translation& t : kTranslations)
        if (t.message.problem == problem && t.message.context == context) return &t;
    return nullptr;
}

}  // namespace

std::string_view token_name(yaml_token_type_t type) {
    switch (type) {
        case YAML_STREAM_START_TOKEN: return "<stream start>";
        case YAML_STREAM_END_TOKEN: return "<stream end>";
        case YAML_VERSION_DIRECTIVE_TOKEN:
        case YAML_TAG_DIRECTIVE_TOKEN: return "<directive>";
        case YAML_DOCUMENT_START_TOKEN: return "<document start>";
        case YAML_DOCUMENT_END_TOKEN: return "<document end>";
        case YAML_BLOCK_SEQUENCE_START_TOKEN: return "<block sequence start>";
        case YAML_BLOCK_MAPPING_START_TOKEN: return "<block mapping start>";
        case YAML_BLOCK_END_TOKEN: return "<block end>";
        case YAML_FLOW_SEQUENCE_START_TOKEN: return "[";
        case YAML_FLOW_SEQUENCE_END_TOKEN: return "]";
        case YAML_FLOW_MAPPING_START_TOKEN: return "{";
        case YAML_FLOW_MAPPING_END_TOKEN: return "}";
        case YAML_BLOCK_ENTRY_TOKEN: return "-";
        case YAML_FLOW_ENTRY_TOKEN: return ",";
        case YAML_KEY_TOKEN: return "?";
        case YAML_VALUE_TOKEN: return ":";
        case YAML_ALIAS_TOKEN: return "<alias>";
        case YAML_ANCHOR_TOKEN: return "<anchor>";
        case YAML_TAG_TOKEN: return "<tag>";
        case YAML_SCALAR_TOKEN: return "<scalar>";
        case YAML_NO_TOKEN: break;
    }
    return "<no token>";
}

namespace {

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.append(1, '\'').append(s).append(1, '\'');
    return out;
}

// A tag handle at byte i: "!", "!!" or "!name!"; after "%TAG " when i is
// at a %TAG directive.
std::string handle_at(std::string_view text, std::size_t i) {
    if (text.compare(i, 4, "%TAG") == 0) {
        i += 4;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    }
    std::size_t end = i < text.size() && text[i] == '!' ? i + 1 : i;
    while (end < text.size() && text[end] != '!' && text[end] != ' ' && !is_line_end(text, end)) ++end;
    if (end < text.size() && text[end] == '!') ++end;
    return std::string(text.substr(i, end - i));
}

}  // namespace

std::span<const LibyamlMessage> libyaml_messages() { return kMessages; }

LibyamlError libyaml_error(const yaml_parser_t& parser) {
    LibyamlError error;
    error.context = parser.context ? parser.context : "";
    if (parser.context) error.context_mark = to_mark(parser.context_mark);
    error.problem = parser.problem ? parser.problem : "unknown syntax error";
    error.problem_mark = to_mark(parser.problem_mark);
    error.parser_indent = parser.indent;
    // The parser stops at the token at the head of the queue, unconsumed.
    if (parser.error == YAML_PARSER_ERROR && parser.tokens.head != parser.tokens.tail)
        error.token = parser.tokens.head->type;
    error.scanner = parser.error == YAML_SCANNER_ERROR;
    error.in_block_document = parser.flow_level == 0 && parser.state != YAML_PARSE_STREAM_START_STATE &&
                              parser.state != YAML_PARSE_IMPLICIT_DOCUMENT_START_STATE &&
                              parser.state != YAML_PARSE_DOCUMENT_START_STATE && parser.state != YAML_PARSE_END_STATE;
    for (const yaml_token_t* t = parser.tokens.head; t && t != parser.tokens.tail; ++t)
        if (t->type == YAML_SCALAR_TOKEN)
            error.queued_scalars.push_back({t->start_mark.index, t->end_mark.index,
                                            t->data.scalar.style != YAML_PLAIN_SCALAR_STYLE});
    if (const Translation* t = translation_of(error.context, error.problem)) error.id = t->message.id;
    return error;
}

std::size_t previous_line_start(std::string_view text, std::size_t byte) {
    std::size_t line = byte;
    while (line > 0 && text[line - 1] == ' ') --line;
    const std::size_t length = line_break_before(text, line);
    if (!length) return std::string_view::npos;
    std::size_t previous = line - length;
    if (previous > 0 && text.compare(previous - 1, 2, "\r\n") == 0) --previous;
    return line_start(text, previous);
}

MarkedError document_start_error(yaml_token_type_t token, Mark at, std::string_view text, bool after_directive) {
    MarkedError out;
    out.problem_mark = at;
    const std::size_t byte = byte_offset(text, at.index);
    std::string_view found = token_name(token);
    if (after_directive && (token == YAML_BLOCK_MAPPING_START_TOKEN || token == YAML_BLOCK_SEQUENCE_START_TOKEN)) {
        const char c = byte < text.size() ? text[byte] : '\0';
        if (token == YAML_BLOCK_SEQUENCE_START_TOKEN) {
            out.problem = "sequence entries are not allowed here";
            return out;
        }
        if (c == '?') {
            out.problem = "mapping keys are not allowed here";
            return out;
        }
        found = c == '[' ? "[" : c == '{' ? "{" : c == '!' ? "<tag>" : c == '&' ? "<anchor>" : c == '*' ? "<alias>" : "<scalar>";
    }
    out.problem = "expected '<document start>', but found " + quoted(found);
    return out;
}

namespace {

// PyYAML's scanner on the tags and directives of a text: what it refuses,
// in its words. Positions are bytes; marks are character indexes counted
// from the start of the token (`origin`, at byte `origin_byte`), which is
// the context mark of every error; `name` ("tag", "directive") names the
// token in the context.
class ScannerGrammar {
  public:
    ScannerGrammar(std::string_view text, std::size_t origin_byte, std::size_t origin, std::string_view name)
        : text_(text), origin_byte_(origin_byte), origin_(origin), name_(name) {}

    // A directive at byte i ('%'), up to its line break.
    void directive(std::size_t i) {
        const std::size_t name = ++i;
        while (is_word_char(at(i))) ++i;
        if (i == name || !ends_token(i)) fail_scanning("expected alphabetic or numeric character, but found ", i);
        const std::string_view directive_name = text_.substr(name, i - name);
        if (directive_name == "YAML") {
            i = version(i);
        } else if (directive_name == "TAG") {
            i = handle(skip_spaces(i));
            if (at(i) != ' ') fail_scanning("expected ' ', but found ", i);
            i = uri(skip_spaces(i));
            if (!ends_token(i)) fail_scanning("expected ' ', but found ", i);
        } else {
            while (!is_line_end(text_, i)) ++i;
        }
        i = skip_spaces(i);
        if (at(i) == '#')
            while (!is_line_end(text_, i)) ++i;
        if (!is_line_end(text_, i)) fail_scanning("expected a comment or a line break, but found ", i);
    }

    // A handle at byte i: "!", then letters, digits, '-' and '_', then "!".
    // Returns the byte after it.
    std::size_t handle(std::size_t i) {
        if (at(i) != '!') fail_scanning("expected '!', but found ", i);
        if (at(i + 1) == ' ') return i + 1;
        ++i;
        while (is_word_char(at(i))) ++i;
        if (at(i) != '!') fail_scanning("expected '!', but found ", i);
        return i + 1;
    }

    // A URI (a tag's suffix, a %TAG prefix) at byte i, with its escapes;
    // returns the byte after it.
    std::size_t uri(std::size_t i) {
        const std::size_t first = i;
        while (is_ascii_alnum(at(i)) || kUriMarks.find(at(i)) != std::string_view::npos) {
            if (at(i) == '%') i = escapes(i);
            else ++i;
        }
        if (i == first) fail("while parsing a ", "expected URI, but found ", i, i);
        return i;
    }

    // A tag at byte i, as scan_tag reads it, up to the space or line end it
    // wants after it.
    void tag(std::size_t i) {
        const std::size_t start = i++;
        if (at(i) == '<') {
            i = uri(i + 1);
            if (at(i) != '>') fail("while parsing a ", "expected '>', but found ", i, i);
            ++i;
        } else if (!ends_token(i) && at(i) != '\t') {
            std::size_t k = i;
            while (!ends_token(k) && at(k) != '!') ++k;
            i = uri(at(k) == '!' ? handle(start) : i);
        }
        if (!ends_token(i)) fail_scanning("expected ' ', but found ", i);
    }

    // A block scalar's header at byte i ('|' or '>'): its indicators, then
    // spaces and a comment up to the line break.
    void block_header(std::size_t i) {
        auto indentation = [&] {
            if (at(i) == '0') {
                MarkedError error = base("while scanning a ", i);
                error.problem = "expected indentation indicator in the range 1-9, but found 0";
                throw error;
            }
            ++i;
        };
        ++i;
        if (at(i) == '+' || at(i) == '-') {
            if (is_ascii_digit(at(++i))) indentation();
        } else if (is_ascii_digit(at(i))) {
            indentation();
            if (at(i) == '+' || at(i) == '-') ++i;
        }
        if (!ends_token(i)) fail_scanning("expected chomping or indentation indicators, but found ", i);
        i = skip_spaces(i);
        if (at(i) == '#')
            while (!is_line_end(text_, i)) ++i;
        if (!is_line_end(text_, i)) fail_scanning("expected a comment or a line break, but found ", i);
    }

    bool ends_token(std::size_t i) const { return i >= text_.size() || text_[i] == ' ' || is_line_end(text_, i); }

  private:
    std::size_t skip_spaces(std::size_t i) const {
        while (at(i) == ' ') ++i;
        return i;
    }
    // "%YAML"'s value at byte i: spaces, digits, '.', digits.
    std::size_t version(std::size_t i) {
        auto number = [&](std::size_t k) {
            if (at(k) < '0' || at(k) > '9') fail_scanning("expected a digit, but found ", k);
            while (at(k) >= '0' && at(k) <= '9') ++k;
            return k;
        };
        i = number(skip_spaces(i));
        if (at(i) != '.') fail_scanning("expected a digit or '.', but found ", i);
        i = number(i + 1);
        if (!ends_token(i)) fail_scanning("expected a digit or ' ', but found ", i);
        return i;
    }

    static constexpr std::string_view kUriMarks = "-;/?:@&=+$,_.!~*'()[]%";

    char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

    // A run of "%XX" escapes at byte i; the bytes they give must be UTF-8.
    std::size_t escapes(std::size_t i) {
        const std::size_t run = i;
        std::string bytes;
        while (at(i) == '%') {
            ++i;
            for (std::size_t k = 0; k < 2; ++k)
                if (hex_digit(at(i + k)) < 0)
                    fail("while scanning a ", "expected URI escape sequence of 2 hexadecimal numbers, but found ", i,
                         i + k);
            bytes.push_back(char(hex_digit(at(i)) * 16 + hex_digit(at(i + 1))));
            i += 2;
        }
        if (std::optional<std::string> reason = utf8_decode_error(bytes)) {
            MarkedError error = base("while scanning a ", run);
            error.problem = *reason;
            throw error;
        }
        return i;
    }

    Mark mark(std::size_t byte) const { return {origin_ + char_count(text_, origin_byte_, byte), 0, 0}; }
    MarkedError base(std::string_view verb, std::size_t problem) const {
        MarkedError error;
        error.context = std::string(verb) + std::string(name_);
        error.context_mark = Mark{origin_, 0, 0};
        error.problem_mark = mark(problem);
        return error;
    }
    // `problem` naming the character at byte `found`, marked at byte `at`.
    [[noreturn]] void fail(std::string_view verb, std::string_view problem, std::size_t at, std::size_t found) const {
        MarkedError error = base(verb, at);
        error.problem = problem;
        error.found = code_point_at(text_, found);
        throw error;
    }
    [[noreturn]] void fail_scanning(std::string_view problem, std::size_t at) const {
        fail("while scanning a ", problem, at, at);
    }

    std::string_view text_;
    std::size_t origin_byte_, origin_;
    std::string_view name_;
};

// The error `rule` of the grammar throws reading the token at byte `at`
// (character `index`), if it throws one.
std::optional<MarkedError> grammar_error(std::string_view text, std::size_t at, std::size_t index,
                                         std::string_view name, void (ScannerGrammar::*rule)(std::size_t)) {
    try {
        ScannerGrammar grammar(text, at, index, name);
        (grammar.*rule)(at);
    } catch (MarkedError& error) {
        return std::move(error);
    }
    return std::nullopt;
}

}  // namespace

std::optional<MarkedError> tag_error(std::string_view text, std::size_t tag, std::size_t tag_index) {
    if (tag >= text.size() || text[tag] != '!') return std::nullopt;
    return grammar_error(text, tag, tag_index, "tag", &ScannerGrammar::tag);
}

std::optional<MarkedError> block_header_error(std::string_view text, std::size_t header, std::size_t header_index) {
    if (header >= text.size() || (text[header] != '|' && text[header] != '>')) return std::nullopt;
    return grammar_error(text, header, header_index, "block scalar", &ScannerGrammar::block_header);
}

std::optional<MarkedError> directive_error(std::string_view text, std::size_t line, std::size_t line_index) {
    if (line >= text.size() || text[line] != '%') return std::nullopt;
    return grammar_error(text, line, line_index, "directive", &ScannerGrammar::directive);
}

MarkedError translate(const LibyamlError& error, std::string_view text, std::span<const std::size_t> skipped_directives) {
    MarkedError out;
    // libyaml stopped in a tag: PyYAML's grammar tells its error.
    if ((error.context == "while scanning a tag" || error.context == "while parsing a tag") && error.context_mark)
        if (auto pyyaml = tag_error(text, byte_offset(text, error.context_mark->index), error.context_mark->index))
            return *pyyaml;
    const Translation* t = translation_of(error.context, error.problem);
    if (!t) {  // a message the table does not know: libyaml's words
        out.context = error.context;
        out.context_mark = error.context_mark;
        out.problem = error.problem;
        out.problem_mark = error.problem_mark;
        return out;
    }
    if (t->message.id == P::DocumentStart) {
        const std::size_t byte = byte_offset(text, error.problem_mark.index);
        const std::size_t previous = previous_line_start(text, byte);
        bool after_directive = previous < text.size() && text[previous] == '%';
        if (previous < text.size() && !after_directive) {
            after_directive = std::binary_search(skipped_directives.begin(), skipped_directives.end(),
                                                 error.problem_mark.index - char_count(text, previous, byte));
        }
        return document_start_error(error.token, error.problem_mark, text, after_directive);
    }
    out.context = t->context;
    if (t->context_mark) out.context_mark = error.context_mark;
    Mark at = error.problem_mark;
    at.index += t->mark_shift;
    at.column += t->mark_shift;
    out.problem_mark = at;
    const std::size_t byte = byte_offset(text, at.index);
    out.problem = t->problem;
    if (!t->alternate.empty() && byte > 0 && text[byte - 1] != ' ' && text[byte - 1] != '\t')
        out.problem = t->alternate;
    switch (t->found) {
        case Found::Nothing: break;
        case Found::Token: out.problem += quoted(token_name(error.token)); break;
        case Found::Handle: out.problem += quoted(handle_at(text, byte)); break;
        case Found::Character: {
            if (t->message.id == P::HexEscape) {
                // \x, \u or \U before the digits; PyYAML names the first
                // character that is not one, and marks the first digit.
                const char kind = byte > 0 ? text[byte - 1] : 'x';
                const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
                const std::size_t count = t->problem.find("%d");
                out.problem = std::string(t->problem.substr(0, count)) + std::to_string(digits) +
                              std::string(t->problem.substr(count + 2));
                std::size_t k = byte;
                while (k < text.size() && k < byte + digits && hex_digit(text[k]) >= 0) ++k;
                out.found = code_point_at(text, k);
                break;
            }
            const std::size_t middle = out.problem.find("%r");
            if (middle != std::string::npos) {
                out.problem_tail = out.problem.substr(middle + 2);
                out.problem.resize(middle);
            }
            out.found = code_point_at(text, byte);
            break;
        }
    }
    return out;
}

std::string format_mark(std::string_view name, const Mark& mark, const std::u32string* buffer,
                        std::size_t pointer) {
    std::string out = "  in \"";
    out.append(name);
    out += "\", line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
    if (!buffer) return out;

    // The source line around the position, cut to about 75 characters with
    // " ... " on a cut side, then a caret under the position.
    constexpr double half = 75 / 2.0 - 1;
    auto at = [&](std::size_t k) -> char32_t { return k < buffer->size() ? (*buffer)[k] : U'\0'; };
    auto is_end = [](char32_t c) { return c == U'\0' || is_line_break(c); };
    std::string_view head, tail;
    std::size_t start = pointer;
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
    if (error.context_mark &&
        (error.problem.empty() || !error.problem_mark || error.context_mark->line != error.problem_mark->line ||
         error.context_mark->column != error.problem_mark->column))
        line(mark_text(*error.context_mark));
    if (!error.problem.empty()) line(error.problem);
    if (error.problem_mark) line(mark_text(*error.problem_mark));
    return out;
}

}  // namespace spawnlet::yaml
