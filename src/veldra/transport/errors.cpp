// Makes the transport's exception classes and decides which of them, with
// what message, a failed transfer raises: the one table from libcurl's result
// codes (and how far the exchange had got) to a class.
#include "transport/errors.hpp"

#include "pyglue/errors.hpp"
#include "pyglue/kept.hpp"
#include "pyglue/utf8.hpp"
#include "transport/curl_options.hpp"
#include "transport/wire.hpp"

namespace veldra::transport {

namespace {

// CURLE_TOO_LARGE, by number: libcurl 8.6 and later return it, and older
// headers do not name it.
constexpr CURLcode kCurlTooLarge = CURLcode(100);

// Filled by register_errors; module attributes hold the classes too.
struct ErrorClasses {
    PyObject* http_error;
    PyObject* request_error;
    PyObject* transport_error;
    PyObject* timeout_exception;
    PyObject* connect_timeout;
    PyObject* read_timeout;
    PyObject* write_timeout;
    PyObject* pool_timeout;
    PyObject* network_error;
    PyObject* connect_error;
    PyObject* read_error;
    PyObject* write_error;
    PyObject* protocol_error;
    PyObject* remote_protocol_error;
    PyObject* local_protocol_error;
    PyObject* proxy_error;
    PyObject* unsupported_protocol;
    PyObject* decoding_error;
    PyObject* status_error;
    PyObject* session_closed;
};
ErrorClasses& classes = pyglue::kept<ErrorClasses>();

PyObject* make_class(nb::module_& m, const char* name, PyObject* base, const char* doc) {
    const std::string qualified = std::string("ops_know.veldra.") + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
    if (!cls) throw nb::python_error();
    m.attr(name) = nb::borrow(cls);
    return cls;  // the new reference is kept for the process
}

struct Mapped {
    PyObject* cls;
    std::string message;
};

// libcurl's text for the failure: its error buffer, or the code's own words.
std::string curl_text(const CurlFailure& f) {
    return f.detail.empty() ? std::string(curl_easy_strerror(f.code)) : f.detail;
}

// Codes whose meaning depends on libcurl's version and on how far the response
// had got, worded the same on every version; nullopt for the others.
std::optional<Mapped> refusal_for(const CurlFailure& f) {
    switch (f.code) {
        // Every option is checked when it is set, so during a transfer
        // libcurl 7.88 says "bad argument" only of a header or trailer line it
        // cannot store (a folded line before any other header, a trailer
        // without a colon).
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return Mapped{classes.remote_protocol_error, "the server sent a malformed header line"};
        // libcurl 7's word for a status or header line over its 100 KB limit.
        case CURLE_OUT_OF_MEMORY:
            if (f.header_ended || !f.sent) return std::nullopt;
            return Mapped{classes.remote_protocol_error, "the response has a status or header line over 100 KB"};
        // libcurl 8's word for that, for a header block over its 300 KB limit
        // and for an oversized trailer, where libcurl 7 says "receive error";
        // before the request is out, it is the request that libcurl cannot hold.
        case kCurlTooLarge: {
            const std::string detail = f.detail.empty() ? "too large" : f.detail;
            if (!f.sent) return Mapped{classes.local_protocol_error, "the request was refused: " + detail};
            if (!f.header_ended)
                return Mapped{classes.remote_protocol_error, "the response's header block was refused: " + detail};
            return Mapped{classes.read_error, detail};
        }
        // libcurl 8 refuses a transfer coding other than chunked before the
        // header line reaches the transfer (it decodes no content itself).
        case CURLE_BAD_CONTENT_ENCODING:
            if (!f.status_seen || f.header_ended) return std::nullopt;
            return Mapped{classes.remote_protocol_error, kNotChunkedMessage};
        // A header block over libcurl 7's 300 KB limit, or a reset inside it.
        case CURLE_RECV_ERROR:
            if (!f.status_seen || f.header_ended) return std::nullopt;
            return Mapped{classes.remote_protocol_error, "the response's header block was refused: " + curl_text(f)};
        default:
            return std::nullopt;
    }
}

PyObject* class_for(const CurlFailure& f) {
    switch (f.code) {
        case CURLE_OPERATION_TIMEDOUT:
            if (!f.connected) return classes.connect_timeout;
            return f.sent ? classes.read_timeout : classes.write_timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return classes.connect_error;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return classes.proxy_error;
        case CURLE_UNSUPPORTED_PROTOCOL:  // a URL's scheme, or (once connected) a garbled status line
            return f.connected ? classes.remote_protocol_error : classes.unsupported_protocol;
        case CURLE_URL_MALFORMAT:
            return classes.unsupported_protocol;
        case CURLE_SEND_ERROR:
        case CURLE_UPLOAD_FAILED:
        case CURLE_READ_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
            return classes.write_error;
        case CURLE_RECV_ERROR:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_WRITE_ERROR:
            return classes.read_error;
        case CURLE_PARTIAL_FILE:  // the body was cut short
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return classes.remote_protocol_error;
        case CURLE_RANGE_ERROR:
        case CURLE_FILESIZE_EXCEEDED:
            return classes.local_protocol_error;
        default:
            return f.connected ? classes.network_error : classes.connect_error;
    }
}

// cls(message); the message may hold bytes from the server that are not UTF-8.
nb::object instance(PyObject* cls, std::string_view message) {
    return pyglue::check(PyObject_CallOneArg(cls, pyglue::to_str(message, pyglue::Utf8Policy::Replace).ptr()));
}

}  // namespace

void register_errors(nb::module_& m) {
    // Parents before their subclasses: a base is read when its subclass is made.
    struct Spec {
        PyObject** slot;
        const char* name;
        PyObject* const* base;
        const char* doc;
    };
    ErrorClasses& c = classes;
    const Spec hierarchy[] = {
        {&c.http_error, "HTTPError", &PyExc_Exception, "Base class of every HTTP error."},
        {&c.request_error, "RequestError", &c.http_error, "The request failed before a response was complete."},
        {&c.transport_error, "TransportError", &c.request_error,
         "The request could not be sent or its response not received."},
        {&c.timeout_exception, "TimeoutException", &c.transport_error,
         "The request did not complete within the session's timeout."},
        {&c.connect_timeout, "ConnectTimeout", &c.timeout_exception, "Timed out while connecting."},
        {&c.read_timeout, "ReadTimeout", &c.timeout_exception, "Timed out while waiting for the response."},
        {&c.write_timeout, "WriteTimeout", &c.timeout_exception, "Timed out while sending the request."},
        {&c.pool_timeout, "PoolTimeout", &c.timeout_exception, "Timed out while waiting for a free connection slot."},
        {&c.network_error, "NetworkError", &c.transport_error, "The connection failed."},
        {&c.connect_error, "ConnectError", &c.network_error, "No connection could be set up."},
        {&c.read_error, "ReadError", &c.network_error, "Receiving the response failed."},
        {&c.write_error, "WriteError", &c.network_error, "Sending the request failed."},
        {&c.protocol_error, "ProtocolError", &c.transport_error, "The HTTP exchange broke its rules."},
        {&c.remote_protocol_error, "RemoteProtocolError", &c.protocol_error, "The server broke the HTTP protocol."},
        {&c.local_protocol_error, "LocalProtocolError", &c.protocol_error,
         "The request could not be expressed in HTTP."},
        {&c.proxy_error, "ProxyError", &c.transport_error, "The proxy failed."},
        {&c.unsupported_protocol, "UnsupportedProtocol", &c.transport_error, "The URL's scheme is not supported."},
        {&c.decoding_error, "DecodingError", &c.request_error,
         "The response body could not be decoded as its Content-Encoding says."},
        {&c.status_error, "HTTPStatusError", &c.http_error, "raise_for_status() found a status outside 2xx."},
        {&c.session_closed, "SessionClosedError", &PyExc_RuntimeError, "The session was closed."},
    };
    for (const Spec& spec : hierarchy) *spec.slot = make_class(m, spec.name, *spec.base, spec.doc);

    // A transfer libcurl refused to set up (curl_options.hpp) leaves a bound
    // function as one of these classes. A translator's protocol is to leave
    // the error pending and return.
    nb::register_exception_translator([](const std::exception_ptr& failure, void*) {
        try {
            std::rethrow_exception(failure);
        } catch (const CurlRefusal& refusal) {
            PyObject* cls = refusal.reason == CurlRefusal::Reason::TlsLibrary ? classes.unsupported_protocol
                                                                               : classes.transport_error;
            try {
                std::string message = refusal.what();
                if (refusal.reason == CurlRefusal::Reason::Option)
                    message += std::string(": ") + curl_easy_strerror(refusal.code);
                raise_instance(instance(cls, message));
            } catch (nb::python_error& error) {
                error.restore();
            }
        }
    });
}

nb::object transfer_error(const CurlFailure& failure) {
    if (std::optional<Mapped> refusal = refusal_for(failure))
        return instance(refusal->cls, wire::scrub_userinfo(refusal->message));
    return instance(class_for(failure), wire::scrub_userinfo(curl_text(failure)));
}

nb::object transport_error(ErrorKind kind, const std::string& message) {
    PyObject* cls = nullptr;
    switch (kind) {
        case ErrorKind::RemoteProtocol: cls = classes.remote_protocol_error; break;
        case ErrorKind::LocalProtocol: cls = classes.local_protocol_error; break;
        case ErrorKind::Read: cls = classes.read_error; break;
        case ErrorKind::Decoding: cls = classes.decoding_error; break;
        case ErrorKind::PoolTimeout: cls = classes.pool_timeout; break;
        case ErrorKind::UnsupportedProtocol: cls = classes.unsupported_protocol; break;
    }
    return instance(cls, message);
}

nb::object multi_error(CURLMcode code) {
    if (code == CURLM_OUT_OF_MEMORY) return pyglue::check(PyObject_CallNoArgs(PyExc_MemoryError));
    return instance(classes.transport_error, std::string("libcurl failed: ") + curl_multi_strerror(code));
}

nb::object session_closed_error(const char* message) {
    return instance(classes.session_closed, message);
}

void raise_status_error(nb::handle response, int status_code, std::string_view url, const std::string& message) {
    nb::object error = instance(classes.status_error, message);
    error.attr("response") = response;
    error.attr("status_code") = status_code;
    error.attr("url") = pyglue::to_str(url, pyglue::Utf8Policy::Replace);
    pyglue::raise_instance(error);
}

}  // namespace veldra::transport
