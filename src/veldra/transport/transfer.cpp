// Transfer: setting up one easy handle from a request, its callbacks, and turning
// what came back (or libcurl's code) into a Response or an error.
#include "transport/transfer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pyglue/errors.hpp"
#include "pyglue/gil.hpp"
#include "transport/curl_options.hpp"
#include "transport/response.hpp"
#include "transport/wire.hpp"

namespace veldra::transport {

namespace {

// Preallocate at most this much from a Content-Length: a lying server must
// not make hundreds of transfers reserve their size limit up front.
constexpr size_t kMaxReserve = size_t(1) << 20;

// Header lines (and trailers) one exchange may bring, 1xx answers included.
// libcurl 8 refuses more than 5,000 of them and libcurl 7 has no such limit:
// ours, lower, is the one that applies on every version.
constexpr size_t kMaxHeaderLines = 4000;

constexpr const char* kCutBody = "peer closed connection without sending complete message body";

// A header line without its CR LF (or bare LF).
std::string_view without_eol(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// A field that frames or encodes the body.
bool framing_field(std::string_view line) {
    return wire::starts_with_lower(line, "content-length:") || wire::starts_with_lower(line, "transfer-encoding:") ||
           wire::starts_with_lower(line, "content-encoding:");
}

// What follows the colon of a field line, up to its line end.
std::string_view field_value(std::string_view line) {
    line = without_eol(line);
    return line.substr(line.find(':') + 1);
}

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
    return reinterpret_cast<Transfer*>(info<char*>(easy, CURLINFO_PRIVATE, nullptr));
}

template <class T>
T Transfer::info(CURL* easy, CURLINFO what, T fallback) {
    T value{};
    return curl_easy_getinfo(easy, what, &value) == CURLE_OK ? value : fallback;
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
    // The path goes out as it was built: libcurl would otherwise remove dot
    // segments, and libcurl 8 also takes "%2E%2E" for "..", so an encoded
    // dataset id ".." would reach another endpoint.
    set_option(easy, CURLOPT_PATH_AS_IS, 1L);
    set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 only, as the ecosystem's clients speak by default: libcurl
    // would otherwise offer HTTP/2 over TLS when it is built with nghttp2, and
    // the response reading and the connection slots are HTTP/1.1's.
    set_option(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set_option(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set_option(easy, CURLOPT_NOSIGNAL, 1L);
    set_option(easy, CURLOPT_ERRORBUFFER, error_buffer_.data());
    set_option(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set_option(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));
    set_option(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set_option(easy, CURLOPT_HEADERDATA, static_cast<void*>(this));
    // Compressed answers are decoded by the transfer (content_decoding.hpp), as
    // the ecosystem's clients decode them; libcurl's decoding would fail a body
    // whose Content-Encoding names a coding it does not know.
    set_option(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // A chunked body is taken apart by the transfer too (chunked_body.hpp),
    // as strictly as the ecosystem's clients do.
    set_option(easy, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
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
    // libcurl 8.22 rewrites the path's percent-escapes as it writes the
    // request line ("%2e" becomes "%2E"), CURLOPT_PATH_AS_IS or not: the target
    // is given whole wherever it is sent in origin form, that is, straight to
    // the server or through a proxy's tunnel. (A plain-HTTP proxy gets the
    // absolute URL, which libcurl writes.)
    if (https || proxy.empty()) set_option(easy, CURLOPT_REQUEST_TARGET, wire::origin_form(spec_.url).c_str());

    const auto add_header = [this](const char* line) {
        curl_slist* longer = curl_slist_append(headers_, line);
        if (!longer) throw std::bad_alloc();  // the list so far is freed with the transfer
        headers_ = longer;
    };
    bool accept_encoding_given = false;
    for (const std::vector<std::string>* lines : {&config.header_lines, &std::as_const(spec_.header_lines)}) {
        for (const std::string& line : *lines) {
            add_header(line.c_str());
            accept_encoding_given |= wire::starts_with_lower(line, "accept-encoding:") ||
                                     wire::starts_with_lower(line, "accept-encoding;");
        }
    }
    if (!accept_encoding_given) add_header((std::string("Accept-Encoding: ") + wire::accepted_codings).c_str());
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

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) noexcept {
    auto* transfer = static_cast<Transfer*>(self);
    const std::string_view raw(data, size * count);
    transfer->body_started_ = true;
    transfer->body_received_ += raw.size();
    try {
        if (!transfer->chunked_body_) return transfer->take_body(raw) ? raw.size() : 0;
        std::vector<std::string_view>& pieces = transfer->chunk_pieces_;
        pieces.clear();
        const bool framed = transfer->chunked_.feed(raw, pieces);
        for (std::string_view piece : pieces)
            if (!transfer->take_body(piece)) return 0;
        if (!framed) {
            transfer->refuse(ErrorKind::RemoteProtocol, transfer->chunked_.error());
            return 0;
        }
        if (transfer->header_lines_ + transfer->chunked_.trailer_lines() > kMaxHeaderLines) {
            transfer->refuse_too_many_lines();
            return 0;
        }
    } catch (...) {  // std::bad_alloc: CURLE_WRITE_ERROR, which outcome() reports
        return 0;
    }
    return raw.size();
}

bool Transfer::take_body(std::string_view data) {
    if (decoder_.active()) {
        switch (decoder_.decode(data, body_, max_body_)) {
            case wire::ContentDecoder::Result::ok: return true;
            case wire::ContentDecoder::Result::too_large: refuse_oversized(); return false;
            case wire::ContentDecoder::Result::corrupt: refuse(ErrorKind::Decoding, decoder_.error()); return false;
        }
    }
    if (max_body_ && data.size() > max_body_ - body_.size()) {
        refuse_oversized();
        return false;
    }
    body_.append(data);
    return true;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) noexcept {
    auto* transfer = static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    try {
        // Each status line starts a new response (100 Continue, proxy CONNECT);
        // one comes first, or after the blank line that ends a block.
        const bool block_start = !transfer->status_seen_ || transfer->header_ended_;
        const bool status_line =
            block_start && !transfer->body_started_ && wire::starts_with_lower(line, "http/");  // any case, as libcurl
        const bool blank_line = line == "\r\n" || line == "\n";
        const bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
        // Trailers are counted by the chunked reader, which reads them first.
        const bool trailer = transfer->header_ended_ && !status_line;
        if (!status_line && !blank_line && !trailer && ++transfer->header_lines_ > kMaxHeaderLines) {
            transfer->refuse_too_many_lines();
            return 0;
        }
        if (status_line) {
            transfer->header_block_.clear();
            transfer->body_.clear();
            transfer->status_seen_ = true;
            transfer->header_ended_ = false;
            transfer->content_length_.reset();
            transfer->decoder_.reset();
            transfer->chunked_body_ = false;
            transfer->chunked_.reset();
            transfer->body_received_ = 0;
            transfer->last_field_ = LastField::none;
        } else if (transfer->header_ended_) {
            return size * count;  // trailers after a chunked body: dropped, not taken for headers
        } else if (blank_line) {
            transfer->header_ended_ = true;
        } else if (continuation) {
            // An obsolete folded continuation line. libcurl 8.22 joins it to
            // the line before it (unseen here), as httpx does; so it is joined
            // on every version (parse_header_block) and refused where httpx
            // refuses it, at the start of a block. A framing field is never
            // continued: libcurl 7 frames the body by its first line.
            if (transfer->last_field_ == LastField::none) {
                transfer->refuse(ErrorKind::RemoteProtocol, "continuation line at start of headers");
                return 0;
            }
            if (transfer->last_field_ == LastField::framing) {
                transfer->refuse(ErrorKind::RemoteProtocol, "the server sent a folded line in a framing header field");
                return 0;
            }
            if (!wire::is_field_value(without_eol(line))) {
                transfer->refuse(ErrorKind::RemoteProtocol, "illegal header line: " + wire::bytearray_repr(without_eol(line)));
                return 0;
            }
        } else if (!wire::is_field_line(line)) {
            // A name with white space in or after it, such as "Content-Length : 2"
            // (libcurl would pass over it and frame the body otherwise).
            transfer->refuse(ErrorKind::RemoteProtocol, "the server sent a malformed header line (no field name before its colon)");
            return 0;
        } else if (!wire::is_field_value(field_value(line))) {
            // A CR, LF, NUL, VT or FF inside the value: "X-Note: a\rSet-Cookie: x"
            // must not become two fields further on.
            transfer->refuse(ErrorKind::RemoteProtocol, "illegal header line: " + wire::bytearray_repr(without_eol(line)));
            return 0;
        } else if (wire::starts_with_lower(line, "transfer-encoding:")) {
            if (transfer->chunked_body_) {
                transfer->refuse(ErrorKind::RemoteProtocol, "multiple Transfer-Encoding headers");
                return 0;
            }
            if (!wire::is_chunked_coding(line.substr(18))) {
                transfer->refuse(ErrorKind::RemoteProtocol, kNotChunkedMessage);
                return 0;
            }
            transfer->chunked_body_ = true;
        } else if (wire::starts_with_lower(line, "content-encoding:")) {
            if (!transfer->decoder_.add_codings(line.substr(17))) {
                transfer->refuse(ErrorKind::RemoteProtocol, "the response lists too many content codings");
                return 0;
            }
        } else if (wire::starts_with_lower(line, "content-length:")) {
            // libcurl takes the last of several, a number it reads as far as
            // it goes ("2x" as 2), and a huge one as none; differing ones are
            // refused as HTTP says a client must (which of them frames the body?).
            const std::string_view value = wire::trim(line.substr(15));
            if (transfer->content_length_ && *transfer->content_length_ != value) {
                transfer->refuse(ErrorKind::RemoteProtocol, "the response has differing Content-Length headers");
                return 0;
            }
            transfer->content_length_ = std::string(value);
            const std::optional<unsigned long long> parsed = wire::parse_content_length(value);
            if (!parsed) {
                transfer->refuse(ErrorKind::RemoteProtocol, "the response's Content-Length is not a length");
                return 0;
            }
            const unsigned long long length = *parsed;
            if (transfer->spec_.method != "HEAD") {  // HEAD: the length of a body not sent
                if (transfer->max_body_ && length > transfer->max_body_) {
                    transfer->refuse_oversized();  // at once, not after the limit's worth of bytes
                    return 0;
                }
                transfer->body_.reserve(std::min<unsigned long long>(length, kMaxReserve));
            }
        }
        if (!status_line && !blank_line && !continuation)
            transfer->last_field_ = framing_field(line) ? LastField::framing : LastField::plain;
        transfer->header_block_.append(line);
    } catch (...) {  // std::bad_alloc
        return 0;
    }
    return size * count;
}

size_t Transfer::on_read_part(char* buffer, size_t size, size_t count, void* context) noexcept {
    auto* stream = static_cast<Stream*>(context);
    Transfer& transfer = *stream->transfer;
    // The file's read() needs the GIL: held by the thread that drives the
    // transfer (the asynchronous session's loop thread), or taken back if
    // that thread waits without it.
    size_t produced = CURL_READFUNC_ABORT;
    pyglue::with_gil([&]() noexcept {
        pyglue::PendingErrorGuard keep_outer_error;
        try {
            produced = transfer.read_part(*stream, buffer, size * count);
        } catch (...) {
            transfer.keep_read_error();
        }
    });
    return produced;
}

size_t Transfer::read_part(Stream& stream, char* buffer, size_t wanted) {
    const curl_off_t declared = stream.part->size;  // -1: unknown, sent chunked
    if (declared >= 0) wanted = size_t(std::min<curl_off_t>(curl_off_t(wanted), declared - stream.sent));
    nb::object file = stream.part->stream;
    nb::object piece = file.attr("read")(wanted);
    const std::string_view bytes = file_chunk_bytes(piece);
    if (bytes.size() > wanted) pyglue::raise_error(PyExc_ValueError, "file read() returned more bytes than asked for");
    stream.sent += curl_off_t(bytes.size());
    // The request declared the part's size: a file that changed since would
    // make the body disagree with its Content-Length.
    const bool shrank = declared >= 0 && bytes.empty() && stream.sent < declared;
    bool grew = false;
    if (declared >= 0 && stream.sent == declared && !bytes.empty()) {
        const Py_ssize_t more = PyObject_Length(file.attr("read")(1).ptr());
        if (more < 0) throw nb::python_error();
        grew = more > 0;
    }
    if (shrank || grew) {
        refuse(ErrorKind::LocalProtocol, "the file for form field '" + stream.part->name + "' " +
                                             (shrank ? "shrank" : "grew") + " while it was sent (" +
                                             std::to_string(declared) + " bytes declared)");
        return CURL_READFUNC_ABORT;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    return bytes.size();
}

void Transfer::keep_read_error() noexcept {
    pyglue::raise_current_exception();  // nanobind's translation: a ValueError stays a ValueError
    read_error_ = nb::steal(pyglue::take_pending_exception());
}

void Transfer::on_free_part(void*) noexcept {}  // streams_ is owned by the transfer

void Transfer::refuse(ErrorKind kind, std::string message) {
    if (!refusal_) refusal_ = Refusal{kind, std::move(message)};
}

void Transfer::refuse_too_many_lines() {
    refuse(ErrorKind::RemoteProtocol, "the response has more than " + std::to_string(kMaxHeaderLines) + " header lines");
}

void Transfer::refuse_oversized() {
    refuse(ErrorKind::Read, "the response body is larger than the session's max_response_size (" +
                                std::to_string(max_body_) + " bytes)");
}

bool Transfer::may_have_body() const {
    if (spec_.method == "HEAD") return false;
    const long code = info<long>(easy_, CURLINFO_RESPONSE_CODE, 0);
    return code >= 200 && code != 204 && code != 304;
}

bool Transfer::request_sent() const { return info<long>(easy_, CURLINFO_REQUEST_SIZE, 0) > 0; }

Outcome Transfer::outcome(CURLcode code) {
    // What the callbacks refused comes first; a failed code is mapped in
    // errors.cpp, with how far the exchange had got (error() below).
    // libcurl takes a connection closed inside the header block as the end.
    if (code == CURLE_OK && status_seen_ && !header_ended_)
        refuse(ErrorKind::RemoteProtocol, "the server closed the connection inside the response's header block");
    // A body cut short: libcurl says "partial file", or, for a chunked body
    // whose framing it read more loosely, nothing at all.
    if (header_ended_ && (code == CURLE_PARTIAL_FILE || (code == CURLE_OK && chunked_body_ && !chunked_.done() &&
                                                         may_have_body()))) {
        if (chunked_body_)
            refuse(ErrorKind::RemoteProtocol, std::string(kCutBody) + " (incomplete chunked read)");
        else if (const auto length = wire::parse_content_length(content_length_.value_or("")))
            refuse(ErrorKind::RemoteProtocol, std::string(kCutBody) + " (received " + std::to_string(body_received_) +
                                                  " bytes, expected " + std::to_string(*length) + ")");
        else
            refuse(ErrorKind::RemoteProtocol, kCutBody);
    }
    std::optional<wire::StatusLine> status;
    if (code == CURLE_OK && !refusal_) {
        // libcurl reads some status lines more loosely ("HTTP/2 2OO" as status 2).
        status = wire::parse_status_line(header_block_.substr(0, header_block_.find('\n')));
        const long libcurl_code = info<long>(easy_, CURLINFO_RESPONSE_CODE, -1);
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
    data.http_version = std::move(status.version);
    data.status_code = status.code;
    data.reason = std::move(status.reason);
    if (data.reason.empty()) data.reason = std::string(wire::standard_reason(data.status_code));
    const char* url = info<char*>(easy, CURLINFO_EFFECTIVE_URL, nullptr);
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
    const curl_off_t connect_time = info<curl_off_t>(easy, CURLINFO_CONNECT_TIME_T, 0);
    failure.sent = request_sent();
    // A reused connection has no connect time of this transfer's own.
    failure.connected = connect_time > 0 || failure.sent;
    failure.status_seen = status_seen_;
    failure.header_ended = header_ended_;
    return transfer_error(failure);
}

}  // namespace veldra::transport
