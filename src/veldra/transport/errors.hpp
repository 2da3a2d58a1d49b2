// The HTTP error classes of ops_know.veldra and the mapping from libcurl's
// result codes onto them.
//
//   HTTPError
//   ├── RequestError
//   │   ├── TransportError
//   │   │   ├── TimeoutException ── ConnectTimeout, ReadTimeout, WriteTimeout, PoolTimeout
//   │   │   ├── NetworkError ────── ConnectError, ReadError, WriteError
//   │   │   ├── ProtocolError ───── RemoteProtocolError, LocalProtocolError
//   │   │   ├── ProxyError
//   │   │   └── UnsupportedProtocol
//   │   └── DecodingError       (the body is not what its Content-Encoding says)
//   └── HTTPStatusError         (response, status_code, url)
//   SessionClosedError (a RuntimeError): the session was closed.
//
// Messages are libcurl's own error text; they never carry request headers,
// and URLs in them lose any user:password part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <nanobind/nanobind.h>

#include "pyglue/errors.hpp"

namespace veldra::transport {

namespace nb = nanobind;

// Creates the classes and adds them to `m`.
void register_errors(nb::module_& m);

// What libcurl knew when a transfer failed, and how far the exchange had got.
struct CurlFailure {
    CURLcode code = CURLE_OK;
    std::string detail;         // CURLOPT_ERRORBUFFER text, may be empty
    bool connected = false;     // the connection had been set up
    bool sent = false;          // the whole request had been sent
    bool status_seen = false;   // the response's status line had arrived
    bool header_ended = false;  // and its whole header block
};

// The words for a response whose transfer coding is not chunked, whoever
// finds it: the transfer's header callback, or libcurl 8 before it (httpx's).
inline constexpr const char* kNotChunkedMessage = "Only Transfer-Encoding: chunked is supported";

// The exception instance (not raised) for a failed transfer. Its class comes
// from the one table of libcurl codes, in errors.cpp.
nb::object transfer_error(const CurlFailure& failure);

// Errors the transport finds itself, beside libcurl's result codes.
enum class ErrorKind {
    RemoteProtocol,  // the server broke HTTP's rules
    LocalProtocol,   // the request broke them (an upload that changed size)
    Read,            // receiving failed (the response is over the size limit)
    Decoding,        // the body does not decode as its Content-Encoding says
    PoolTimeout,     // no connection slot became free in time (the session's own slot queue)
    UnsupportedProtocol,  // the request URL is not http or https
};

// The exception instance (not raised) of `kind` with `message`.
nb::object transport_error(ErrorKind kind, const std::string& message);

// The exception instance (not raised) for a libcurl multi-handle call that
// failed: MemoryError when libcurl ran out of memory, else a TransportError
// with libcurl's words.
nb::object multi_error(CURLMcode code);

// SessionClosedError(message), not raised.
nb::object session_closed_error(const char* message);

// Raises HTTPStatusError for `response` (a Response) with the given text.
[[noreturn]] void raise_status_error(nb::handle response, int status_code, std::string_view url,
                                     const std::string& message);

// The transport's files raise SessionClosedError and transfer errors with it.
using pyglue::raise_instance;

}  // namespace veldra::transport
