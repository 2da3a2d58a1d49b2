/*
 * Validates, measures and converts UTF-8 text for the YAML reader. The strict decoder is
 * utf8_step: check_text runs it over the non-ASCII parts of the input, and utf8_decode_error puts
 * its first fault into Python's wording. decode_utf8 does no such checking and relies on text that
 * is already valid. mark_at walks from the start of the text and asks line_break_at about breaks,
 * so its cost grows with the index. Nothing is kept between calls.
 */
#include "text.hpp"

#include <cstdio>

namespace spawnlet::yaml {

Utf8Step utf8_step(std::string_view bytes, std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    // Reads without a bounds check: the caller must pass i below the size.
    const unsigned char lead = p[i];
    if (lead < 0x80) return {1, lead, {}};
    std::size_t length;
    // The lead byte narrows only this range: E0 and F0 raise low to refuse overlong forms, ED
    // lowers high to keep surrogates out, and F4 lowers it to stop at U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    char32_t cp;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, 0, "invalid start byte"};
    }
    for (std::size_t k = 1; k < length; ++k) {
        // A fault covers the k bytes accepted so far, not the offending one: E2 82 at the end
        // gives 2, E2 28 gives 1, and decoding can resume at the 28.
        if (i + k >= n) return {k, 0, "unexpected end of data"};
        const unsigned char c = p[i + k];
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return {k, 0, "invalid continuation byte"};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {length, cp, {}};
}

TextCheck check_text(std::string_view utf8) {
    TextCheck result;
    bool found_nonprintable = false;
    std::size_t chars = 0;
    // Keeps the first find only; the scan still goes on, as bad UTF-8 further along must win.
    auto note = [&](char32_t c) {
        if (found_nonprintable || is_printable(c)) return;
        found_nonprintable = true;
        result.char_index = chars;
        result.code_point = c;
    };
    for (std::size_t i = 0; i < utf8.size(); ++chars) {
        // Runs of printable ASCII, most of any text, in one tight loop.
        const std::size_t run = i;
        while (i < utf8.size() && ((utf8[i] >= 0x20 && utf8[i] < 0x7F) || utf8[i] == '\n')) ++i;
        // Counts the run; the loop's ++chars then counts the one character that ended it. In
        // "a\tb" the tab is seen with chars at 1.
        chars += i - run;
        if (i >= utf8.size()) break;
        if (const auto byte = static_cast<unsigned char>(utf8[i]); byte < 0x80) {
            note(byte);
            ++i;
            continue;
        }
        const Utf8Step step = utf8_step(utf8, i);
        if (!step.reason.empty()) return {TextCheck::Status::BadUtf8};
        note(step.code_point);
        i += step.length;
    }
    if (found_nonprintable) result.status = TextCheck::Status::NonPrintable;
    return result;
}

std::size_t line_break_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    if (s[i] == '\n') return 1;
    // compare clamps to the text's end, so a final "\r" is a break of length 1.
    if (s[i] == '\r') return s.compare(i, 2, "\r\n") == 0 ? 2 : 1;
    if (s.compare(i, 2, "\xC2\x85") == 0) return 2;
    if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) return 3;
    return 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting bit 0x20 folds A-F onto a-f; no other character lands in that range.
    const char lower = char(c | 0x20);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

Mark mark_at(std::string_view utf8, std::size_t char_index) {
    Mark m;
    std::size_t i = 0;
    while (i < utf8.size() && m.index < char_index) {
        if (std::size_t length = line_break_at(utf8, i)) {
            // "\r\n" is two characters and one line break.
            if (length == 2 && utf8[i] == '\r') {
                ++m.index;
                ++m.column;
                if (m.index == char_index) break;
                length = 1;
                ++i;
            }
            ++m.line;
            m.column = 0;
            i += length;
        } else {
            if (utf8.compare(i, 3, "\xEF\xBB\xBF") != 0) ++m.column;
            ++i;
            while (i < utf8.size() && is_continuation_byte(utf8[i])) ++i;
        }
        ++m.index;
    }
    return m;
}

std::optional<std::string> utf8_decode_error(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = utf8_step(bytes, i);
        if (step.reason.empty()) {
            i += step.length;
            continue;
        }
        char where[96];
        if (step.length == 1)
            std::snprintf(where, sizeof where, "byte 0x%02x in position %zu", unsigned(static_cast<unsigned char>(bytes[i])), i);
        else
            std::snprintf(where, sizeof where, "bytes in position %zu-%zu", i, i + step.length - 1);
        return std::string("'utf-8' codec can't decode ") + where + ": " + std::string(step.reason);
    }
    return std::nullopt;
}

std::u32string decode_utf8(std::string_view utf8) {
    std::u32string out;
    // Bytes are an upper bound on the code points, so the string never grows again.
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = p[i];
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + len > utf8.size()) len = 1;  // not reached for validated input
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC.
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

}  // namespace spawnlet::yaml
