#include "scanner.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace spawnlet::yaml {

std::string_view token_name(TokenType type) {
    switch (type) {
        case TokenType::StreamStart: return "<stream start>";
        case TokenType::StreamEnd: return "<stream end>";
        case TokenType::Directive: return "<directive>";
        case TokenType::DocumentStart: return "<document start>";
        case TokenType::DocumentEnd: return "<document end>";
        case TokenType::BlockSequenceStart: return "<block sequence start>";
        case TokenType::BlockMappingStart: return "<block mapping start>";
        case TokenType::BlockEnd: return "<block end>";
        case TokenType::FlowSequenceStart: return "[";
        case TokenType::FlowMappingStart: return "{";
        case TokenType::FlowSequenceEnd: return "]";
        case TokenType::FlowMappingEnd: return "}";
        case TokenType::Key: return "?";
        case TokenType::Value: return ":";
        case TokenType::BlockEntry: return "-";
        case TokenType::FlowEntry: return ",";
        case TokenType::Alias: return "<alias>";
        case TokenType::Anchor: return "<anchor>";
        case TokenType::Tag: return "<tag>";
        case TokenType::Scalar: return "<scalar>";
    }
    return "<token>";
}

namespace {

// A simple key spans at most this many characters before its ':'.
constexpr std::size_t kMaxSimpleKeyLength = 1024;

constexpr char32_t kBom = 0xFEFF;

}  // namespace

Scanner::Scanner(std::string_view text, std::string& values, std::size_t max_int_digits)
    : text_(text), values_(values), max_int_digits_(max_int_digits) {
    Token start;
    start.type = TokenType::StreamStart;
    start.start = start.end = mark();
    tokens_.push_back(std::move(start));
}

// ---------------------------------------------------------------- the text

char32_t Scanner::peek_char(std::size_t ahead) const {
    std::size_t at = pos_.pos;
    for (; ahead > 0 && at < text_.size(); --ahead) at += decode_at(text_, at).length;
    return decode_at(text_, at).c;
}

Span Scanner::keep_name(std::string_view name) {
    const Span span{names_.size(), name.size()};
    names_.append(name);
    return span;
}

void Scanner::forward(std::size_t count) {
    Mark& m = pos_.mark;
    for (; count > 0 && pos_.pos < text_.size(); --count) {
        const Decoded d = decode_at(text_, pos_.pos);
        pos_.pos += d.length;
        ++m.index;
        // "\r\n" is one line break: the '\r' takes a column, the '\n' ends the line.
        const bool crlf_head = d.c == U'\r' && pos_.pos < text_.size() && text_[pos_.pos] == '\n';
        if (is_line_break(d.c) && !crlf_head) {
            ++m.line;
            m.column = 0;
        } else if (d.c != kBom) {
            ++m.column;
        }
    }
}

void Scanner::skip_run(const Run& run) {
    pos_.pos += run.bytes;
    pos_.mark.index += run.chars;
    pos_.mark.column += run.columns;
}

// `count` characters known to be ASCII and no line break.
void Scanner::forward_ascii(std::size_t count) {
    pos_.pos += count;
    pos_.mark.index += count;
    pos_.mark.column += count;
}

std::string_view Scanner::scan_line_break() {
    const char32_t c = ch();
    if (c == U'\r' || c == U'\n' || c == 0x85) {
        forward(c == U'\r' && peek_char(1) == U'\n' ? 2 : 1);
        return "\n";
    }
    if (c == 0x2028 || c == 0x2029) {
        const std::string_view kept = text_.substr(pos_.pos, 3);
        forward();
        return kept;
    }
    return {};
}

// "---" or "..." followed by a blank, where the scanner stands.
bool Scanner::at_document_indicator() const {
    const std::string_view three = text_.substr(pos_.pos, 3);
    return (three == "---" || three == "...") && is_blank_or_end(decode_at(text_, pos_.pos + 3).c);
}

void Scanner::fail(std::string_view context, const Mark& context_mark, std::string_view problem,
                   const Mark& problem_mark) const {
    MarkedError error(MarkedError::Stage::Scanner);
    error.context = context;
    if (!context.empty()) error.context_mark = context_mark;
    error.problem = problem;
    error.problem_mark = problem_mark;
    throw error;
}

void Scanner::fail_found(std::string_view context, const Mark& context_mark, std::string_view problem_head,
                         char32_t found, const Mark& problem_mark, std::string_view problem_tail) const {
    MarkedError error(MarkedError::Stage::Scanner);
    error.context = context;
    if (!context.empty()) error.context_mark = context_mark;
    error.problem = problem_head;
    error.found = found;
    error.problem_tail = problem_tail;
    error.problem_mark = problem_mark;
    throw error;
}

// ---------------------------------------------------------------- the queue

const Token& Scanner::peek_scanning() {
    while (need_more_tokens()) fetch_more_tokens();
    return tokens_.front();
}

bool Scanner::need_more_tokens() {
    if (done_) return false;
    if (tokens_.empty()) return true;
    if (possible_keys_.empty()) return false;
    // The token at the head may yet become a key: wait for its ':' or its end.
    stale_possible_simple_keys();
    return std::any_of(possible_keys_.begin(), possible_keys_.end(),
                       [&](const SimpleKey& key) { return key.token_number == tokens_taken_; });
}

void Scanner::scan_to_next_token() {
    for (;;) {
        while (pos_.pos < text_.size() && text_[pos_.pos] == ' ') forward_ascii(1);
        if (pos_.pos < text_.size() && text_[pos_.pos] == '#')
            while (!is_break_or_end(ch())) forward();
        if (scan_line_break().empty()) return;
        if (flow_level_ == 0) allow_simple_key_ = true;
    }
}

void Scanner::fetch_more_tokens() {
    scan_to_next_token();
    stale_possible_simple_keys();
    unwind_indent(long(pos_.mark.column));
    const char32_t c = ch();
    const bool column_zero = pos_.mark.column == 0;
    auto blank_after = [&] { return is_blank_or_end(decode_at(text_, pos_.pos + 1).c); };  // after an ASCII c
    switch (c) {
        case 0: return fetch_stream_end();
        case U'%': if (column_zero) return fetch_directive(); break;
        case U'-':
            if (column_zero && at_document_indicator()) return fetch_document_indicator(TokenType::DocumentStart);
            if (blank_after()) return fetch_block_entry();
            break;
        case U'.':
            if (column_zero && at_document_indicator()) return fetch_document_indicator(TokenType::DocumentEnd);
            break;
        case U'[': return fetch_flow_collection_start(TokenType::FlowSequenceStart);
        case U'{': return fetch_flow_collection_start(TokenType::FlowMappingStart);
        case U']': return fetch_flow_collection_end(TokenType::FlowSequenceEnd);
        case U'}': return fetch_flow_collection_end(TokenType::FlowMappingEnd);
        case U',': return fetch_flow_entry();
        case U'?': if (flow_level_ != 0 || blank_after()) return fetch_key(); break;
        case U':': if (flow_level_ != 0 || blank_after()) return fetch_value(); break;
        case U'*':
            begin_possible_key();
            return tokens_.push_back(scan_anchor(TokenType::Alias));
        case U'&':
            begin_possible_key();
            return tokens_.push_back(scan_anchor(TokenType::Anchor));
        case U'!':
            begin_possible_key();
            return tokens_.push_back(scan_tag());
        case U'|': case U'>':
            if (flow_level_ == 0) {
                allow_simple_key_ = true;
                remove_possible_simple_key();
                return tokens_.push_back(scan_block_scalar(char(c)));
            }
            break;
        case U'\'': case U'"':
            begin_possible_key();
            return tokens_.push_back(scan_flow_scalar(char(c)));
        default: break;
    }
    if (check_plain()) {
        begin_possible_key();
        return tokens_.push_back(scan_plain());
    }
    MarkedError error(MarkedError::Stage::Scanner);  // a context, but no mark for it
    error.context = "while scanning for the next token";
    error.problem = "found character ";
    error.found = c;
    error.problem_tail = " that cannot start any token";
    error.problem_mark = mark();
    throw error;
}

// Before a token that may be a simple key: where it starts is saved.
void Scanner::begin_possible_key() {
    save_possible_simple_key();
    allow_simple_key_ = false;
}

bool Scanner::check_plain() const {
    const char32_t c = ch();
    constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
    if (!is_blank_or_end(c) && (c >= 0x80 || indicators.find(char(c)) == std::string_view::npos)) return true;
    return !is_blank_or_end(peek_char(1)) && (c == U'-' || (flow_level_ == 0 && (c == U'?' || c == U':')));
}

Scanner::SimpleKey* Scanner::key_at_level() {
    for (SimpleKey& key : possible_keys_)
        if (key.level == flow_level_) return &key;
    return nullptr;
}

void Scanner::stale_possible_simple_keys() {
    // Keys are saved where the scanner stands: none turns stale until it moves.
    if (possible_keys_.empty() || stale_checked_at_ == pos_.pos) return;
    stale_checked_at_ = pos_.pos;
    for (std::size_t i = 0; i < possible_keys_.size();) {
        const SimpleKey& key = possible_keys_[i];
        if (key.mark.line == pos_.mark.line && pos_.mark.index - key.mark.index <= kMaxSimpleKeyLength) {
            ++i;
            continue;
        }
        if (key.required) fail("while scanning a simple key", key.mark, "could not find expected ':'", mark());
        possible_keys_.erase(possible_keys_.begin() + std::ptrdiff_t(i));
    }
}

void Scanner::save_possible_simple_key() {
    if (!allow_simple_key_) return;
    const bool required = flow_level_ == 0 && indent_ == long(pos_.mark.column);
    remove_possible_simple_key();
    possible_keys_.push_back({flow_level_, tokens_taken_ + tokens_.size(), required, mark()});
}

void Scanner::remove_possible_simple_key() {
    SimpleKey* key = key_at_level();
    if (!key) return;
    if (key->required) fail("while scanning a simple key", key->mark, "could not find expected ':'", mark());
    possible_keys_.erase(possible_keys_.begin() + (key - possible_keys_.data()));
}

void Scanner::unwind_indent(long column) {
    if (flow_level_ != 0) return;
    while (indent_ > column) {
        indent_ = indents_.back();
        indents_.pop_back();
        push_here(TokenType::BlockEnd);
    }
}

bool Scanner::add_indent(long column) {
    if (indent_ >= column) return false;
    indents_.push_back(indent_);
    indent_ = column;
    return true;
}

void Scanner::push(TokenType type, Mark start, Mark end) {
    Token token;
    token.type = type;
    token.start = start;
    token.end = end;
    tokens_.push_back(std::move(token));
}

void Scanner::push_here(TokenType type) { push(type, mark(), mark()); }

void Scanner::push_indicator(TokenType type, std::size_t length) {
    const Mark start = mark();
    forward_ascii(length);
    push(type, start, mark());
}

// A block indicator may open a collection at its column, where a simple key
// could start.
void Scanner::open_block_collection(std::string_view not_allowed, TokenType start) {
    if (flow_level_ != 0) return;
    if (!allow_simple_key_) fail({}, {}, not_allowed, mark());
    if (add_indent(long(pos_.mark.column))) push_here(start);
}

// ---------------------------------------------------------------- indicators

void Scanner::fetch_stream_end() {
    unwind_indent(-1);
    remove_possible_simple_key();
    allow_simple_key_ = false;
    possible_keys_.clear();
    push_here(TokenType::StreamEnd);
    done_ = true;
}

void Scanner::fetch_document_indicator(TokenType type) {
    unwind_indent(-1);
    remove_possible_simple_key();
    allow_simple_key_ = false;
    push_indicator(type, 3);
}

void Scanner::fetch_flow_collection_start(TokenType type) {
    save_possible_simple_key();
    ++flow_level_;
    allow_simple_key_ = true;
    push_indicator(type);
}

void Scanner::fetch_flow_collection_end(TokenType type) {
    remove_possible_simple_key();
    --flow_level_;
    allow_simple_key_ = false;
    push_indicator(type);
}

void Scanner::fetch_flow_entry() {
    allow_simple_key_ = true;
    remove_possible_simple_key();
    push_indicator(TokenType::FlowEntry);
}

void Scanner::fetch_block_entry() {
    open_block_collection("sequence entries are not allowed here", TokenType::BlockSequenceStart);
    allow_simple_key_ = true;
    remove_possible_simple_key();
    push_indicator(TokenType::BlockEntry);
}

void Scanner::fetch_key() {
    open_block_collection("mapping keys are not allowed here", TokenType::BlockMappingStart);
    allow_simple_key_ = flow_level_ == 0;
    remove_possible_simple_key();
    push_indicator(TokenType::Key);
}

void Scanner::fetch_value() {
    if (SimpleKey* key = key_at_level()) {
        // The saved token was a key: its KEY (and the mapping's start) go before it.
        const SimpleKey saved = *key;
        possible_keys_.erase(possible_keys_.begin() + (key - possible_keys_.data()));
        Token key_token;
        key_token.type = TokenType::Key;
        key_token.start = key_token.end = saved.mark;
        const std::size_t at = saved.token_number - tokens_taken_;
        tokens_.insert(at, key_token);
        if (flow_level_ == 0 && add_indent(long(saved.mark.column))) {
            Token start;
            start.type = TokenType::BlockMappingStart;
            start.start = start.end = saved.mark;
            tokens_.insert(at, start);
        }
        allow_simple_key_ = false;
    } else {
        open_block_collection("mapping values are not allowed here", TokenType::BlockMappingStart);
        allow_simple_key_ = flow_level_ == 0;
        remove_possible_simple_key();
    }
    push_indicator(TokenType::Value);
}

// ---------------------------------------------------------------- directives

void Scanner::fetch_directive() {
    unwind_indent(-1);
    remove_possible_simple_key();
    allow_simple_key_ = false;
    tokens_.push_back(scan_directive());
}

Token Scanner::scan_directive() {
    Token token;
    token.type = TokenType::Directive;
    const Mark start = token.start = mark();
    forward_ascii(1);
    const std::string name = scan_directive_name(start);
    if (name == "YAML") {
        token.directive = Directive::Yaml;
        scan_yaml_directive_value(token, start);
        token.end = mark();
    } else if (name == "TAG") {
        token.directive = Directive::Tag;
        scan_tag_directive_value(token, start);
        token.end = mark();
    } else {
        token.end = mark();
        while (!is_break_or_end(ch())) forward();
    }
    scan_directive_ignored_line(start);
    return token;
}

std::string Scanner::scan_directive_name(const Mark& start) {
    std::size_t length = 0;
    while (pos_.pos + length < text_.size() && is_word_char(char32_t(text_[pos_.pos + length]))) ++length;
    constexpr std::string_view expected = "expected alphabetic or numeric character, but found ";
    if (length == 0) fail_found("while scanning a directive", start, expected, peek_char(length), mark());
    std::string name(text_.substr(pos_.pos, length));
    forward_ascii(length);
    if (!is_space_or_end(ch())) fail_found("while scanning a directive", start, expected, ch(), mark());
    return name;
}

void Scanner::scan_yaml_directive_value(Token& token, const Mark& start) {
    while (ch() == U' ') forward_ascii(1);
    token.handle = keep_name(scan_version_number(start));
    if (ch() != U'.') fail_found("while scanning a directive", start, "expected a digit or '.', but found ", ch(), mark());
    forward_ascii(1);
    scan_version_number(start);
    if (!is_space_or_end(ch()))
        fail_found("while scanning a directive", start, "expected a digit or ' ', but found ", ch(), mark());
}

std::string Scanner::scan_version_number(const Mark& start) {
    if (ch() < U'0' || ch() > U'9')
        fail_found("while scanning a directive", start, "expected a digit, but found ", ch(), mark());
    std::size_t length = 0;
    while (pos_.pos + length < text_.size() && text_[pos_.pos + length] >= '0' && text_[pos_.pos + length] <= '9')
        ++length;
    if (max_int_digits_ && length > max_int_digits_)
        throw PythonErrorText{PythonErrorText::Kind::ValueError,
                              "Exceeds the limit (" + std::to_string(max_int_digits_) +
                                  " digits) for integer string conversion: value has " + std::to_string(length) +
                                  " digits; use sys.set_int_max_str_digits() to increase the limit"};
    std::string digits(text_.substr(pos_.pos, length));
    forward_ascii(length);
    return digits;
}

void Scanner::scan_tag_directive_value(Token& token, const Mark& start) {
    while (ch() == U' ') forward_ascii(1);
    token.handle = keep_name(scan_tag_handle("directive", start));
    if (ch() != U' ') fail_found("while scanning a directive", start, "expected ' ', but found ", ch(), mark());
    while (ch() == U' ') forward_ascii(1);
    token.name = keep_name(scan_tag_uri("directive", start));
    if (!is_space_or_end(ch())) fail_found("while scanning a directive", start, "expected ' ', but found ", ch(), mark());
}

void Scanner::scan_directive_ignored_line(const Mark& start) {
    while (ch() == U' ') forward_ascii(1);
    if (ch() == U'#')
        while (!is_break_or_end(ch())) forward();
    if (!is_break_or_end(ch()))
        fail_found("while scanning a directive", start, "expected a comment or a line break, but found ", ch(), mark());
    scan_line_break();
}

// ---------------------------------------------------------------- anchors and tags

Token Scanner::scan_anchor(TokenType type) {
    Token token;
    token.type = type;
    const Mark start = token.start = mark();
    const std::string_view context = type == TokenType::Alias ? "while scanning an alias" : "while scanning an anchor";
    constexpr std::string_view expected = "expected alphabetic or numeric character, but found ";
    forward_ascii(1);
    std::size_t length = 0;
    while (pos_.pos + length < text_.size() && is_word_char(char32_t(text_[pos_.pos + length]))) ++length;
    if (length == 0) fail_found(context, start, expected, ch(), mark());
    token.name = keep_name(text_.substr(pos_.pos, length));
    forward_ascii(length);
    const char32_t c = ch();
    constexpr std::string_view enders = "?:,]}%@`";
    if (!is_blank_or_end(c) && (c >= 0x80 || enders.find(char(c)) == std::string_view::npos))
        fail_found(context, start, expected, c, mark());
    token.end = mark();
    return token;
}

Token Scanner::scan_tag() {
    Token token;
    token.type = TokenType::Tag;
    const Mark start = token.start = mark();
    const char32_t next = peek_char(1);
    if (next == U'<') {
        forward_ascii(2);
        token.name = keep_name(scan_tag_uri("tag", start));
        if (ch() != U'>') fail_found("while parsing a tag", start, "expected '>', but found ", ch(), mark());
        forward_ascii(1);
    } else if (is_blank_or_end(next)) {
        token.name = keep_name("!");
        forward_ascii(1);
    } else {
        // A handle when another '!' comes before the end of the tag.
        bool use_handle = false;
        for (std::size_t at = pos_.pos + 1;;) {
            const Decoded d = decode_at(text_, at);
            if (is_space_or_end(d.c)) break;
            if (d.c == U'!') {
                use_handle = true;
                break;
            }
            at += d.length;
        }
        token.has_handle = true;
        if (use_handle) {
            token.handle = keep_name(scan_tag_handle("tag", start));
        } else {
            token.handle = keep_name("!");
            forward_ascii(1);
        }
        token.name = keep_name(scan_tag_uri("tag", start));
    }
    if (!is_space_or_end(ch())) fail_found("while scanning a tag", start, "expected ' ', but found ", ch(), mark());
    token.end = mark();
    return token;
}

std::string Scanner::scan_tag_handle(std::string_view name, const Mark& start) {
    const std::string context = "while scanning a " + std::string(name);
    if (ch() != U'!') fail_found(context, start, "expected '!', but found ", ch(), mark());
    // The characters before `length` are ASCII: bytes and characters agree.
    std::size_t length = 1;
    auto at_length = [&] { return decode_at(text_, pos_.pos + length).c; };
    char32_t c = at_length();
    if (c != U' ') {
        while (is_word_char(c)) {
            ++length;
            c = at_length();
        }
        if (c != U'!') {
            forward(length);
            fail_found(context, start, "expected '!', but found ", c, mark());
        }
        ++length;
    }
    std::string handle(text_.substr(pos_.pos, length));
    forward_ascii(length);
    return handle;
}

std::string Scanner::scan_tag_uri(std::string_view name, const Mark& start) {
    std::string uri;
    std::size_t length = 0;  // URI characters are ASCII: bytes and characters agree
    for (char32_t c = ch(); is_uri_char(c); c = decode_at(text_, pos_.pos + length).c) {
        if (c != U'%') {
            ++length;
            continue;
        }
        uri.append(text_.substr(pos_.pos, length));
        forward_ascii(length);
        length = 0;
        uri += scan_uri_escapes(name, start);
    }
    uri.append(text_.substr(pos_.pos, length));
    forward_ascii(length);
    if (uri.empty()) fail_found("while parsing a " + std::string(name), start, "expected URI, but found ", ch(), mark());
    return uri;
}

std::string Scanner::scan_uri_escapes(std::string_view name, const Mark& start) {
    const std::string context = "while scanning a " + std::string(name);
    std::string bytes;
    const Mark first = mark();
    while (ch() == U'%') {
        forward_ascii(1);
        for (std::size_t k = 0; k < 2; ++k)
            if (!is_hex_char(peek_char(k)))
                fail_found(context, start, "expected URI escape sequence of 2 hexadecimal numbers, but found ",
                           peek_char(k), mark());
        bytes.push_back(char(hex_digit(text_[pos_.pos]) * 16 + hex_digit(text_[pos_.pos + 1])));
        forward_ascii(2);
    }
    if (const std::optional<std::string> problem = utf8_decode_error(bytes)) fail(context, start, *problem, first);
    return bytes;
}

// ---------------------------------------------------------------- block scalars

Token Scanner::scan_block_scalar(char style) {
    Token token;
    token.type = TokenType::Scalar;
    token.style = style;
    const Mark start = token.start = mark();
    token.value.first = values_.size();
    forward_ascii(1);
    int chomping = 0, increment = 0;  // chomping: -1 strip, 0 clip, 1 keep
    scan_block_scalar_indicators(start, chomping, increment);
    scan_block_scalar_ignored_line(start);
    const long min_indent = std::max(indent_ + 1, 1L);
    std::string breaks;
    Mark end;
    long indent;
    if (increment == 0) {
        long max_indent = 0;
        scan_block_scalar_indentation(breaks, max_indent, end);
        indent = std::max(min_indent, max_indent);
    } else {
        indent = min_indent + increment - 1;
        scan_block_scalar_breaks(indent, breaks, end);
    }
    std::string_view line_break;
    scan_block_scalar_lines(style == '>', indent, breaks, line_break, end);
    if (chomping != -1) values_.append(line_break);
    if (chomping == 1) values_ += breaks;
    token.value.size = values_.size() - token.value.first;
    token.end = end;
    return token;
}

// The lines of the scalar at `indent`, each line's break kept or folded.
void Scanner::scan_block_scalar_lines(bool folded, long indent, std::string& breaks, std::string_view& line_break,
                                      Mark& end) {
    std::string& out = values_;
    while (long(pos_.mark.column) == indent && pos_.pos < text_.size()) {
        out += breaks;
        const bool leading_non_space = ch() != U' ' && ch() != U'\t';
        const std::size_t from = pos_.pos;
        while (!is_break_or_end(ch())) forward();
        out.append(text_.substr(from, pos_.pos - from));
        line_break = scan_line_break();
        breaks.clear();
        scan_block_scalar_breaks(indent, breaks, end);
        if (long(pos_.mark.column) != indent || pos_.pos >= text_.size()) break;
        if (folded && line_break == "\n" && leading_non_space && ch() != U' ' && ch() != U'\t') {
            if (breaks.empty()) out += ' ';
        } else {
            out.append(line_break);
        }
    }
}

void Scanner::scan_block_scalar_indicators(const Mark& start, int& chomping, int& increment) {
    constexpr std::string_view context = "while scanning a block scalar";
    constexpr std::string_view zero = "expected indentation indicator in the range 1-9, but found 0";
    auto read_chomping = [&] {
        if (ch() != U'+' && ch() != U'-') return false;
        chomping = ch() == U'+' ? 1 : -1;
        forward_ascii(1);
        return true;
    };
    auto read_increment = [&] {
        if (ch() < U'0' || ch() > U'9') return false;
        increment = int(ch() - U'0');
        if (increment == 0) fail(context, start, zero, mark());
        forward_ascii(1);
        return true;
    };
    if (read_chomping())
        read_increment();
    else if (read_increment())
        read_chomping();
    if (!is_space_or_end(ch()))
        fail_found(context, start, "expected chomping or indentation indicators, but found ", ch(), mark());
}

void Scanner::scan_block_scalar_ignored_line(const Mark& start) {
    while (ch() == U' ') forward_ascii(1);
    if (ch() == U'#')
        while (!is_break_or_end(ch())) forward();
    if (!is_break_or_end(ch()))
        fail_found("while scanning a block scalar", start, "expected a comment or a line break, but found ", ch(),
                   mark());
    scan_line_break();
}

void Scanner::scan_block_scalar_indentation(std::string& breaks, long& max_indent, Mark& end) {
    end = mark();
    for (char32_t c = ch(); c == U' ' || is_line_break(c); c = ch()) {
        if (c != U' ') {
            breaks.append(scan_line_break());
            end = mark();
        } else {
            forward_ascii(1);
            max_indent = std::max(max_indent, long(pos_.mark.column));
        }
    }
}

void Scanner::scan_block_scalar_breaks(long indent, std::string& breaks, Mark& end) {
    end = mark();
    while (long(pos_.mark.column) < indent && ch() == U' ') forward_ascii(1);
    while (is_line_break(ch())) {
        breaks.append(scan_line_break());
        end = mark();
        while (long(pos_.mark.column) < indent && ch() == U' ') forward_ascii(1);
    }
}

// ---------------------------------------------------------------- quoted scalars

Token Scanner::scan_flow_scalar(char style) {
    Token token;
    token.type = TokenType::Scalar;
    token.style = style;
    const bool double_quoted = style == '"';
    const Mark start = token.start = mark();
    token.value.first = values_.size();
    forward_ascii(1);
    scan_flow_scalar_non_spaces(double_quoted, start, values_);
    while (ch() != char32_t(style)) {
        scan_flow_scalar_spaces(start, values_);
        scan_flow_scalar_non_spaces(double_quoted, start, values_);
    }
    token.value.size = values_.size() - token.value.first;
    forward_ascii(1);
    token.end = mark();
    return token;
}

void Scanner::scan_flow_scalar_non_spaces(bool double_quoted, const Mark& start, std::string& out) {
    for (;;) {
        const std::size_t from = pos_.pos;
        for (char32_t c = ch(); !is_blank_or_end(c) && c != U'\'' && c != U'"' && c != U'\\'; c = ch()) forward();
        out.append(text_.substr(from, pos_.pos - from));
        const char32_t c = ch();
        if (!double_quoted && c == U'\'' && peek_char(1) == U'\'') {
            out += '\'';
            forward_ascii(2);
        } else if ((double_quoted && c == U'\'') || (!double_quoted && (c == U'"' || c == U'\\'))) {
            out += char(c);
            forward_ascii(1);
        } else if (double_quoted && c == U'\\') {
            forward_ascii(1);
            scan_escape(start, out);
        } else {
            return;
        }
    }
}

namespace {

// What a one-character escape stands for; 0x110000 when none.
char32_t escape_replacement(char32_t c) {
    switch (c) {
        case U'0': return 0;
        case U'a': return 0x07;
        case U'b': return 0x08;
        case U't': case U'\t': return 0x09;
        case U'n': return 0x0A;
        case U'v': return 0x0B;
        case U'f': return 0x0C;
        case U'r': return 0x0D;
        case U'e': return 0x1B;
        case U' ': return U' ';
        case U'"': return U'"';
        case U'/': return U'/';
        case U'\\': return U'\\';
        case U'N': return 0x85;
        case U'_': return 0xA0;
        case U'L': return 0x2028;
        case U'P': return 0x2029;
        default: return 0x110000;
    }
}

std::size_t escape_digits(char32_t c) { return c == U'x' ? 2 : c == U'u' ? 4 : c == U'U' ? 8 : 0; }

}  // namespace

// After a backslash in a double-quoted scalar.
void Scanner::scan_escape(const Mark& start, std::string& out) {
    constexpr std::string_view context = "while scanning a double-quoted scalar";
    const char32_t c = ch();
    if (const char32_t replacement = escape_replacement(c); replacement != 0x110000) {
        append_utf8(out, replacement);
        forward();
    } else if (const std::size_t digits = escape_digits(c)) {
        forward_ascii(1);
        for (std::size_t k = 0; k < digits; ++k)
            if (!is_hex_char(peek_char(k)))
                fail_found(context, start,
                           "expected escape sequence of " + std::to_string(digits) + " hexadecimal numbers, but found ",
                           peek_char(k), mark());
        std::uint32_t code = 0;
        for (std::size_t k = 0; k < digits; ++k) code = code * 16 + std::uint32_t(hex_digit(text_[pos_.pos + k]));
        if (code > 0x10FFFF) throw PythonErrorText{PythonErrorText::Kind::ChrRefused, {}, code};
        append_utf8(out, code);  // surrogates too, as Python's str holds them
        forward_ascii(digits);
    } else if (is_line_break(c)) {
        scan_line_break();
        scan_flow_scalar_breaks(start, out);
    } else {
        fail_found(context, start, "found unknown escape character ", c, mark());
    }
}

void Scanner::scan_flow_scalar_spaces(const Mark& start, std::string& out) {
    const std::size_t from = pos_.pos;
    while (ch() == U' ' || ch() == U'\t') forward_ascii(1);
    const std::string_view whitespace = text_.substr(from, pos_.pos - from);
    const char32_t c = ch();
    if (c == 0) fail("while scanning a quoted scalar", start, "found unexpected end of stream", mark());
    if (!is_line_break(c)) {
        out.append(whitespace);
        return;
    }
    const std::string_view line_break = scan_line_break();
    std::string breaks;
    scan_flow_scalar_breaks(start, breaks);
    if (line_break != "\n")
        out.append(line_break);
    else if (breaks.empty())
        out += ' ';
    out += breaks;
}

void Scanner::scan_flow_scalar_breaks(const Mark& start, std::string& out) {
    for (;;) {
        if (at_document_indicator())
            fail("while scanning a quoted scalar", start, "found unexpected document separator", mark());
        while (ch() == U' ' || ch() == U'\t') forward_ascii(1);
        if (!is_line_break(ch())) return;
        out.append(scan_line_break());
    }
}

// ---------------------------------------------------------------- plain scalars

// The plain text that starts here, up to a blank, a line break or an
// indicator that ends it.
Scanner::Run Scanner::plain_run() const {
    // ASCII letters, digits and most punctuation go on; the rest is decided
    // one character at a time below.
    static constexpr auto plain_ascii = [] {
        std::array<bool, 128> table{};
        for (int c = 33; c < 127; ++c) table[c] = true;
        for (char c : std::string_view(":,?[]{}")) table[static_cast<unsigned char>(c)] = false;
        return table;
    }();
    const bool in_flow = flow_level_ != 0;
    std::size_t at = pos_.pos, others = 0, boms = 0;  // others: bytes past the first of a character
    for (;;) {
        while (at < text_.size() && static_cast<unsigned char>(text_[at]) < 0x80 &&
               plain_ascii[static_cast<unsigned char>(text_[at])])
            ++at;
        const Decoded d = decode_at(text_, at);
        const char32_t c = d.c;
        if (is_blank_or_end(c)) break;
        if (c == U':') {
            const char32_t next = decode_at(text_, at + 1).c;
            if (is_blank_or_end(next) || (in_flow && (next == U',' || next == U'[' || next == U']' ||
                                                      next == U'{' || next == U'}')))
                break;
        }
        if (in_flow && (c == U',' || c == U'?' || c == U'[' || c == U']' || c == U'{' || c == U'}')) break;
        at += d.length;
        others += d.length - 1;
        boms += c == kBom;
    }
    const std::size_t bytes = at - pos_.pos;
    return {bytes, bytes - others, bytes - others - boms};
}

Token Scanner::scan_plain() {
    Token token;
    token.type = TokenType::Scalar;
    token.start = token.end = mark();
    token.value.first = values_.size();
    const long indent = indent_ + 1;
    std::string spaces;
    for (;;) {
        if (ch() == U'#') break;
        const Run run = plain_run();
        if (run.bytes == 0) break;
        allow_simple_key_ = false;
        values_ += spaces;
        values_.append(text_.substr(pos_.pos, run.bytes));
        skip_run(run);
        token.end = mark();
        spaces.clear();
        if (!scan_plain_spaces(spaces) || spaces.empty() || ch() == U'#' ||
            (flow_level_ == 0 && long(pos_.mark.column) < indent))
            break;
    }
    token.value.size = values_.size() - token.value.first;
    return token;
}

// The blanks after a run of plain text, folded; false at a document
// indicator after a line break, which ends the scalar.
bool Scanner::scan_plain_spaces(std::string& spaces) {
    const std::size_t from = pos_.pos;
    while (ch() == U' ') forward_ascii(1);
    const std::string_view whitespace = text_.substr(from, pos_.pos - from);
    if (!is_line_break(ch())) {
        spaces.append(whitespace);
        return true;
    }
    const std::string_view line_break = scan_line_break();
    allow_simple_key_ = true;
    if (at_document_indicator()) return false;
    std::string breaks;
    for (char32_t c = ch(); c == U' ' || is_line_break(c); c = ch()) {
        if (c == U' ') {
            forward_ascii(1);
            continue;
        }
        breaks.append(scan_line_break());
        if (at_document_indicator()) return false;
    }
    if (line_break != "\n")
        spaces.append(line_break);
    else if (breaks.empty())
        spaces += ' ';
    spaces += breaks;
    return true;
}

}  // namespace spawnlet::yaml
