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

// A line ends at a line break or at the end of the text.
inline bool is_line_end(std::string_view utf8, std::size_t i) {
    return i >= utf8.size() || line_break_at(utf8, i) > 0;
}

// The value of a hex digit, -1 for any other character.
int hex_digit(char c);

// The code point starting at byte i; 0 at the end of the text (PyYAML's
// reader gives "\0" there).
char32_t code_point_at(std::string_view utf8, std::size_t i);

// Character index -> byte offset.
std::size_t byte_offset(std::string_view utf8, std::size_t char_index);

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
