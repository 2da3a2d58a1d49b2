// Turning the Python arguments of a session and of a request into plain C++
// values that a transfer can be set up from.
//
// Everything is checked and encoded here, at the call, with the GIL held:
// header names and values, query parameters, JSON bodies, form fields and
// multipart parts. A request that passes this stage holds no borrowed Python
// state except the file objects of streamed multipart parts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nanobind/nanobind.h>

#include "transport/tls.hpp"
#include "transport/wire.hpp"

namespace veldra::transport {

namespace nb = nanobind;

// A response body past this fails the request unless the session says otherwise.
constexpr size_t kDefaultMaxResponseSize = size_t(256) << 20;

// What a session fixes for all its requests.
struct SessionConfig {
    std::string base_url;
    std::vector<std::string> header_lines;  // "Name: value", checked
    bool has_content_type = false;          // the defaults set Content-Type themselves
    long timeout_ms = 0;                    // 0: no limit
    std::optional<long> keepalive;          // nullopt: libcurl's default connection cache
    // Largest response body accepted (after decoding); 0: no limit.
    size_t max_response_size = kDefaultMaxResponseSize;
    // Trust store from SSL_CERT_FILE / SSL_CERT_DIR, read when the session is
    // made, and the TLS state its connections share.
    std::shared_ptr<TlsContext> tls;
    // Proxies from the environment (urllib.request.getproxies()).
    std::string http_proxy;
    std::string https_proxy;
    std::string no_proxy;
};

// Checks the constructor arguments shared by Session and AsyncSession.
SessionConfig make_session_config(nb::handle base_url, nb::handle headers, nb::handle timeout,
                                  nb::handle max_keepalive_connections, nb::handle max_response_size);

// One multipart part. Plain fields and in-memory file contents sit in `data`;
// a file object that is streamed during the transfer sits in `stream`.
struct FormPart {
    std::string name;
    std::string data;
    bool is_file = false;
    std::string filename;
    std::string content_type;
    nb::object stream;       // file object read by the transfer, or invalid
    curl_off_t size = -1;    // bytes left in `stream`, -1 when unknown
};

struct RequestSpec {
    std::string method;  // upper-case
    std::string url;
    std::vector<std::string> header_lines;  // request-specific headers
    std::optional<std::string> body;        // sent as is (JSON or url-encoded form)
    std::vector<FormPart> parts;            // multipart/form-data when not empty
};

// How file objects in `files` are read.
enum class FileReading {
    Stream,  // read piece by piece on the loop thread while the transfer runs
    Eager,   // read whole now, while the GIL is held (the blocking session)
};

// The bytes of what a file object's read() returned: bytes as they are, a str
// as UTF-8; valid while `chunk` lives. Raises TypeError for anything else.
std::string_view file_chunk_bytes(nb::handle chunk);

// Checks and encodes one request. Raises TypeError/ValueError (nb::python_error
// or nanobind's builtin exceptions) for bad arguments.
RequestSpec build_request(const SessionConfig& config, nb::handle method, nb::handle path, nb::handle params,
                          nb::handle json, nb::handle files, nb::handle data, FileReading reading);

}  // namespace veldra::transport
