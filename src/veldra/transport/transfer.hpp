// One HTTP exchange on a libcurl easy handle: the request it sends, the bytes
// it receives, and what its outcome becomes in Python.
//
// Each transfer has an easy handle of its own, made with it and freed with it:
// libcurl 7.88 frees a response's header list on reset and can read it again
// when the next response on that handle starts with a folded line, so a
// handle never carries a second transfer.
//
// The write and header callbacks are pure C++ (they append to strings). Only
// a streamed multipart file calls into Python, to read the next piece of the
// file object; it takes the GIL for that, so it works in both sessions.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nanobind/nanobind.h>

#include "transport/chunked_body.hpp"
#include "transport/content_decoding.hpp"
#include "transport/errors.hpp"
#include "transport/request.hpp"

namespace veldra::transport {

// What a finished transfer gives the caller: a Response, or an exception
// instance (not raised).
struct Outcome {
    bool ok = false;
    nb::object value;
};

class Transfer {
  public:
    // Makes the transfer's own easy handle (std::bad_alloc when libcurl cannot).
    explicit Transfer(RequestSpec spec);
    // Frees the easy handle: it must be out of any multi handle by then.
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const { return easy_; }

    // Sets every option of the easy handle for this request. CURLOPT_PRIVATE
    // is `this`.
    void setup(const SessionConfig& config);

    // The Response, or the error, for a transfer that libcurl ended with
    // `code`. What the callbacks refused comes first (a folded header line, an
    // oversized body, a file that changed size), then the checks libcurl does
    // not make, then libcurl's own verdict (mapped by the table in errors.cpp).
    Outcome outcome(CURLcode code);

    // The transfer of an easy handle made by one, or nullptr when libcurl
    // cannot say.
    static Transfer* of(CURL* easy);

    // The Python objects the transfer holds: tp_traverse's view, and the
    // references a forked child lets go of while it leaks the rest.
    int traverse(visitproc visit, void* arg) const;
    void drop_python_objects();

    // Driver bookkeeping of the asynchronous session: the number it knows the
    // transfer by, and the loop future that receives the outcome.
    uint64_t serial = 0;
    nb::object future;
    int watch_error = 0;  // errno of an epoll_ctl that failed for one of its sockets

  private:
    // Why a callback stopped the transfer, or a check failed afterwards.
    struct Refusal {
        ErrorKind kind;
        std::string message;
    };
    void refuse(ErrorKind kind, std::string message);
    void refuse_oversized();
    void refuse_too_many_lines();
    nb::object response(wire::StatusLine status);
    nb::object error(CURLcode code);
    bool request_sent() const;  // the request's head went out
    // curl_easy_getinfo of one item, or `fallback` when libcurl has no answer.
    template <class T>
    static T info(CURL* easy, CURLINFO what, T fallback);
    bool may_have_body() const;  // the request and the status allow a response body
    // Decodes and keeps one piece of the body (chunk framing taken off);
    // false when it was refused.
    bool take_body(std::string_view data);

    struct Stream {
        Transfer* transfer;
        FormPart* part;
        curl_off_t sent = 0;  // bytes of the file handed to libcurl
    };
    // libcurl's callbacks: no C++ exception may cross libcurl, so each one
    // turns a failure into libcurl's abort code and keeps what went wrong
    // (a refusal, or the Python error of a file's read()) for outcome().
    static size_t on_body(char* data, size_t size, size_t count, void* self) noexcept;
    static size_t on_header(char* data, size_t size, size_t count, void* self) noexcept;
    static size_t on_read_part(char* buffer, size_t size, size_t count, void* stream) noexcept;
    static void on_free_part(void* stream) noexcept;
    size_t read_part(Stream& stream, char* buffer, size_t wanted);
    // Inside a catch block: the exception being handled, as the Python error
    // it translates to, becomes the transfer's read error.
    void keep_read_error() noexcept;

    CURL* easy_ = nullptr;
    RequestSpec spec_;
    curl_slist* headers_ = nullptr;
    curl_mime* mime_ = nullptr;
    std::vector<Stream> streams_;
    std::array<char, CURL_ERROR_SIZE> error_buffer_{};
    std::string header_block_;
    std::string body_;
    size_t max_body_ = 0;  // 0: no limit
    nb::object read_error_;  // raised by a streamed file's read()
    std::optional<Refusal> refusal_;
    bool status_seen_ = false;    // a status line arrived
    bool header_ended_ = false;   // the blank line after the last status line's headers
    bool body_started_ = false;   // body bytes arrived: later header lines are trailers
    size_t header_lines_ = 0;     // of every response and the trailers, status and blank lines left out
    std::optional<std::string> content_length_;  // of the last status line's headers
    wire::ContentDecoder decoder_;               // the body's Content-Encoding
    enum class LastField { none, plain, framing };  // the field line before, in this block
    LastField last_field_ = LastField::none;
    bool chunked_body_ = false;                  // the last status line's headers said chunked
    wire::ChunkedBody chunked_;
    std::vector<std::string_view> chunk_pieces_;  // data of one write, reused
    uint64_t body_received_ = 0;                 // raw body bytes, framing included
};

}  // namespace veldra::transport
