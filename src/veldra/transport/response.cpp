// Response: the answer to one request, read lazily from what its transfer received.
#include "transport/response.hpp"

#include <nanobind/stl/string.h>

#include "pyglue/errors.hpp"
#include "pyglue/native_class.hpp"
#include "pyglue/utf8.hpp"
#include "transport/errors.hpp"
#include "transport/headers.hpp"
#include "transport/json.hpp"
#include "transport/wire.hpp"

namespace veldra::transport {

namespace {

// Wraps one finished exchange for Python and turns its raw parts into Python objects on demand.
// make_response moves the received data in; headers, content and text are then built on first read
// and kept, so later reads return the same object. The body has one home at a time: the native
// string until content is read, the bytes object afterwards. text and json therefore go through
// raw_body, which picks whichever holds it, and the properties can be read in any order.
class Response {
  public:
    explicit Response(ResponseData&& data) : data_(std::move(data)) {}

    const std::string& http_version() const { return data_.http_version; }
    int status_code() const { return data_.status_code; }
    const std::string& reason_phrase() const { return data_.reason; }
    const std::string& url() const { return data_.url; }
    bool is_success() const { return data_.status_code >= 200 && data_.status_code < 300; }

    nb::object headers() {
        if (!headers_.is_valid()) headers_ = make_headers(wire::parse_header_block(data_.header_block));
        return headers_;
    }

    nb::object content() {
        if (!content_.is_valid()) {
            content_ = pyglue::check(PyBytes_FromStringAndSize(data_.body.data(), Py_ssize_t(data_.body.size())));
            // Must follow the copy into the bytes object. Swapping with an empty string gives the
            // buffer back, where clear() could keep its capacity.
            std::string().swap(data_.body);  // one copy of a large body, not two
        }
        return content_;
    }

    nb::object text() {
        if (!text_.is_valid()) {
            const std::string_view body = raw_body();
            std::string charset;
            // Parses the block again rather than using the cached headers object. If the field is
            // repeated, the last one decides, even when it leaves the charset empty.
            for (auto& [name, value] : wire::parse_header_block(data_.header_block))
                if (name == "content-type") charset = wire::charset_of(value);
            PyObject* decoded = nullptr;
            if (!charset.empty()) {
                decoded = PyUnicode_Decode(body.data(), Py_ssize_t(body.size()), charset.c_str(), "replace");
                // Only a failed codec lookup falls through to UTF-8; its pending error has to be
                // cleared before more Python calls are made. Other decoding errors reach the
                // caller.
                if (!decoded && PyErr_ExceptionMatches(PyExc_LookupError)) PyErr_Clear();  // unknown charset
                else if (!decoded) throw nb::python_error();
            }
            if (!decoded) decoded = pyglue::new_str(body, pyglue::Utf8Policy::Replace);
            text_ = pyglue::check(decoded);
        }
        return text_;
    }

    // The result is not kept, so each call parses the body again.
    nb::object json() { return veldra::json::loads(raw_body()); }

    // Status 404 with reason "Not Found" gives <Response [404 Not Found]>; an empty reason gives
    // <Response [404]>, without the space.
    std::string repr() const {
        return "<Response [" + std::to_string(data_.status_code) +
               (data_.reason.empty() ? "" : " " + data_.reason) + "]>";
    }

  private:
    // The view borrows from content_ or data_.body, so it must not be held across a first call of
    // content(), which frees the string.
    std::string_view raw_body() const {
        if (content_.is_valid())
            return std::string_view(PyBytes_AS_STRING(content_.ptr()), size_t(PyBytes_GET_SIZE(content_.ptr())));
        return data_.body;
    }

    ResponseData data_;
    // An invalid object means not built yet.
    nb::object headers_, content_, text_;
};

// Anything outside 200 to 299 raises, so a 304 does too. It takes the Call because success returns
// the same Python object, with a new reference.
nb::object raise_for_status(pyglue::Call& call) {
    nb::handle self = call.self;
    Response& response = pyglue::native_self<Response>(call);
    if (response.is_success()) return nb::borrow(self);
    raise_status_error(self, response.status_code(), response.url(),
                       wire::status_error_message(response.status_code(), response.reason_phrase(), response.url()));
}

}  // namespace

// Has to run before make_response, since nanobind can only cast types it has registered.
void register_response(nb::module_& m) {
    using pyglue::Call;
    using pyglue::Kind;
    nb::class_<Response> cls(m, "Response", "The answer to one HTTP request.");
    cls.def_prop_ro("http_version", &Response::http_version, "The status line's protocol: \"HTTP/1.1\".")
        .def_prop_ro("status_code", &Response::status_code)
        .def_prop_ro("reason_phrase", &Response::reason_phrase)
        .def_prop_ro("url", &Response::url, "The URL the request went to, without any user:password part.")
        .def_prop_ro("is_success", &Response::is_success)
        .def_prop_ro("headers", &Response::headers, "Header fields: a mapping with case-insensitive names (Headers).")
        .def_prop_ro("content", &Response::content, "The body as bytes.")
        .def_prop_ro("text", &Response::text, "The body decoded with its charset (UTF-8 by default).");
    const pyglue::Callable methods[] = {
        {"json", {}, [](Call& call) { return pyglue::native_self<Response>(call).json(); }, "The body parsed as JSON.",
         Kind::Method},
        {"raise_for_status", {}, raise_for_status,
         "Raises HTTPStatusError unless the status is 2xx; returns the response otherwise.", Kind::Method},
        {"__repr__", {}, [](Call& call) -> nb::object { return pyglue::to_str(pyglue::native_self<Response>(call).repr(), pyglue::Utf8Policy::Strict); },
         nullptr, Kind::Method},
    };
    for (const pyglue::Callable& method : methods) pyglue::def_method(cls, method);
}

nb::object make_response(ResponseData&& data) { return nb::cast(Response(std::move(data))); }

}  // namespace veldra::transport
