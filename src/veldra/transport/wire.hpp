// HTTP wire helpers that need no interpreter: URL building, query encoding,
// header checks and parsing of what the server sent back. Unit-tested on
// their own (tests/cpp/veldra_wire_test.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldra::wire {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The request URL for `path` on a session whose base URL is `base`. An
// absolute URL (with a scheme) is used as it is; otherwise the path is
// appended below the base URL's own path, so "http://h/prefix" + "/api" gives
// "http://h/prefix/api".
std::string join_url(std::string_view base, std::string_view path);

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

struct StatusLine {
    int code = 0;
    std::string reason;
};

// Parses "HTTP/1.1 404 Not Found" (the reason may be empty or missing).
std::optional<StatusLine> parse_status_line(std::string_view line);

// The standard reason phrase of `code`, or "" for an unknown code.
std::string_view standard_reason(int code);

// The header fields of the last response in `block` (raw header lines as
// received, status lines included; a status line starts a new response, so
// the headers of a 100 Continue or of a proxy's CONNECT answer are dropped).
// Names are lower-cased; folded continuation lines join the previous value.
Pairs parse_header_block(std::string_view block);

// The charset parameter of a Content-Type value, lower-cased, or "".
std::string charset_of(std::string_view content_type);

// The text of the error raised by raise_for_status(), e.g.
// "Client error '404 Not Found' for url 'http://h/x'".
std::string status_error_message(int code, std::string_view reason, std::string_view url);

}  // namespace veldra::wire
