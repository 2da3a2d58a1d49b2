// The scanner: UTF-8 text -> tokens, by YAML 1.1's rules as PyYAML reads
// them. Tokens are made on demand; a token that may turn out to be a simple
// key holds the ones after it back until that is known, so errors surface in
// the order PyYAML's reader meets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error_text.hpp"
#include "text.hpp"

namespace spawnlet::yaml {

enum class TokenType : std::uint8_t {
    StreamStart, StreamEnd, Directive, DocumentStart, DocumentEnd, BlockSequenceStart, BlockMappingStart,
    BlockEnd, FlowSequenceStart, FlowMappingStart, FlowSequenceEnd, FlowMappingEnd, Key, Value, BlockEntry,
    FlowEntry, Alias, Anchor, Tag, Scalar,
};

// "<scalar>", "[", ...: a token as error messages name it.
std::string_view token_name(TokenType type);

enum class Directive : std::uint8_t { Other, Yaml, Tag };

// Where a piece of text is in one of the scanner's buffers.
struct Span {
    std::size_t first = 0, size = 0;
};

// Plain data, cheap to queue and move: texts are spans of the scanner's
// buffers.
struct Token {
    TokenType type = TokenType::StreamStart;
    char style = 0;  // scalars: 0 (plain), '\'', '"', '|', '>'
    bool has_handle = false;
    Directive directive = Directive::Other;
    Mark start, end;
    // Scalar: its value, in the value text.
    Span value;
    // In the name text. Alias, anchor: the name. Tag: the suffix. %TAG: the
    // prefix.
    Span name;
    // In the name text. Tag: the handle ("!", "!!", "!x!"), unless
    // has_handle is false (verbatim tags, a lone "!"). %TAG: the handle.
    // %YAML: the major version digits.
    Span handle;
};

// Tokens scanned and not yet taken, in order; a key found later goes in
// before the token it starts with. A vector from a moving head: the queue
// is mostly a few tokens long and often empty.
class TokenQueue {
  public:
    bool empty() const { return head_ == tokens_.size(); }
    std::size_t size() const { return tokens_.size() - head_; }
    Token& front() { return tokens_[head_]; }
    void push_back(const Token& token) { tokens_.push_back(token); }
    void insert(std::size_t offset, const Token& token) {
        tokens_.insert(tokens_.begin() + std::ptrdiff_t(head_ + offset), token);
    }
    void pop_front() {
        if (++head_ == tokens_.size()) {
            tokens_.clear();
            head_ = 0;
        } else if (head_ >= 256 && head_ * 2 >= tokens_.size()) {
            // A queue that never empties keeps only the tokens not yet taken.
            tokens_.erase(tokens_.begin(), tokens_.begin() + std::ptrdiff_t(head_));
            head_ = 0;
        }
    }

  private:
    std::vector<Token> tokens_;
    std::size_t head_ = 0;
};

// An error outside the YAML error kinds, which PyYAML lets through from
// Python's own conversions: chr() of an escape beyond U+10FFFF, int() of a
// version number longer than Python converts.
struct PythonErrorText {
    // ChrRefused: chr() refuses `code_point`, in words that depend on the
    // Python version (the reader's Python side words it); ValueError: `message`.
    enum class Kind : std::uint8_t { ValueError, ChrRefused } kind = Kind::ValueError;
    std::string message;
    std::uint32_t code_point = 0;
};

class Scanner {
  public:
    // `text` is valid UTF-8 after the stream's BOM, if it had one (marks
    // count from there). Decimal numbers of more than `max_int_digits` digits
    // are refused as Python's int() does (0: no limit). Scalar values are
    // appended to `values` as they are scanned, in the order their events
    // come.
    Scanner(std::string_view text, std::string& values, std::size_t max_int_digits);

    // The next token, scanning as far as needed to know it. Throws
    // MarkedError or PythonErrorText.
    const Token& peek() {
        if (!tokens_.empty() && possible_keys_.empty()) return tokens_.front();  // nothing to wait for
        return peek_scanning();
    }
    Token take() {
        peek();
        const Token token = tokens_.front();
        tokens_.pop_front();
        ++tokens_taken_;
        return token;
    }
    bool check(TokenType type) { return peek().type == type; }
    // A token's name or handle.
    std::string_view name_of(Span span) const { return std::string_view(names_).substr(span.first, span.size); }

  private:
    struct SimpleKey {
        int level;
        std::size_t token_number;
        bool required;
        Mark mark;
    };
    struct Position {
        std::size_t pos = 0;  // byte
        Mark mark;
    };

    const Token& peek_scanning();

    // Reading the text.
    char32_t peek_char(std::size_t ahead = 0) const;
    char32_t ch() const { return pos_.pos < text_.size() ? decode_at(text_, pos_.pos).c : 0; }
    void forward(std::size_t count = 1);
    void forward_ascii(std::size_t count);
    // A stretch of text within a line: its bytes, characters and columns
    // (U+FEFF takes none).
    struct Run {
        std::size_t bytes = 0, chars = 0, columns = 0;
    };
    void skip_run(const Run& run);
    Mark mark() const { return pos_.mark; }
    Span keep_name(std::string_view name);
    // "\n" for "\r\n", "\r", "\n" and NEL; LS and PS as they are; nothing
    // when no line break is here.
    std::string_view scan_line_break();
    bool at_document_indicator() const;

    // The queue and its simple keys.
    bool need_more_tokens();
    void fetch_more_tokens();
    void scan_to_next_token();
    void stale_possible_simple_keys();
    void save_possible_simple_key();
    void remove_possible_simple_key();
    SimpleKey* key_at_level();
    void unwind_indent(long column);
    bool add_indent(long column);
    void push(TokenType type, Mark start, Mark end);
    void push_here(TokenType type);
    void push_indicator(TokenType type, std::size_t length = 1);
    void open_block_collection(std::string_view not_allowed, TokenType start);

    // One kind of token each.
    void fetch_stream_end();
    void fetch_directive();
    void fetch_document_indicator(TokenType type);
    void fetch_flow_collection_start(TokenType type);
    void fetch_flow_collection_end(TokenType type);
    void fetch_flow_entry();
    void fetch_block_entry();
    void fetch_key();
    void fetch_value();
    void begin_possible_key();
    bool check_plain() const;

    Token scan_directive();
    std::string scan_directive_name(const Mark& start);
    void scan_yaml_directive_value(Token& token, const Mark& start);
    std::string scan_version_number(const Mark& start);
    void scan_tag_directive_value(Token& token, const Mark& start);
    void scan_directive_ignored_line(const Mark& start);
    Token scan_anchor(TokenType type);
    Token scan_tag();
    std::string scan_tag_handle(std::string_view name, const Mark& start);
    std::string scan_tag_uri(std::string_view name, const Mark& start);
    std::string scan_uri_escapes(std::string_view name, const Mark& start);
    Token scan_block_scalar(char style);
    void scan_block_scalar_indicators(const Mark& start, int& chomping, int& increment);
    void scan_block_scalar_ignored_line(const Mark& start);
    void scan_block_scalar_indentation(std::string& breaks, long& max_indent, Mark& end);
    void scan_block_scalar_breaks(long indent, std::string& breaks, Mark& end);
    void scan_block_scalar_lines(bool folded, long indent, std::string& breaks, std::string_view& line_break,
                                 Mark& end);
    Token scan_flow_scalar(char style);
    void scan_flow_scalar_non_spaces(bool double_quoted, const Mark& start, std::string& out);
    void scan_escape(const Mark& start, std::string& out);
    void scan_flow_scalar_spaces(const Mark& start, std::string& out);
    void scan_flow_scalar_breaks(const Mark& start, std::string& out);
    Token scan_plain();
    Run plain_run() const;
    bool scan_plain_spaces(std::string& spaces);

    [[noreturn]] void fail(std::string_view context, const Mark& context_mark, std::string_view problem,
                           const Mark& problem_mark) const;
    // A problem naming a character: problem_head + repr(found) + problem_tail.
    [[noreturn]] void fail_found(std::string_view context, const Mark& context_mark, std::string_view problem_head,
                                 char32_t found, const Mark& problem_mark, std::string_view problem_tail = {}) const;

    std::string_view text_;
    std::string& values_;
    std::string names_;  // of anchors, aliases, tags and directives, back to back
    std::size_t max_int_digits_;
    Position pos_;
    bool done_ = false;
    int flow_level_ = 0;  // a stray ']' at the top takes it below 0, as PyYAML's does
    TokenQueue tokens_;
    std::size_t tokens_taken_ = 0;
    long indent_ = -1;
    std::vector<long> indents_;
    bool allow_simple_key_ = true;
    std::vector<SimpleKey> possible_keys_;  // at most one per flow level
    std::size_t stale_checked_at_ = std::size_t(-1);  // the position of the last look for stale keys
};

}  // namespace spawnlet::yaml
