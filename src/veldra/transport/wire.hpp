// HTTP wire helpers that need no interpreter: URL building, query encoding,
// header checks and parsing of what the server sent back. Unit-tested on
// their own by the C++ unit tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldra::wire {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Character classes of HTTP and URLs are ASCII ones: <cctype>'s follow the
// C locale, and under a Latin-1 LC_CTYPE they count bytes of UTF-8 text as
// letters.
constexpr bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(unsigned char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// `text` without spaces and tabs around it, nor a trailing CR LF.
std::string_view trim(std::string_view text);

// Case-insensitive (ASCII) "does `text` start with `prefix`"; `prefix` is lower-case.
bool starts_with_lower(std::string_view text, std::string_view prefix);

// The request URL for `path` on a session whose base URL is `base`. An
// absolute URL (with a scheme) is used as it is; otherwise the path is
// appended below the base URL's own path, so "http://h/prefix" + "/api" gives
// "http://h/prefix/api".
std::string join_url(std::string_view base, std::string_view path);

// The scheme of `url`, lower-cased, as RFC 3986 reads one (ALPHA *( ALPHA /
// DIGIT / "+" / "-" / "." ) before the first ":"), or "" when it has none:
// "localhost:9380/x" has the scheme "localhost", "127.0.0.1:9380/x" none.
std::string url_scheme(std::string_view url);

// The host of `url`: what its authority ("//" after the scheme) holds without
// user:password@ and :port; "" when it has no authority or an empty host
// ("http:/h/a", "http:///h/a", "http://:80/a").
std::string_view url_host(std::string_view url);

// The request target of `url` in origin form: its path and query as they
// are, "/" for an empty path, without the fragment ("http://h?q#f" gives "/?q").
std::string origin_form(std::string_view url);

// Percent-encodes one query component: RFC 3986 unreserved characters stay,
// every other byte becomes %XX (a space too, never '+').
std::string percent_encode(std::string_view text);

// Appends `params` to the query of `url`, in the given order, after any query
// the URL already has; a fragment stays at the end.
void append_query(std::string& url, const Pairs& params);

// application/x-www-form-urlencoded body of `fields`.
std::string form_urlencode(const Pairs& fields);

// `url` without any "user:password@" part, for messages and Response.url.
std::string scrub_userinfo(std::string_view url);

// A header name must be an HTTP token; a value may hold no CR, LF or NUL.
bool is_header_name(std::string_view name);
bool is_header_value(std::string_view value);

// Response header lines, read as httpx's HTTP/1.1 parser (h11) reads them
// where framing depends on it. A field line has a name, then at once a colon;
// a name holds no white space or control character, so "Content-Length : 2"
// is no field (libcurl would pass over it and frame the body some other way).
// Bytes that are no token characters but harm nothing ("HTTP/2", Latin-1)
// are let through.
bool is_field_line(std::string_view line);
// A received field value (what follows the colon) as h11 takes one: any byte
// but NUL and the white space of Python's \s other than spaces and tabs (CR,
// LF, VT, FF), so "a\rSet-Cookie: x" is refused whole rather than split.
bool is_field_value(std::string_view value);
// The length a Content-Length value gives: one decimal number, or a list of
// copies of it ("2, 2"); nothing for any other value ("2x", "+2", "2, 3", "")
// or one past what libcurl can count (2^63 - 1).
std::optional<unsigned long long> parse_content_length(std::string_view value);
// Whether a Transfer-Encoding value is "chunked", the one coding understood.
bool is_chunked_coding(std::string_view value);

struct StatusLine {
    std::string version;  // "HTTP/1.1", "HTTP/2"
    int code = 0;
    std::string reason;
};

// Parses "HTTP/1.1 404 Not Found" (the reason may be empty or missing). The
// reason is returned as UTF-8, decoded from Latin-1, HTTP's historical charset
// (any byte string is valid Latin-1).
std::optional<StatusLine> parse_status_line(std::string_view line);

// The standard reason phrase of `code`, or "" for an unknown code.
std::string_view standard_reason(int code);

// The header fields of the last response in `block` (raw header lines as
// received, status lines included; a status line starts a new response, so
// the headers of a 100 Continue or of a proxy's CONNECT answer are dropped).
// Names are lower-cased; folded continuation lines join the previous value.
Pairs parse_header_block(std::string_view block);

// Python's repr() of bytearray(data), "bytearray(b'2x\\r\\n')": the way httpx's
// protocol errors quote what the server sent.
std::string bytearray_repr(std::string_view data);

// The charset parameter of a Content-Type value, lower-cased, or "".
std::string charset_of(std::string_view content_type);

// The text of the error raised by raise_for_status(), e.g.
// "Client error '404 Not Found' for url 'http://h/x'".
std::string status_error_message(int code, std::string_view reason, std::string_view url);

}  // namespace veldra::wire
