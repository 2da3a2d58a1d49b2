#include "transport/session.hpp"

#include <chrono>
#include <optional>

#include <curl/curl.h>

#include "pyglue/errors.hpp"
#include "transport/errors.hpp"
#include "transport/request.hpp"
#include "transport/transfer.hpp"

namespace veldra::transport {

namespace {

// While a request runs without the GIL, signals (Ctrl+C) are looked at this
// often; libcurl's poll is woken by the signal itself, so this is the delay
// between the signal and the KeyboardInterrupt at most.
constexpr int kPollMs = 50;

// One request at a time over a private multi handle, so connections are kept
// between requests and the wait can be interrupted. Multipart file objects are
// read whole before the GIL is released: nothing in the transfer then needs
// Python.
class Session {
  public:
    explicit Session(SessionConfig config) : config_(std::move(config)) {}
    ~Session() { release(); }

    bool is_closed() const { return closed_; }
    const SessionConfig& config() const { return config_; }

    nb::object send(RequestSpec&& spec) {
        if (closed_) raise_instance(session_closed_error("Cannot send a request, as the session has been closed."));
        if (busy_) throw std::runtime_error("Session is already sending a request in another thread");
        if (!multi_) {
            multi_ = curl_multi_init();
            if (!multi_) throw std::bad_alloc();
        }
        // A fresh easy handle each time (see transfer.hpp); the multi handle
        // keeps the connections.
        Transfer transfer(std::move(spec));
        transfer.setup(config_);
        busy_ = true;
        // A close() from another thread while this request runs only marks the
        // session: the handles are freed here, once libcurl is done with them.
        struct Idle {
            Session& session;
            ~Idle() {
                session.busy_ = false;
                if (session.closed_) session.release();
            }
        } idle{*this};

        CURL* const easy = transfer.easy();
        const CURLMcode added = curl_multi_add_handle(multi_, easy);
        if (added != CURLM_OK)
            throw std::runtime_error(std::string("libcurl refused the transfer: ") + curl_multi_strerror(added));
        std::optional<nb::python_error> interrupted;
        CURLcode result = CURLE_OK;
        {
            nb::gil_scoped_release no_gil;
            auto checked = std::chrono::steady_clock::now();
            for (;;) {
                int running = 0;
                curl_multi_perform(multi_, &running);
                if (running == 0) break;
                curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
                const auto now = std::chrono::steady_clock::now();
                if (now - checked >= std::chrono::milliseconds(kPollMs)) {
                    checked = now;
                    nb::gil_scoped_acquire gil;
                    if (PyErr_CheckSignals() != 0) {
                        interrupted.emplace();
                        break;
                    }
                }
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued))
                if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        curl_multi_remove_handle(multi_, easy);
        if (interrupted) throw std::move(*interrupted);
        Outcome outcome = transfer.outcome(result);
        if (!outcome.ok) raise_instance(outcome.value);
        return std::move(outcome.value);
    }

    void close() {
        closed_ = true;
        if (!busy_) release();
    }

  private:
    void release() {
        if (multi_) curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }

    SessionConfig config_;
    CURLM* multi_ = nullptr;
    bool closed_ = false;
    bool busy_ = false;
};

nb::object request(nb::handle self, nb::handle method, nb::handle path, nb::handle params, nb::handle json,
                   nb::handle files, nb::handle data) {
    Session& session = nb::cast<Session&>(self);
    return session.send(
        build_request(session.config(), method, path, params, json, files, data, FileReading::Eager));
}

}  // namespace

void register_session(nb::module_& m) {
    using namespace nb::literals;
    nb::class_<Session>(m, "Session", "Blocking HTTP session; the GIL is released while a request runs.")
        .def(
            "__init__",
            [](Session* self, nb::handle base_url, nb::handle headers, nb::handle timeout,
               nb::handle max_response_size) {
                new (self) Session(make_session_config(base_url, headers, timeout, nb::none(), max_response_size));
            },
            "base_url"_a = nb::str(""), nb::kw_only(), "headers"_a = nb::none(), "timeout"_a = nb::float_(5.0),
            "max_response_size"_a.none() = nb::int_(kDefaultMaxResponseSize))
        .def("request", &request, "method"_a, "path"_a, nb::kw_only(), "params"_a = nb::none(),
             "json"_a = nb::none(), "files"_a = nb::none(), "data"_a = nb::none(), "Sends one request.")
        .def(
            "get",
            [](nb::handle self, nb::handle path, nb::handle params) {
                return request(self, nb::str("GET"), path, params, nb::none(), nb::none(), nb::none());
            },
            "path"_a, nb::kw_only(), "params"_a = nb::none(), "GET path with query parameters; returns its Response.")
        .def(
            "post",
            [](nb::handle self, nb::handle path, nb::handle json, nb::handle files, nb::handle data) {
                return request(self, nb::str("POST"), path, nb::none(), json, files, data);
            },
            "path"_a, nb::kw_only(), "json"_a = nb::none(), "files"_a = nb::none(), "data"_a = nb::none(),
            "POST path with a JSON body, a multipart form (files, data) or a url-encoded form (data); "
            "returns its Response.")
        .def("close", &Session::close)
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__exit__", [](Session& self, nb::args) { self.close(); })
        .def_prop_ro("is_closed", &Session::is_closed);
}

}  // namespace veldra::transport
