#include "transport/transfer.hpp"

#include <algorithm>
#include <cstring>

#include "pyglue/errors.hpp"
#include "transport/curl_options.hpp"
#include "transport/response.hpp"
#include "transport/wire.hpp"

namespace veldra::transport {

namespace {

// Preallocate at most this much from a Content-Length: a lying server must
// not make hundreds of transfers reserve their size limit up front.
constexpr size_t kMaxReserve = size_t(1) << 20;

}  // namespace

Transfer::Transfer(RequestSpec spec) : easy_(curl_easy_init()), spec_(std::move(spec)) {
    if (!easy_) throw std::bad_alloc();
}

Transfer::~Transfer() {
    curl_easy_cleanup(easy_);  // first: the handle refers to the form and the header list
    if (mime_) curl_mime_free(mime_);
    if (headers_) curl_slist_free_all(headers_);
}

Transfer* Transfer::of(CURL* easy) {
    char* self = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &self);
    return reinterpret_cast<Transfer*>(self);
}

int Transfer::traverse(visitproc visit, void* arg) const {
    Py_VISIT(future.ptr());
    Py_VISIT(read_error_.ptr());
    for (const FormPart& part : spec_.parts) Py_VISIT(part.stream.ptr());
    return 0;
}

void Transfer::drop_python_objects() {
    future.reset();
    read_error_.reset();
    for (FormPart& part : spec_.parts) part.stream.reset();
}

void Transfer::setup(const SessionConfig& config) {
    CURL* const easy = easy_;
    max_body_ = config.max_response_size;
    set_option(easy, CURLOPT_PRIVATE, static_cast<void*>(this));
    set_option(easy, CURLOPT_URL, spec_.url.c_str());
    set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    set_option(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set_option(easy, CURLOPT_NOSIGNAL, 1L);
    set_option(easy, CURLOPT_ERRORBUFFER, error_buffer_.data());
    set_option(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set_option(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));
    set_option(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set_option(easy, CURLOPT_HEADERDATA, static_cast<void*>(this));
    // Compressed answers are decoded as the ecosystem's clients do.
    set_option(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (config.timeout_ms > 0) set_option(easy, CURLOPT_TIMEOUT_MS, config.timeout_ms);
    if (config.keepalive && *config.keepalive == 0) {
        set_option(easy, CURLOPT_FRESH_CONNECT, 1L);
        set_option(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    const bool https = wire::starts_with_lower(spec_.url, "https:");
    // The proxy is always set explicitly (maybe to none): libcurl's own reading
    // of the environment differs from the ecosystem's (it ignores HTTP_PROXY).
    const std::string& proxy = https ? config.https_proxy : config.http_proxy;
    if (https) config.tls->configure(easy, wire::starts_with_lower(proxy, "https:"));
    set_option(easy, CURLOPT_PROXY, proxy.c_str());
    set_option(easy, CURLOPT_NOPROXY, config.no_proxy.c_str());

    const auto add_header = [this](const char* line) {
        curl_slist* longer = curl_slist_append(headers_, line);
        if (!longer) throw std::bad_alloc();  // the list so far is freed with the transfer
        headers_ = longer;
    };
    for (const std::string& line : config.header_lines) add_header(line.c_str());
    for (const std::string& line : spec_.header_lines) add_header(line.c_str());
    // No "Expect: 100-continue" round trip for large bodies.
    add_header("Expect:");
    set_option(easy, CURLOPT_HTTPHEADER, headers_);

    const std::string& method = spec_.method;
    if (!spec_.parts.empty()) {
        mime_ = curl_mime_init(easy);
        if (!mime_) throw std::bad_alloc();
        streams_.reserve(spec_.parts.size());
        for (FormPart& part : spec_.parts) {
            curl_mimepart* p = curl_mime_addpart(mime_);
            if (!p) throw std::bad_alloc();
            check_curl(curl_mime_name(p, part.name.c_str()));
            if (part.is_file) {
                if (!part.filename.empty()) check_curl(curl_mime_filename(p, part.filename.c_str()));
                check_curl(curl_mime_type(p, part.content_type.c_str()));
            }
            if (part.stream.is_valid()) {
                streams_.push_back(Stream{this, &part});
                check_curl(curl_mime_data_cb(p, part.size, &Transfer::on_read_part, nullptr, &Transfer::on_free_part,
                                        &streams_.back()));
            } else {
                check_curl(curl_mime_data(p, part.data.data(), part.data.size()));
            }
        }
        set_option(easy, CURLOPT_MIMEPOST, mime_);
        if (method != "POST") set_option(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (spec_.body || method == "POST" || method == "PUT" || method == "PATCH") {
        // A body (maybe empty) sent POST-style; other methods only rename it.
        if (!spec_.body) spec_.body.emplace();
        set_option(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(spec_.body->size()));
        set_option(easy, CURLOPT_POSTFIELDS, spec_.body->data());  // not copied: lives in spec_
        if (method != "POST") set_option(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        set_option(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        set_option(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    transfer->body_started_ = true;
    if (transfer->max_body_ && size * count > transfer->max_body_ - transfer->body_.size()) {
        transfer->refuse_oversized();
        return 0;
    }
    try {
        transfer->body_.append(data, size * count);
    } catch (const std::bad_alloc&) {
        return 0;  // CURLE_WRITE_ERROR
    }
    return size * count;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    try {
        // Each status line starts a new response (100 Continue, proxy CONNECT);
        // one comes first, or after the blank line that ends a block.
        const bool block_start = !transfer->status_seen_ || transfer->header_ended_;
        if (block_start && !transfer->body_started_ && wire::starts_with_lower(line, "http/")) {  // any case, as libcurl
            transfer->header_block_.clear();
            transfer->body_.clear();
            transfer->status_seen_ = true;
            transfer->header_ended_ = false;
            transfer->content_length_.reset();
        } else if (transfer->header_ended_) {
            return size * count;  // trailers after a chunked body: dropped, not taken for headers
        } else if (line == "\r\n" || line == "\n") {
            transfer->header_ended_ = true;
        } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // An obsolete folded continuation line: refused, as HTTP/1.1 lets a client do.
            transfer->refuse(ErrorKind::RemoteProtocol, "the server sent a folded (obsolete) header line");
            return 0;
        } else if (wire::starts_with_lower(line, "content-length:")) {
            // libcurl takes the last of several; differing ones are refused as
            // HTTP says a client must (which of them frames the body?).
            const std::string_view value = wire::trim(line.substr(15));
            if (transfer->content_length_ && *transfer->content_length_ != value) {
                transfer->refuse(ErrorKind::RemoteProtocol, "the response has differing Content-Length headers");
                return 0;
            }
            transfer->content_length_ = std::string(value);
            const unsigned long long length = std::strtoull(transfer->content_length_->c_str(), nullptr, 10);
            if (transfer->spec_.method != "HEAD") {  // HEAD: the length of a body not sent
                if (transfer->max_body_ && length > transfer->max_body_) {
                    transfer->refuse_oversized();  // at once, not after the limit's worth of bytes
                    return 0;
                }
                transfer->body_.reserve(std::min<unsigned long long>(length, kMaxReserve));
            }
        }
        transfer->header_block_.append(line);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return size * count;
}

size_t Transfer::on_read_part(char* buffer, size_t size, size_t count, void* context) {
    auto* stream = static_cast<Stream*>(context);
    const curl_off_t declared = stream->part->size;  // -1: unknown, sent chunked
    size_t wanted = size * count;
    if (declared >= 0) wanted = size_t(std::min<curl_off_t>(curl_off_t(wanted), declared - stream->sent));
    PyGILState_STATE gil = PyGILState_Ensure();
    size_t produced = CURL_READFUNC_ABORT;
    {
        pyglue::PendingErrorGuard keep_outer_error;
        try {
            nb::object file = stream->part->stream;
            nb::object piece = file.attr("read")(wanted);
            std::string_view bytes;
            if (PyBytes_Check(piece.ptr())) {
                bytes = std::string_view(PyBytes_AS_STRING(piece.ptr()), size_t(PyBytes_GET_SIZE(piece.ptr())));
            } else if (PyUnicode_Check(piece.ptr())) {
                Py_ssize_t n = 0;
                const char* text = PyUnicode_AsUTF8AndSize(piece.ptr(), &n);
                if (!text) throw nb::python_error();
                bytes = std::string_view(text, size_t(n));
            } else {
                throw nb::type_error("file read() must return bytes or str");
            }
            if (bytes.size() > wanted) throw nb::value_error("file read() returned more bytes than asked for");
            stream->sent += curl_off_t(bytes.size());
            // The request declared the part's size: a file that changed since
            // would make the body disagree with its Content-Length.
            const auto changed = [&](const char* how) {
                stream->transfer->refuse(ErrorKind::LocalProtocol,
                                         "the file for form field '" + stream->part->name + "' " + how +
                                             " while it was sent (" + std::to_string(declared) + " bytes declared)");
            };
            const bool shrank = declared >= 0 && bytes.empty() && stream->sent < declared;
            bool grew = false;
            if (declared >= 0 && stream->sent == declared && !bytes.empty()) {
                const Py_ssize_t more = PyObject_Length(file.attr("read")(1).ptr());
                if (more < 0) throw nb::python_error();
                grew = more > 0;
            }
            if (shrank || grew) {
                changed(shrank ? "shrank" : "grew");
            } else {
                std::memcpy(buffer, bytes.data(), bytes.size());
                produced = bytes.size();
            }
        } catch (nb::python_error& error) {
            stream->transfer->read_error_ = nb::borrow(error.value());
        } catch (const std::exception& error) {
            stream->transfer->read_error_ =
                pyglue::check(PyObject_CallOneArg(PyExc_TypeError, nb::str(error.what()).ptr()));
        }
    }
    PyGILState_Release(gil);
    return produced;
}

void Transfer::on_free_part(void*) {}  // streams_ is owned by the transfer

void Transfer::refuse(ErrorKind kind, std::string message) {
    if (!refusal_) refusal_ = Refusal{kind, std::move(message)};
}

void Transfer::refuse_oversized() {
    refuse(ErrorKind::Read, "the response body is larger than the session's max_response_size (" +
                                std::to_string(max_body_) + " bytes)");
}

bool Transfer::request_sent() const {
    long request_bytes = 0;
    curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &request_bytes);
    return request_bytes > 0;
}

Outcome Transfer::outcome(CURLcode code) {
    // Every option is checked when it is set, so during a transfer libcurl 7.88
    // says "bad argument" only of a header or trailer line it cannot store
    // (a folded line before any other header, a trailer without a colon).
    if (code == CURLE_BAD_FUNCTION_ARGUMENT) refuse(ErrorKind::RemoteProtocol, "the server sent a malformed header line");
    // libcurl's word for a status or header line over its 100 KB limit.
    if (code == CURLE_OUT_OF_MEMORY && !header_ended_ && request_sent())
        refuse(ErrorKind::RemoteProtocol, "the response has a status or header line over 100 KB");
    if (status_seen_ && !header_ended_) {
        switch (code) {
            case CURLE_OK:  // libcurl takes a connection closed inside the header block as the end
                refuse(ErrorKind::RemoteProtocol, "the server closed the connection inside the response's header block");
                break;
            case CURLE_RECV_ERROR:  // a header block over libcurl's 300 KB limit, or a reset
                refuse(ErrorKind::RemoteProtocol, std::string("the response's header block was refused: ") +
                                                      (error_buffer_[0] ? error_buffer_.data() : curl_easy_strerror(code)));
                break;
            default:
                break;
        }
    }
    std::optional<wire::StatusLine> status;
    if (code == CURLE_OK && !refusal_) {
        // libcurl reads some status lines more loosely ("HTTP/2 2OO" as status 2).
        status = wire::parse_status_line(header_block_.substr(0, header_block_.find('\n')));
        long libcurl_code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &libcurl_code);
        if (!status || status->code < 100 || status->code != libcurl_code)
            refuse(ErrorKind::RemoteProtocol, "the response's status line is malformed");
    }
    if (refusal_) return {false, transport_error(refusal_->kind, refusal_->message)};
    if (code != CURLE_OK) return {false, error(code)};
    return {true, response(std::move(*status))};
}

nb::object Transfer::response(wire::StatusLine status) {
    CURL* const easy = easy_;
    ResponseData data;
    data.status_code = status.code;
    data.reason = std::move(status.reason);
    if (data.reason.empty()) data.reason = std::string(wire::standard_reason(data.status_code));
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    data.url = wire::scrub_userinfo(url ? url : spec_.url.c_str());
    data.header_block = std::move(header_block_);
    data.body = std::move(body_);
    return make_response(std::move(data));
}

nb::object Transfer::error(CURLcode code) {
    CURL* const easy = easy_;
    if (read_error_.is_valid()) return read_error_;
    CurlFailure failure;
    failure.code = code;
    failure.detail = error_buffer_.data();
    // How far the exchange got decides which timeout it was.
    curl_off_t connect_time = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    failure.sent = request_sent();
    // A reused connection has no connect time of this transfer's own.
    failure.connected = connect_time > 0 || failure.sent;
    failure.queued = queued;
    return transfer_error(failure);
}

}  // namespace veldra::transport
