#include "text.hpp"

#include <cstdio>

namespace spawnlet::yaml {

TextCheck check_text(std::string_view utf8) {
    TextCheck result;
    bool found_nonprintable = false;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0, chars = 0;
    auto note = [&](std::uint32_t cp) {
        if (!found_nonprintable && !is_printable(cp)) {
            found_nonprintable = true;
            result.char_index = chars;
            result.code_point = cp;
        }
        ++chars;
    };
    auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            note(c);
            ++i;
            continue;
        }
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(i + 1)) return {TextCheck::Status::BadUtf8};
            cp = (std::uint32_t(c & 0x1F) << 6) | (p[i + 1] & 0x3F);
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (i + 1 >= n) return {TextCheck::Status::BadUtf8};
            unsigned char c1 = p[i + 1];
            bool ok1 = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF)
                     : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F)
                                 : (c1 & 0xC0) == 0x80;
            if (!ok1 || !cont(i + 2)) return {TextCheck::Status::BadUtf8};
            cp = (std::uint32_t(c & 0x0F) << 12) | (std::uint32_t(c1 & 0x3F) << 6) | (p[i + 2] & 0x3F);
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (i + 1 >= n) return {TextCheck::Status::BadUtf8};
            unsigned char c1 = p[i + 1];
            bool ok1 = c == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF)
                     : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F)
                                 : (c1 & 0xC0) == 0x80;
            if (!ok1 || !cont(i + 2) || !cont(i + 3)) return {TextCheck::Status::BadUtf8};
            cp = (std::uint32_t(c & 0x07) << 18) | (std::uint32_t(c1 & 0x3F) << 12) |
                 (std::uint32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            i += 4;
        } else {
            return {TextCheck::Status::BadUtf8};
        }
        note(cp);
    }
    if (found_nonprintable) result.status = TextCheck::Status::NonPrintable;
    return result;
}

std::size_t line_break_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    if (s[i] == '\n') return 1;
    if (s[i] == '\r') return s.compare(i, 2, "\r\n") == 0 ? 2 : 1;
    if (s.compare(i, 2, "\xC2\x85") == 0) return 2;
    if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) return 3;
    return 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = char(c | 0x20);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

char32_t code_point_at(std::string_view utf8, std::size_t i) {
    if (i >= utf8.size()) return 0;
    std::size_t end = i + 1;
    while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
    const std::u32string one = decode_utf8(utf8.substr(i, end - i));
    return one.empty() ? 0 : one[0];
}

std::size_t byte_offset(std::string_view utf8, std::size_t char_index) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
        if (chars++ == char_index) return i;
    }
    return utf8.size();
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
            while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
        }
        ++m.index;
    }
    return m;
}

std::optional<std::string> utf8_decode_error(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // Continuation bytes a start byte takes, and the range of the first
        // (narrower after E0, ED, F0 and F4, as Python's decoder has it).
        std::size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        const char* reason = nullptr;
        std::size_t end = i + 1;
        if (length == 0) {
            reason = "invalid start byte";
        } else {
            const unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
            for (std::size_t k = 1; k < length && !reason; ++k, ++end) {
                if (i + k >= n) reason = "unexpected end of data";
                else if (p[i + k] < (k == 1 ? low : 0x80) || p[i + k] > (k == 1 ? high : 0xBF)) reason = "invalid continuation byte";
            }
            if (reason) --end;  // the byte that failed is not part of it
        }
        if (!reason) {
            i += length;
            continue;
        }
        char where[96];
        if (end - i == 1)
            std::snprintf(where, sizeof where, "byte 0x%02x in position %zu", unsigned(c), i);
        else
            std::snprintf(where, sizeof where, "bytes in position %zu-%zu", i, end - 1);
        return std::string("'utf-8' codec can't decode ") + where + ": " + reason;
    }
    return std::nullopt;
}

std::u32string decode_utf8(std::string_view utf8) {
    std::u32string out;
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
