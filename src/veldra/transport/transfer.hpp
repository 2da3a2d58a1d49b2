// One HTTP exchange on a libcurl easy handle: the request it sends, the bytes
// it receives, and what its outcome becomes in Python.
//
// The write and header callbacks are pure C++ (they append to strings). Only
// a streamed multipart file calls into Python, to read the next piece of the
// file object; it takes the GIL for that, so it works in both sessions.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nanobind/nanobind.h>

#include "transport/errors.hpp"
#include "transport/request.hpp"

namespace veldra::transport {

// What came back, moved into a Response.
struct ResponseData {
    int status_code = 0;
    std::string reason;
    std::string url;
    std::string header_block;  // raw header lines of the final response
    std::string body;
};

class Transfer {
  public:
    explicit Transfer(RequestSpec spec);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Sets every option of `easy` (fresh or reset) for this request; the
    // transfer must outlive the easy handle's use. CURLOPT_PRIVATE is `this`.
    void setup(CURL* easy, const SessionConfig& config);

    // The Response (a new Python object) for a finished transfer.
    nb::object response(CURL* easy);

    // The exception instance for a transfer that ended with `code`: the error
    // a streamed file read raised, or the transport error for `code`.
    nb::object error(CURL* easy, CURLcode code);

    static Transfer* of(CURL* easy);

    // Driver bookkeeping: the easy handle while the transfer runs, and (in
    // the asynchronous session) the loop future that receives the outcome.
    CURL* easy = nullptr;
    nb::object future;

  private:
    struct Stream {
        Transfer* transfer;
        FormPart* part;
    };
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_read_part(char* buffer, size_t size, size_t count, void* stream);
    static void on_free_part(void* stream);

    RequestSpec spec_;
    curl_slist* headers_ = nullptr;
    curl_mime* mime_ = nullptr;
    std::vector<Stream> streams_;
    std::array<char, CURL_ERROR_SIZE> error_buffer_{};
    std::string header_block_;
    std::string body_;
    nb::object read_error_;  // raised by a streamed file's read()
};

}  // namespace veldra::transport
