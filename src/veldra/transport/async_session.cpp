#include "transport/async_session.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "pyglue/args.hpp"
#include "pyglue/coro.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/native_class.hpp"
#include "pyglue/output.hpp"
#include "transport/errors.hpp"
#include "transport/request.hpp"
#include "transport/session.hpp"
#include "transport/transfer.hpp"

namespace veldra::transport {

namespace {

using Clock = std::chrono::steady_clock;

PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;  // kept for the process
}

// Calls `callable(args...)` through vectorcall; throws on error.
template <class... Args>
nb::object call(nb::handle callable, Args... args) {
    PyObject* argv[] = {nullptr, args.ptr()...};
    return pyglue::check(
        PyObject_Vectorcall(callable.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The libcurl multi handle of one session on one event loop, and every
// transfer running on it.
//
// libcurl's sockets go into a private epoll set, and the loop watches only
// that set's descriptor (one add_reader for the driver's whole life): socket
// changes cost an epoll_ctl from C++ instead of add_reader/add_writer calls
// into the loop, and one loop callback serves every socket that is ready.
// libcurl reports a socket's removal before it closes it, so the set never
// holds a closed descriptor.
//
// The timer is not taken from CURLMOPT_TIMERFUNCTION: after each batch of
// libcurl calls the driver asks curl_multi_timeout() and keeps the earliest
// loop timer it has, so a burst of new transfers costs one call_soon, and a
// timer that fires early just re-arms itself. This sees every change the timer
// callback would report, because libcurl changes its timeouts only inside the
// calls the driver makes (add/remove handle, socket_action), and each of them is
// followed by arm_timer(); a later deadline or "no timeout" leaves an earlier
// loop timer, whose only effect is one socket_action(CURL_SOCKET_TIMEOUT) call
// that finds nothing due.
//
// After a fork the child must leave the parent's libcurl state alone: the
// epoll set and the connections are shared with the parent, and freeing the
// multi handle would take the parent's sockets out of that set. A driver that
// finds itself in another process than the one that made it abandons its
// native state (see abandon()).
class LoopDriver : public std::enable_shared_from_this<LoopDriver> {
  public:
    LoopDriver(nb::object loop, std::shared_ptr<const SessionConfig> config, long max_connections)
        : loop_(std::move(loop)), config_(std::move(config)), max_connections_(max_connections) {}

    ~LoopDriver() {
        pyglue::PendingErrorGuard keep;
        shutdown(nb::object());
    }

    // Creates the multi handle, the epoll set and the loop callbacks. Separate
    // from the constructor because the callbacks hold a weak pointer to the driver.
    void open() {
        remove_reader_ = loop_.attr("remove_reader");
        call_soon_ = loop_.attr("call_soon");
        call_later_ = loop_.attr("call_later");
        create_future_ = loop_.attr("create_future");
        std::weak_ptr<LoopDriver> weak = weak_from_this();
        on_timer_ = nb::cpp_function([weak]() {
            if (auto driver = weak.lock()) driver->on_timer();
        });

        epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        multi_ = curl_multi_init();
        if (!multi_) throw std::bad_alloc();
        set_multi(CURLMOPT_SOCKETFUNCTION, &LoopDriver::on_socket);
        set_multi(CURLMOPT_SOCKETDATA, static_cast<void*>(this));
        if (max_connections_ > 0) set_multi(CURLMOPT_MAX_TOTAL_CONNECTIONS, max_connections_);
        if (config_->keepalive && *config_->keepalive > 0) set_multi(CURLMOPT_MAXCONNECTS, *config_->keepalive);

        nb::object on_ready = nb::cpp_function([weak]() {
            if (auto driver = weak.lock()) driver->on_ready();
        });
        call(loop_.attr("add_reader"), nb::int_(epoll_fd_), on_ready);
        epoll_watched_ = true;
    }

    bool runs_on(nb::handle loop) const { return loop.ptr() == loop_.ptr() && !owner_.inherited(); }
    bool inherited() const { return owner_.inherited(); }
    nb::handle loop() const { return loop_; }
    size_t live() const { return live_.size(); }

    // Starts `spec`: the number the transfer is known by, and the loop future
    // that receives its Response or its error. Whoever awaits the future calls
    // forget() when it stops waiting early (see TransferGuard).
    std::pair<uint64_t, nb::object> start(RequestSpec&& spec) {
        auto transfer = std::make_unique<Transfer>(std::move(spec));
        transfer->setup(*config_);
        // HTTP/1.1: each running transfer holds a connection of its own.
        transfer->queued = max_connections_ > 0 && live_.size() >= size_t(max_connections_);
        transfer->future = call(create_future_);
        transfer->serial = ++last_serial_;
        nb::object future = transfer->future;
        CURL* easy = transfer->easy();
        // Listed before libcurl sees it, so that libcurl never holds a handle
        // whose transfer the driver does not own.
        auto [it, added] = live_.emplace(transfer->serial, std::move(transfer));
        const CURLMcode rc = curl_multi_add_handle(multi_, easy);
        if (rc != CURLM_OK) {
            live_.erase(it);
            throw std::runtime_error(std::string("libcurl refused the transfer: ") + curl_multi_strerror(rc));
        }
        arm_timer();
        return {it->first, std::move(future)};
    }

    // Aborts transfer `serial` if it is still running: its task was cancelled
    // or its awaiting coroutine went away.
    void forget(uint64_t serial) {
        auto it = live_.find(serial);
        if (it == live_.end()) return;
        if (in_curl_) {
            deferred_aborts_.push_back(serial);
            return;
        }
        abort(it, nb::object());
        arm_timer();
    }

    // Aborts every transfer, failing each pending future with `error` (when
    // valid), stops watching every socket and frees the multi handle.
    void shutdown(nb::object error) {
        if (owner_.inherited()) {
            abandon();
            return;
        }
        if (!multi_) {
            if (epoll_fd_ >= 0) close(epoll_fd_);  // open() failed half-way
            epoll_fd_ = -1;
            return;
        }
        while (!live_.empty()) abort(live_.begin(), error);
        if (timer_.is_valid()) {
            PyObject* r = PyObject_CallMethodNoArgs(timer_.ptr(), interned_cancel());
            if (r) Py_DECREF(r); else PyErr_Clear();
            timer_ = nb::object();
        }
        curl_multi_cleanup(multi_);  // closes cached connections (REMOVE callbacks run)
        multi_ = nullptr;
        watched_.clear();
        if (epoll_watched_) {
            // A closed loop has forgotten its readers already (or refuses).
            PyObject* r = PyObject_CallOneArg(remove_reader_.ptr(), nb::int_(epoll_fd_).ptr());
            if (r) Py_DECREF(r); else PyErr_Clear();
            epoll_watched_ = false;
        }
        if (epoll_fd_ >= 0) close(epoll_fd_);
        epoll_fd_ = -1;
    }

    // The Python objects the driver holds, for the session's tp_traverse.
    int traverse(visitproc visit, void* arg) const {
        for (const nb::object* held : {&loop_, &remove_reader_, &call_soon_, &call_later_, &create_future_,
                                       &on_timer_, &timer_})
            Py_VISIT(held->ptr());
        for (const auto& [serial, transfer] : live_)
            if (int rc = transfer->traverse(visit, arg)) return rc;
        return 0;
    }

  private:
    using LiveMap = std::unordered_map<uint64_t, std::unique_ptr<Transfer>>;

    template <class T>
    void set_multi(CURLMoption option, T value) {
        const CURLMcode code = curl_multi_setopt(multi_, option, value);
        if (code != CURLM_OK)
            throw std::runtime_error(std::string("libcurl refused an option: ") + curl_multi_strerror(code));
    }

    // In a forked child: lets go of the Python objects, and leaves the easy
    // handles, the multi handle, the epoll set and the sockets as they are
    // (leaked): every one of them is the parent's too.
    void abandon() {
        for (auto& [serial, transfer] : live_) {
            transfer->drop_python_objects();
            (void)transfer.release();
        }
        live_.clear();
        multi_ = nullptr;
        epoll_fd_ = -1;
        epoll_watched_ = false;
        watched_.clear();
        broken_.clear();
        deferred_aborts_.clear();
        timer_ = nb::object();
    }

    static PyObject* interned_cancel() {
        static PyObject* name = interned("cancel");
        return name;
    }

    // libcurl's socket callback: runs inside libcurl calls and touches only
    // the epoll set. A failure is kept and fails that transfer afterwards.
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*) {
        auto* driver = static_cast<LoopDriver*>(self);
        auto found = driver->watched_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (found != driver->watched_.end()) {
                epoll_ctl(driver->epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
                driver->watched_.erase(found);
            }
            return 0;
        }
        epoll_event event{};
        event.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        event.data.fd = fd;
        int rc;
        if (found != driver->watched_.end()) {
            if (found->second == what) return 0;
            rc = epoll_ctl(driver->epoll_fd_, EPOLL_CTL_MOD, fd, &event);
            if (rc < 0 && errno == ENOENT) rc = epoll_ctl(driver->epoll_fd_, EPOLL_CTL_ADD, fd, &event);
            found->second = what;
        } else {
            rc = epoll_ctl(driver->epoll_fd_, EPOLL_CTL_ADD, fd, &event);
            if (rc < 0 && errno == EEXIST) rc = epoll_ctl(driver->epoll_fd_, EPOLL_CTL_MOD, fd, &event);
            driver->watched_.emplace(fd, what);
        }
        if (rc < 0 && easy)
            if (Transfer* transfer = Transfer::of(easy)) driver->broken_.emplace_back(transfer->serial, errno);
        return 0;  // never -1: that would fail every transfer of the multi
    }

    // The epoll set is readable: hand every ready socket to libcurl.
    void on_ready() {
        if (!multi_ || owner_.inherited()) return;
        std::array<epoll_event, 256> events;
        int ready;
        in_curl_ = true;
        do {
            ready = epoll_wait(epoll_fd_, events.data(), int(events.size()), 0);
            for (int i = 0; i < ready; ++i) {
                const uint32_t e = events[i].events;
                int action = 0;
                if (e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) action |= CURL_CSELECT_IN;
                if (e & EPOLLOUT) action |= CURL_CSELECT_OUT;
                if (e & EPOLLERR) action |= CURL_CSELECT_ERR;
                int running = 0;
                curl_multi_socket_action(multi_, events[i].data.fd, action, &running);
            }
        } while (ready == int(events.size()));
        in_curl_ = false;
        after_curl();
    }

    void on_timer() {
        timer_ = nb::object();
        if (!multi_ || owner_.inherited()) return;
        int running = 0;
        in_curl_ = true;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        in_curl_ = false;
        after_curl();
    }

    // Hands finished transfers their outcome, fails the ones whose socket could
    // not be watched, and re-arms the timer.
    void after_curl() {
        CURLMsg* message;
        int queued = 0;
        while (multi_ && (message = curl_multi_info_read(multi_, &queued))) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;   // copied before remove_handle
            const CURLcode code = message->data.result;
            finish(Transfer::of(easy), code);
        }
        for (auto& [serial, code] : std::exchange(broken_, {})) {
            auto it = live_.find(serial);  // it may have finished meanwhile
            if (it == live_.end()) continue;
            CurlFailure failure;
            failure.code = CURLE_COULDNT_CONNECT;
            failure.detail = std::string("cannot watch the connection's socket: ") + std::strerror(code);
            abort(it, transfer_error(failure));
        }
        for (uint64_t serial : std::exchange(deferred_aborts_, {})) {
            auto it = live_.find(serial);
            if (it != live_.end()) abort(it, nb::object());
        }
        if (multi_) arm_timer();
    }

    void finish(Transfer* transfer, CURLcode code) {
        auto node = live_.extract(transfer->serial);
        if (node.empty()) return;
        curl_multi_remove_handle(multi_, transfer->easy());
        Outcome outcome;
        try {
            outcome = transfer->outcome(code);
        } catch (nb::python_error& error) {
            outcome = {false, nb::borrow(error.value())};
        } catch (...) {  // e.g. std::bad_alloc: the awaiting task gets it, the loop goes on
            pyglue::raise_current_exception();
            outcome = {false, nb::borrow(nb::python_error().value())};
        }
        resolve(transfer->future, outcome.ok, outcome.value);
    }

    void abort(LiveMap::iterator it, nb::object error) {
        std::unique_ptr<Transfer> transfer = std::move(it->second);
        live_.erase(it);
        curl_multi_remove_handle(multi_, transfer->easy());
        if (error.is_valid()) resolve(transfer->future, false, error);
    }

    // set_result/set_exception; a future that is already done (cancelled in
    // this loop iteration) or whose loop is closed is left as it is.
    static void resolve(nb::handle future, bool ok, nb::handle value) {
        static PyObject* set_result = interned("set_result");
        static PyObject* set_exception = interned("set_exception");
        PyObject* r = PyObject_CallMethodOneArg(future.ptr(), ok ? set_result : set_exception, value.ptr());
        if (r) Py_DECREF(r); else PyErr_Clear();
    }

    void arm_timer() {
        long ms = -1;
        if (curl_multi_timeout(multi_, &ms) != CURLM_OK || ms < 0) return;
        const Clock::time_point due = Clock::now() + std::chrono::milliseconds(ms);
        if (timer_.is_valid() && timer_due_ <= due) return;  // an earlier wake-up re-arms
        if (timer_.is_valid()) {
            PyObject* r = PyObject_CallMethodNoArgs(timer_.ptr(), interned_cancel());
            if (r) Py_DECREF(r); else throw nb::python_error();
        }
        timer_ = ms == 0 ? call(call_soon_, on_timer_)
                         : call(call_later_, nb::float_(double(ms) / 1000.0), on_timer_);
        timer_due_ = due;
    }

    nb::object loop_;
    std::shared_ptr<const SessionConfig> config_;
    long max_connections_;
    CURLM* multi_ = nullptr;
    nb::object remove_reader_, call_soon_, call_later_, create_future_;
    nb::object on_timer_;
    int epoll_fd_ = -1;
    bool epoll_watched_ = false;
    std::unordered_map<curl_socket_t, int> watched_;
    nb::object timer_;
    Clock::time_point timer_due_;
    LiveMap live_;
    uint64_t last_serial_ = 0;
    std::vector<std::pair<uint64_t, int>> broken_;  // errno of a failed epoll_ctl, by transfer
    std::vector<uint64_t> deferred_aborts_;
    bool in_curl_ = false;
    OwnerProcess owner_;
};

// Aborts the transfer behind a loop future when the coroutine awaiting it
// ends before the transfer does (its task was cancelled, or it was closed or
// dropped half-way). A no-op once the transfer has finished.
class TransferGuard {
  public:
    TransferGuard(std::weak_ptr<LoopDriver> driver, uint64_t serial) : driver_(std::move(driver)), serial_(serial) {}
    ~TransferGuard() {
        if (auto driver = driver_.lock()) {
            pyglue::PendingErrorGuard keep;
            try {
                driver->forget(serial_);
            } catch (...) {
            }
        }
    }
    TransferGuard(const TransferGuard&) = delete;
    TransferGuard& operator=(const TransferGuard&) = delete;

  private:
    std::weak_ptr<LoopDriver> driver_;
    uint64_t serial_;
};

class AsyncSession {
  public:
    AsyncSession(SessionConfig config, long max_connections)
        : config_(std::make_shared<const SessionConfig>(std::move(config))), max_connections_(max_connections) {}

    bool is_closed() const { return closed_; }
    size_t active_transfers() const { return driver_ ? driver_->live() : 0; }
    const SessionConfig& config() const { return *config_; }

    struct Started {
        std::weak_ptr<LoopDriver> driver;
        uint64_t serial;
        nb::object future;
    };

    // Starts a transfer on the running loop's driver (made on first use).
    Started start(RequestSpec&& spec) {
        if (closed_) raise_instance(session_closed_error("Cannot send a request, as the session has been closed."));
        nb::object loop = pyglue::stdlib_attr("asyncio", "get_running_loop")();
        if (driver_ && driver_->inherited()) {  // made by the parent of a fork: not ours to use
            driver_->shutdown(nb::object());
            driver_.reset();
        }
        if (!driver_ || !driver_->runs_on(loop)) {
            if (driver_ && driver_->live() > 0) {
                nb::object closed = driver_->loop().attr("is_closed")();
                if (!PyObject_IsTrue(closed.ptr()))
                    throw std::runtime_error("AsyncSession is in use by another event loop that is still running");
            }
            if (driver_) {
                driver_->shutdown(session_closed_error("The event loop of this request was closed."));
                driver_.reset();
            }
            auto driver = std::make_shared<LoopDriver>(loop, config_, max_connections_);
            driver->open();
            driver_ = std::move(driver);
        }
        auto [serial, future] = driver_->start(std::move(spec));
        return {driver_, serial, std::move(future)};
    }

    void close() {
        closed_ = true;
        if (driver_) {
            std::shared_ptr<LoopDriver> driver = std::move(driver_);
            driver->shutdown(session_closed_error("The session was closed while the request was in flight."));
        }
    }

    // The garbage collector's view: a request pending on a loop that was
    // closed leaves a cycle (task, coroutine, future, this session's driver)
    // that only these slots let it find and break.
    int traverse(visitproc visit, void* arg) const { return driver_ ? driver_->traverse(visit, arg) : 0; }
    void clear() {
        if (driver_) std::exchange(driver_, nullptr)->shutdown(nb::object());
    }

  private:
    std::shared_ptr<const SessionConfig> config_;
    long max_connections_;
    std::shared_ptr<LoopDriver> driver_;
    bool closed_ = false;
};

// The frame keeps neither the session nor the future (the collector cannot
// see the frame's locals): the session holds the future until the transfer
// ends, and the coroutine's awaited iterator holds it visibly.
pyglue::Coroutine send_request(nb::object self, RequestSpec spec) {
    AsyncSession::Started started = nb::cast<AsyncSession&>(self).start(std::move(spec));
    self.reset();
    TransferGuard guard(std::move(started.driver), started.serial);
    co_return co_await pyglue::await_python(std::move(started.future));
}

int async_session_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<AsyncSession>(self)->traverse(visit, arg);
}

int async_session_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<AsyncSession>(self)->clear();
    return 0;
}

PyType_Slot async_session_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(&async_session_traverse)},
                                     {Py_tp_clear, reinterpret_cast<void*>(&async_session_clear)},
                                     {0, nullptr}};

pyglue::Coroutine close_session(nb::object self) {
    nb::cast<AsyncSession&>(self).close();
    co_return nb::none();
}

pyglue::Coroutine enter_session(nb::object self) { co_return self; }

pyglue::Coroutine exit_session(nb::object self) {
    nb::cast<AsyncSession&>(self).close();
    co_return nb::none();
}

using pyglue::arg;
using pyglue::Call;
using pyglue::kwonly;
using pyglue::native_self;

void construct(AsyncSession* storage, Call& call) {
    nb::handle max_connections = call[4];
    long limit = 0;
    if (!max_connections.is_none()) {
        pyglue::require_int(max_connections, "max_connections");
        limit = PyLong_AsLong(max_connections.ptr());  // OverflowError past a long
        if (limit == -1 && PyErr_Occurred()) throw nb::python_error();
        if (limit <= 0) throw nb::value_error("max_connections must be positive or None");
    }
    new (storage) AsyncSession(make_session_config(call[0], call[1], call[2], call[3], call[5]), limit);
}

nb::object send(Call& call, nb::handle method, nb::handle path, nb::handle params, nb::handle json, nb::handle files,
                nb::handle data) {
    AsyncSession& session = native_self<AsyncSession>(call);
    RequestSpec spec = build_request(session.config(), method, path, params, json, files, data, FileReading::Stream);
    return pyglue::to_python(send_request(nb::borrow(call.self), std::move(spec)), "AsyncSession.request");
}

}  // namespace

void register_async_session(nb::module_& m) {
    using pyglue::Kind;
    const nb::object none = nb::none();
    nb::class_<AsyncSession> cls(m, "AsyncSession", nb::type_slots(async_session_slots),
                                 "Asynchronous HTTP session running on the current asyncio event loop.");
    pyglue::def_init<AsyncSession, construct>(
        cls, {arg("base_url", nb::str("")), kwonly("headers", none), kwonly("timeout", nb::float_(5.0)),
              kwonly("max_keepalive_connections", none), kwonly("max_connections", nb::int_(100)),
              kwonly("max_response_size", nb::int_(kDefaultMaxResponseSize))});
    std::vector<pyglue::Callable> methods = request_methods<send>(
        "Sends one request; returns a coroutine of its Response.",
        "GET path with query parameters; returns a coroutine of its Response.",
        "POST path with a JSON body, a multipart form (files, data) or a url-encoded form (data); "
        "returns a coroutine of its Response.");
    methods.insert(methods.end(), {
        {"aclose", {},
         [](Call& call) {
             native_self<AsyncSession>(call);
             return pyglue::to_python(close_session(nb::borrow(call.self)), "AsyncSession.aclose");
         },
         "Closes the session: requests in flight fail, later ones are refused.", Kind::Method},
        {"__aenter__", {},
         [](Call& call) {
             native_self<AsyncSession>(call);
             return pyglue::to_python(enter_session(nb::borrow(call.self)), "AsyncSession.__aenter__");
         },
         nullptr, Kind::Method},
        {"__aexit__", {},
         [](Call& call) {
             native_self<AsyncSession>(call);
             return pyglue::to_python(exit_session(nb::borrow(call.self)), "AsyncSession.__aexit__");
         },
         nullptr, Kind::Method, "exc_info"},
        {"__repr__", {},
         [](Call& call) { return session_repr("AsyncSession", native_self<AsyncSession>(call).config()); }, nullptr,
         Kind::Method},
    });
    for (pyglue::Callable& method : methods) {
        method.coroutine = std::string_view(method.name) != "__repr__";  // the others return coroutines
        pyglue::def_method(cls, method);
    }
    cls.def_prop_ro("is_closed", &AsyncSession::is_closed)
        .def_prop_ro("_active_transfers", &AsyncSession::active_transfers,
                     "Transfers started on this session and not yet finished or aborted.");
}

}  // namespace veldra::transport
