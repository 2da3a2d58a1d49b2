// Session: the blocking session object, which runs one request at a time on
// a multi handle of its own without the GIL.
#include "transport/session.hpp"

#include <chrono>
#include <optional>

#include <curl/curl.h>

#include "pyglue/errors.hpp"
#include "pyglue/gil.hpp"
#include "pyglue/native_class.hpp"
#include "transport/errors.hpp"
#include "transport/exchange_log.hpp"
#include "transport/multi_handle.hpp"
#include "transport/owner_process.hpp"
#include "transport/request.hpp"
#include "transport/session_api.hpp"
#include "transport/transfer.hpp"

namespace veldra::transport {

namespace {

// While a request runs without the GIL, signals (Ctrl+C) are looked at this
// often; libcurl's poll is woken by the signal itself, so this is the delay
// between the signal and the KeyboardInterrupt at most.
constexpr int kPollMs = 50;

// Only the main thread runs signal handlers, so only it needs the GIL while
// a request waits.
bool on_main_thread() {
    nb::module_ threading = nb::module_::import_("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// One request at a time over a private multi handle, so connections are kept
// between requests and the wait can be interrupted. Multipart file objects are
// read whole before the GIL is released: nothing in the transfer then needs
// Python.
class Session {
  public:
    explicit Session(SessionConfig config) : config_(std::move(config)) {}
    Session(Session&& other) noexcept
        : config_(std::move(other.config_)), multi_(std::move(other.multi_)), owner_(other.owner_),
          closed_(other.closed_) {}
    ~Session() { release(); }

    bool is_closed() const { return closed_; }
    const SessionConfig& config() const { return config_; }

    // __init__ again would free the multi handle under the sending thread.
    void ensure_reinitialisable() const {
        if (busy_)
            pyglue::raise_error(PyExc_RuntimeError, "Session.__init__ cannot run while the session sends a request");
    }

    nb::object send(RequestSpec&& spec) {
        if (closed_) raise_instance(session_closed_error("Cannot send a request, as the session has been closed."));
        if (owner_.inherited()) {
            multi_.abandon();  // the parent's connections, before a fork: left to it
            owner_ = OwnerProcess();
            busy_ = false;  // a request the parent was sending has no thread here
        }
        if (busy_) pyglue::raise_error(PyExc_RuntimeError, "Session is already sending a request in another thread");
        if (!multi_) multi_ = MultiHandle::make();
        // A fresh easy handle each time (see transfer.hpp); the multi handle
        // keeps the connections.
        const RequestLine line = request_line(spec);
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
        multi_.add(easy);
        Wait wait = run(easy);
        if (const CURLMcode removed = multi_.remove(easy); removed != CURLM_OK) {
            // The connections of a multi handle that refuses are not reused.
            release();
            if (wait.failure == CURLM_OK) wait.failure = removed;
        }
        if (wait.interrupted) throw nb::python_error();
        if (wait.failure != CURLM_OK) raise_instance(multi_error(wait.failure));
        Outcome outcome = transfer.outcome(wait.result);
        log_exchange(line, outcome.ok, outcome.value);
        if (!outcome.ok) raise_instance(outcome.value);
        return std::move(outcome.value);
    }

    void close() {
        closed_ = true;
        if (!busy_) release();
    }

  private:
    struct Wait {
        CURLcode result = CURLE_OK;
        CURLMcode failure = CURLM_OK;  // libcurl's multi handle failed
        bool interrupted = false;      // a signal handler raised (its error is pending)
    };

    // Runs the transfer to its end without the GIL.
    Wait run(CURL* easy) {
        Wait wait;
        const bool checks_signals = on_main_thread();
        pyglue::without_gil([&] {
            auto checked = std::chrono::steady_clock::now();
            for (;;) {
                int running = 0;
                wait.failure = curl_multi_perform(multi_.get(), &running);
                if (wait.failure != CURLM_OK || running == 0) break;
                wait.failure = curl_multi_poll(multi_.get(), nullptr, 0, kPollMs, nullptr);
                if (wait.failure != CURLM_OK) break;
                const auto now = std::chrono::steady_clock::now();
                if (checks_signals && now - checked >= std::chrono::milliseconds(kPollMs)) {
                    checked = now;
                    pyglue::with_gil([&]() noexcept { wait.interrupted = PyErr_CheckSignals() != 0; });
                    if (wait.interrupted) return;
                }
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued))
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) wait.result = message->data.result;
        });
        return wait;
    }

    void release() {
        if (owner_.inherited()) multi_.abandon();
        multi_.reset();
    }

    SessionConfig config_;
    MultiHandle multi_;
    OwnerProcess owner_;  // of multi_
    bool closed_ = false;
    bool busy_ = false;
};

using pyglue::Call;
using pyglue::native_self;

Session construct_session(Call& call) {
    return Session(make_session_config(call[0], call[1], call[2], nb::none(), call[3]));
}

nb::object send_blocking(Call& call, nb::handle method, nb::handle path, nb::handle params, nb::handle json,
                         nb::handle files, nb::handle data) {
    Session& session = native_self<Session>(call);
    return session.send(
        build_request(session.config(), method, path, params, json, files, data, FileReading::Eager));
}

}  // namespace

void register_session(nb::module_& m) {
    using pyglue::Kind;
    nb::class_<Session> cls(m, "Session", "Blocking HTTP session; the GIL is released while a request runs.");
    pyglue::def_init<Session, construct_session>(cls, session_parameters(false));
    std::vector<pyglue::Callable> methods = session_methods<Session, send_blocking>(
        {"Sends one request.", "GET path with query parameters; returns its Response.",
         "POST path with a JSON body, a multipart form (files, data) or a url-encoded form (data); "
         "returns its Response."});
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
    });
    for (const pyglue::Callable& method : methods) pyglue::def_method(cls, method);
    pyglue::def_property(cls, {"is_closed", {},
                               [](Call& call) -> nb::object { return nb::bool_(native_self<Session>(call).is_closed()); }});
}

}  // namespace veldra::transport
