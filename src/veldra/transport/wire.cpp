/*
 * Turns HTTP text into values and back: it builds and takes apart URLs, encodes queries and forms,
 * checks header names and values, and parses status lines, header blocks and lengths. The
 * functions keep no state between calls, so they can run in whatever order a caller needs. The
 * parsers lean on the same few helpers: trim strips the edges, lower and starts_with_lower make
 * matching independent of case, and percent_encode feeds form_urlencode, which feeds append_query.
 * Text a parser cannot accept gives nullopt or an empty result, not an exception. trim and
 * url_host return views into their argument, which must outlive them.
 */
#include "transport/wire.hpp"

#include <charconv>

namespace veldra::wire {

namespace {

bool has_scheme(std::string_view url) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by "://"
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!is_ascii_alpha(static_cast<unsigned char>(url[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}


// Header bytes above 0x7f are read as Latin-1, where the byte is the code point, so two UTF-8
// bytes always suffice: 0xe9 becomes 0xc3 0xa9. The loop variable must be unsigned, or the test
// against 0x80 would pass for every byte where char is signed.
std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            out.push_back(char(0xc0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // CR and LF come off the end only, so a raw line can be passed with its line ending still on;
    // at the front they stay.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Only text is folded, so prefix must already be lower case or its capitals never match.
bool starts_with_lower(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != prefix[i]) return false;
    return true;
}

std::string join_url(std::string_view base, std::string_view path) {
    if (base.empty() || has_scheme(path)) return std::string(path);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url;
    url.reserve(base.size() + 1 + path.size());
    url.append(base).push_back('/');
    url.append(path);
    return url;
}

// The scheme in lower case, or "" when a character that no scheme may hold comes before the first
// colon. Unlike has_scheme it does not ask for "//", so "localhost:80" yields "localhost".
std::string url_scheme(std::string_view url) {
    if (url.empty() || !is_ascii_alpha(static_cast<unsigned char>(url[0]))) return "";
    for (size_t i = 1; i < url.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (c == ':') return lower(url.substr(0, i));
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return "";
    }
    return "";
}

std::string_view url_host(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return {};
    std::string_view authority = url.substr(colon + 3);
    // The authority is cut off before the search for '@', since a path or query may contain one
    // too. The last '@' counts, so one inside the password does not end the user info early.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // An IPv6 literal has colons of its own, so it runs to its bracket and keeps both: "[::1]:80"
    // gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host is empty.
    if (!authority.empty() && authority.front() == '[') return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

std::string origin_form(std::string_view url) {
    url = url.substr(0, url.find('#'));
    const auto scheme_end = url.find("://");
    const size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    // The search starts behind "://", whose slashes would otherwise be taken for the path.
    const auto start = url.find_first_of("/?", authority);
    if (start == std::string_view::npos) return "/";
    std::string target(url.substr(start));
    if (target.front() == '?') target.insert(target.begin(), '/');
    return target;
}

// Encodes byte by byte, so a UTF-8 "é" becomes "%C3%A9". Slashes and '&' are encoded too, which
// makes it fit for single components and not for whole URLs. The unsigned loop variable keeps the
// index into hex from going negative.
std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Spaces become "%20", not '+'. Pairs keep their order, and repeated names are all written.
std::string form_urlencode(const Pairs& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out.push_back('&');
        out += percent_encode(name);
        out.push_back('=');
        out += percent_encode(value);
    }
    return out;
}

void append_query(std::string& url, const Pairs& params) {
    if (params.empty()) return;
    std::string fragment;
    // The fragment is set aside first, so that a '?' inside it is not mistaken for the query and
    // the parameters land ahead of it: "/p?a=1#f" with b=2 becomes "/p?a=1&b=2#f".
    if (const auto hash = url.find('#'); hash != std::string::npos) {
        fragment = url.substr(hash);
        url.resize(hash);
    }
    const auto question = url.find('?');
    if (question == std::string::npos) {
        // A URL that already ends in a bare '?' or in '&' needs no further separator.
        url.push_back('?');
    } else if (question + 1 != url.size() && url.back() != '&') {
        url.push_back('&');
    }
    url += form_urlencode(params);
    url += fragment;
}

std::string scrub_userinfo(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const size_t authority = scheme_end + 3;
    const size_t authority_end = url.find_first_of("/?#", authority);
    const std::string_view host_part =
        url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                      : authority_end - authority);
    const auto at = host_part.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, authority));
    out += url.substr(authority + at + 1);
    return out;
}

bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool token = is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                                  std::string_view::npos;
        if (!token) return false;
    }
    return true;
}

bool is_header_value(std::string_view value) {
    // The explicit length is needed because a NUL would otherwise end the literal and drop out of
    // the set. Rejecting CR and LF keeps a value from starting a new header line.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// More lenient than is_header_name: the name may hold any byte except controls, space and DEL,
// including those from 0x80 up. "Name : x" fails on the space, and a folded line fails on its
// leading blank.
bool is_field_line(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (unsigned char c : line.substr(0, colon))
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

bool is_field_value(std::string_view value) {
    // With NUL first in the literal, leaving out the length would make the set empty and accept
    // every value.
    return value.find_first_of(std::string_view("\0\r\n\v\f", 5)) == std::string_view::npos;
}

// Repeated lengths joined by commas pass only if their texts are identical: "5, 5" gives 5, while
// "5, 6", "5, 05" and "5," give nullopt.
std::optional<unsigned long long> parse_content_length(std::string_view value) {
    std::optional<std::string_view> first;
    while (true) {
        const auto comma = value.find(',');
        const std::string_view number = trim(value.substr(0, comma));
        if (number.empty() || (first && number != *first)) return std::nullopt;
        first = number;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    unsigned long long length = 0;
    const auto [end, error] = std::from_chars(first->data(), first->data() + first->size(), length);
    // Stopping short of the end means trailing characters, as in "12ab"; a number too large for
    // the type comes back as an error.
    if (error != std::errc() || end != first->data() + first->size()) return std::nullopt;
    if (length > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
    return length;
}

// The whole value must be the one coding, so "gzip, chunked" is false.
bool is_chunked_coding(std::string_view value) { return lower(trim(value)) == "chunked"; }

// "HTTP/1.1 200 OK" splits into version "HTTP/1.1", code 200 and reason "OK". The version keeps
// the case it arrived in, and the reason may be missing, as in "HTTP/2 200".
std::optional<StatusLine> parse_status_line(std::string_view line) {
    line = trim(line);
    if (!starts_with_lower(line, "http/")) return std::nullopt;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.size() < 3) return std::nullopt;
    StatusLine status;
    status.version = std::string(line.substr(0, space));
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + 3, status.code);
    if (error != std::errc() || end != rest.data() + 3) return std::nullopt;
    if (rest.size() > 3) {
        // A fourth character other than a space means a longer number or stray text, so "2000" is
        // refused rather than read as 200.
        if (rest[3] != ' ') return std::nullopt;
        status.reason = latin1_to_utf8(trim(rest.substr(4)));
    }
    return status;
}

// Codes outside the table give "". The views point at literals and stay valid for good.
std::string_view standard_reason(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// Collects the fields of the last response in a block that may hold several, such as an interim
// 100 before the final 200. Names are lowered, duplicates stay separate pairs in order of arrival,
// and lines without a colon are skipped.
Pairs parse_header_block(std::string_view block) {
    Pairs fields;
    bool block_start = true;  // a status line opens a block; elsewhere "HTTP/x: y" is a field
    while (!block.empty()) {
        const auto eol = block.find('\n');
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            block_start = true;
            continue;
        }
        const bool status = block_start && starts_with_lower(line, "http/");
        block_start = false;
        if (status) {
            // A new status line discards the fields of the response before it. A block that opens
            // without one, such as trailers, adds to what is there.
            fields.clear();
            continue;
        }
        // A folded line continues the previous value, joined by one space: "X: a" followed by "
        // b" gives "a b". With no field to continue, it is parsed as an ordinary line.
        if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
            if (const std::string_view more = trim(line); !more.empty()) {
                fields.back().second += ' ';
                fields.back().second += more;
            }
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        fields.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return fields;
}

// Follows Python's repr: single quotes, unless the data holds a single quote and no double one.
// Only the chosen quote and the backslash get a backslash, and bytes outside printable ASCII are
// written as "\x" with two lower-case digits.
std::string bytearray_repr(std::string_view data) {
    static constexpr char hex[] = "0123456789abcdef";
    const bool double_quoted = data.find('\'') != std::string_view::npos && data.find('"') == std::string_view::npos;
    const char quote = double_quoted ? '"' : '\'';
    std::string out = "bytearray(b";
    out.push_back(quote);
    for (unsigned char c : data) {
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(char(c));
        }
    }
    out.push_back(quote);
    out.push_back(')');
    return out;
}

// The charset in lower case without its quotes: 'text/html; Charset="UTF-8"' gives "utf-8".
// Without the parameter the result is "".
std::string charset_of(std::string_view content_type) {
    const std::string lowered = lower(content_type);
    auto at = lowered.find("charset=");
    if (at == std::string::npos) return "";
    std::string_view value = std::string_view(lowered).substr(at + 8);
    value = value.substr(0, value.find(';'));
    value = trim(value);
    // The size test keeps front() and back() off an empty view and leaves a lone quote as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    // value points into the local lowered, so the result has to be a copy.
    return std::string(value);
}

std::string status_error_message(int code, std::string_view reason, std::string_view url) {
    // Each test relies on the ones before it having failed, so the order must stay ascending.
    // Codes below 100 count as informational, and those from 600 up as invalid.
    const char* kind = code < 200   ? "Informational response"
                       : code < 300 ? "Success response"
                       : code < 400 ? "Redirect response"
                       : code < 500 ? "Client error"
                       : code < 600 ? "Server error"
                                    : "Invalid status code";
    std::string message = kind;
    message += " '";
    message += std::to_string(code);
    // An empty reason leaves no gap before the quote: '499' rather than '499 '.
    if (!reason.empty()) {
        message += ' ';
        message += reason;
    }
    message += "' for url '";
    message += url;
    message += "'";
    return message;
}

}  // namespace veldra::wire
