// The input text: its validation, positions in it, and the few character
// rules every part of the reader shares (line breaks, hex digits, UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace spawnlet::yaml {

// Result of checking the input text before parsing.
struct TextCheck {
    enum class Status : std::uint8_t { Ok, BadUtf8, NonPrintable } status = Status::Ok;
    std::size_t char_index = 0;  // of the first non-printable character
    std::uint32_t code_point = 0;
};

// Validates UTF-8 (strictly, as Python's decoder does) and finds the first
// character outside the printable set the reader accepts. Invalid UTF-8 wins
// over a non-printable character, wherever each is.
TextCheck check_text(std::string_view utf8);

// Character classes of the scanners, ASCII only whatever the C locale.
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The characters of anchors, directive names and tag handles.
inline bool is_word_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A byte that continues a UTF-8 sequence, not starting a character.
inline bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// One step of strict UTF-8 decoding at byte i, as Python's decoder takes
// it: a valid sequence (reason empty) of `length` bytes and its code point,
// or a fault over `length` bytes with the decoder's reason ("invalid start
// byte", "invalid continuation byte", "unexpected end of data").
struct Utf8Step {
    std::size_t length = 0;
    char32_t code_point = 0;
    std::string_view reason;
};
Utf8Step utf8_step(std::string_view bytes, std::size_t i);

// Whether the reader accepts the code point in its input.
inline bool is_printable(std::uint32_t c) {
    if (c < 0x80) return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E);
    return c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// A position in the stream: character index, 0-based line and column.
struct Mark {
    std::size_t index = 0, line = 0, column = 0;
};

// The length in bytes of the line break at byte i ("\r\n", "\r", "\n", NEL,
// LS, PS), 0 if none starts there.
std::size_t line_break_at(std::string_view utf8, std::size_t i);

// The same breaks as code points ("\r\n" being two).
inline bool is_line_break(char32_t c) { return c == U'\n' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

// The scanner's character classes, on code points; 0 stands for the end of
// the text (there is no NUL in accepted input).
inline bool is_break_or_end(char32_t c) { return c == 0 || is_line_break(c); }
// Ends a token where tabs count as blanks: "\0 \t" and the line breaks.
inline bool is_blank_or_end(char32_t c) { return c == U' ' || c == U'\t' || is_break_or_end(c); }
// Ends a token where tabs do not: "\0 " and the line breaks.
inline bool is_space_or_end(char32_t c) { return c == U' ' || is_break_or_end(c); }
// The byte classes above, on code points.
inline bool is_ascii_alnum(char32_t c) { return c < 0x80 && is_ascii_alnum(char(c)); }
inline bool is_word_char(char32_t c) { return c < 0x80 && is_word_char(char(c)); }
// Characters of a tag URI ('%' starts an escape).
inline bool is_uri_char(char32_t c) {
    if (is_ascii_alnum(c)) return true;
    constexpr std::string_view marks = "-;/?:@&=+$,_.!~*'()[]%";
    return c < 0x80 && marks.find(char(c)) != std::string_view::npos;
}
inline bool is_hex_char(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'F') || (c >= U'a' && c <= U'f');
}

// The code point at byte i of valid UTF-8 and its length in bytes; 0 (and
// length 0) at the end of the text.
struct Decoded {
    char32_t c;
    std::size_t length;
};
inline Decoded decode_at(std::string_view utf8, std::size_t i) {
    if (i >= utf8.size()) return {0, 0};
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data()) + i;
    if (p[0] < 0x80) return {p[0], 1};
    if (p[0] < 0xE0) return {char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F), 2};
    if (p[0] < 0xF0) return {char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
    return {char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F), 4};
}

// The value of a hex digit, -1 for any other character.
int hex_digit(char c);

// The mark of a character index as the reader counts lines and columns: a
// line break starts a line ("\r\n" is one), U+FEFF takes no column.
Mark mark_at(std::string_view utf8, std::size_t char_index);

// The message of Python's UnicodeDecodeError for the first bytes of `bytes`
// that are not UTF-8 ("'utf-8' codec can't decode byte 0xff in position 0:
// invalid start byte"); nothing when all of them are.
std::optional<std::string> utf8_decode_error(std::string_view bytes);

// UTF-8 <-> code points for error text (the input is valid UTF-8 by then).
std::u32string decode_utf8(std::string_view utf8);
void append_utf8(std::string& out, char32_t code_point);

}  // namespace spawnlet::yaml
