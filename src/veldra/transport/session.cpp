#include "transport/session.hpp"

#include <chrono>
#include <optional>

#include <curl/curl.h>

#include "pyglue/errors.hpp"
#include "pyglue/native_class.hpp"
#include "transport/wire.hpp"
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
        if (owner_.inherited()) {
            multi_ = nullptr;  // the parent's connections, before a fork: left to it
            owner_ = OwnerProcess();
        }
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
        if (multi_ && !owner_.inherited()) curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }

    SessionConfig config_;
    CURLM* multi_ = nullptr;
    OwnerProcess owner_;  // of multi_
    bool closed_ = false;
    bool busy_ = false;
};

}  // namespace

nb::object session_repr(const char* class_name, const SessionConfig& config) {
    const std::string url = wire::scrub_userinfo(config.base_url);
    nb::str shown(url.data(), url.size());
    return pyglue::check(PyUnicode_FromFormat("<%s base_url=%R>", class_name, shown.ptr()));
}

namespace {

using pyglue::arg;
using pyglue::Call;
using pyglue::kwonly;
using pyglue::native_self;

void construct(Session* storage, Call& call) {
    new (storage) Session(make_session_config(call[0], call[1], call[2], nb::none(), call[3]));
}

nb::object send(Call& call, nb::handle method, nb::handle path, nb::handle params, nb::handle json, nb::handle files,
                nb::handle data) {
    Session& session = native_self<Session>(call);
    return session.send(
        build_request(session.config(), method, path, params, json, files, data, FileReading::Eager));
}

}  // namespace

void register_session(nb::module_& m) {
    using pyglue::Kind;
    const nb::object none = nb::none();
    nb::class_<Session> cls(m, "Session", "Blocking HTTP session; the GIL is released while a request runs.");
    pyglue::def_init<Session, construct>(
        cls, {arg("base_url", nb::str("")), kwonly("headers", none), kwonly("timeout", nb::float_(5.0)),
              kwonly("max_response_size", nb::int_(kDefaultMaxResponseSize))});
    std::vector<pyglue::Callable> methods = request_methods<send>(
        "Sends one request.",
        "GET path with query parameters; returns its Response.",
        "POST path with a JSON body, a multipart form (files, data) or a url-encoded form (data); "
        "returns its Response.");
    methods.insert(methods.end(), {
        {"close", {},
         [](Call& call) -> nb::object {
             native_self<Session>(call).close();
             return nb::none();
         },
         nullptr, Kind::Method},
        {"__enter__", {}, [](Call& call) { return nb::borrow(call.self); }, nullptr, Kind::Method},
        {"__exit__", {},
         [](Call& call) -> nb::object {
             native_self<Session>(call).close();
             return nb::none();
         },
         nullptr, Kind::Method, "exc_info"},
        {"__repr__", {}, [](Call& call) { return session_repr("Session", native_self<Session>(call).config()); },
         nullptr, Kind::Method},
    });
    for (const pyglue::Callable& method : methods) pyglue::def_method(cls, method);
    cls.def_prop_ro("is_closed", &Session::is_closed);
}

}  // namespace veldra::transport
