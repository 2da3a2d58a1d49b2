// AsyncSession: the asynchronous session object, which sends each request on
// the driver of the loop that awaits it (one driver per loop, loop_driver.hpp).
#include "transport/async_session.hpp"

#include <memory>
#include <string_view>
#include <vector>

#include "pyglue/args.hpp"
#include "pyglue/coro.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/native_class.hpp"
#include "transport/errors.hpp"
#include "transport/exchange_log.hpp"
#include "transport/loop_driver.hpp"
#include "transport/request.hpp"
#include "transport/session_api.hpp"

namespace veldra::transport {

namespace {

class AsyncSession {
  public:
    AsyncSession(SessionConfig config, long max_connections)
        : config_(std::make_shared<const SessionConfig>(std::move(config))), max_connections_(max_connections) {}
    AsyncSession(AsyncSession&& other) noexcept = default;
    ~AsyncSession() { let_go_of_drivers(); }

    bool is_closed() const { return closed_; }
    const SessionConfig& config() const { return *config_; }

    size_t active_transfers() const {
        size_t count = 0;
        for (const nb::object& ref : drivers_)
            if (nb::object driver = weak_target(ref); driver.is_valid()) count += LoopDriver::of(driver).live();
        return count;
    }

    // __init__ again would leave the requests in flight without their session.
    void ensure_reinitialisable() const {
        if (active_transfers() > 0)
            pyglue::raise_error(PyExc_RuntimeError,
                                "AsyncSession.__init__ cannot run while the session has requests in flight");
    }

    struct Started {
        nb::object driver_ref;  // weak
        uint64_t serial;
        nb::object future;
    };

    // Starts a transfer on the running loop's driver (made on the loop's first
    // request). The driver is held here for the whole call: other threads run
    // their own loops' requests on this session whenever a call into Python
    // lets them in.
    Started start(RequestSpec&& spec) {
        if (closed_) raise_instance(session_closed_error("Cannot send a request, as the session has been closed."));
        nb::object loop = pyglue::stdlib_attr("asyncio", "get_running_loop")();
        nb::object driver = driver_for(loop);
        auto [serial, future] = LoopDriver::of(driver).start(std::move(spec));
        return {pyglue::check(PyWeakref_NewRef(driver.ptr(), nullptr)), serial, std::move(future)};
    }

    void close() {
        closed_ = true;
        for (const nb::object& ref : std::exchange(drivers_, {}))
            if (nb::object driver = weak_target(ref); driver.is_valid())
                LoopDriver::of(driver).close(
                    session_closed_error("The session was closed while the request was in flight."));
    }

  private:
    // The driver of `loop`, made now if the loop has none. On the way, the
    // drivers that are gone, shut down or inherited from the parent process
    // leave the list (the search itself calls nothing in Python), and the
    // drivers of loops closed since let go of their libcurl state.
    nb::object driver_for(nb::handle loop) {
        std::vector<nb::object> others, inherited;
        nb::object found;
        for (auto it = drivers_.begin(); it != drivers_.end();) {
            nb::object driver = weak_target(*it);
            const LoopDriver* seen = driver.is_valid() ? &LoopDriver::of(driver) : nullptr;
            if (seen && !seen->inherited() && !seen->is_shut_down()) {
                if (seen->runs_on(loop)) found = driver;
                else others.push_back(std::move(driver));
                ++it;
                continue;
            }
            if (seen && seen->inherited()) inherited.push_back(std::move(driver));
            it = drivers_.erase(it);
        }
        // A forked child lets go of the parent's requests.
        for (nb::object& driver : inherited)
            LoopDriver::of(driver).close(
                session_closed_error("The request was started by the parent process before fork()."));
        for (nb::object& driver : others) LoopDriver::of(driver).shut_down_if_loop_closed();
        if (found.is_valid()) return found;
        nb::object driver = LoopDriver::create(loop, config_, max_connections_);
        drivers_.push_back(pyglue::check(PyWeakref_NewRef(driver.ptr(), nullptr)));
        return driver;
    }

    void let_go_of_drivers() noexcept {
        pyglue::PendingErrorGuard keep;
        for (const nb::object& ref : std::exchange(drivers_, {})) {
            try {
                if (nb::object driver = weak_target(ref); driver.is_valid()) LoopDriver::of(driver).let_go();
            } catch (...) {
                PyErr_Clear();  // a destructor: the driver shuts down when it is freed
            }
        }
    }

    std::shared_ptr<const SessionConfig> config_;
    long max_connections_;
    // Weak references to the drivers of the loops this session sent on: each
    // loop holds its own driver, and lets go of it when it closes.
    std::vector<nb::object> drivers_;
    bool closed_ = false;
};

// The frame keeps neither the session nor the driver strongly (the collector
// cannot see the frame's locals): the driver holds the future until the
// transfer ends, the loop holds the driver meanwhile, and the coroutine's
// awaited iterator holds the future visibly. So a session that nothing else
// holds still answers, and a request on a closed loop can be collected.
pyglue::Coroutine send_request(nb::object self, RequestSpec spec) {
    const RequestLine line = request_line(spec);
    AsyncSession::Started started = nb::cast<AsyncSession&>(self).start(std::move(spec));
    self.reset();
    TransferGuard guard(std::move(started.driver_ref), started.serial);
    nb::object response;
    try {
        response = co_await pyglue::await_python(std::move(started.future));
    } catch (nb::python_error& error) {
        if (error.matches(PyExc_Exception)) log_exchange(line, false, error.value());  // not a cancellation
        throw;
    }
    log_exchange(line, true, response);
    co_return response;
}

pyglue::Coroutine close_session(nb::object self) {
    nb::cast<AsyncSession&>(self).close();
    co_return nb::none();
}

pyglue::Coroutine enter_session(nb::object self) { co_return self; }

using pyglue::Call;
using pyglue::native_self;

AsyncSession construct_async_session(Call& call) {
    nb::handle max_connections = call[4];
    long limit = 0;
    if (!max_connections.is_none()) {
        pyglue::require_int(max_connections, "max_connections");
        limit = PyLong_AsLong(max_connections.ptr());  // OverflowError past a long
        if (limit == -1 && PyErr_Occurred()) throw nb::python_error();
        if (limit <= 0) pyglue::raise_error(PyExc_ValueError, "max_connections must be positive or None");
    }
    return AsyncSession(make_session_config(call[0], call[1], call[2], call[3], call[5]), limit);
}

nb::object send_async(Call& call, nb::handle method, nb::handle path, nb::handle params, nb::handle json,
                      nb::handle files, nb::handle data) {
    AsyncSession& session = native_self<AsyncSession>(call);
    RequestSpec spec = build_request(session.config(), method, path, params, json, files, data, FileReading::Stream);
    // Named after the method called (AsyncSession.get, ...), as its warnings and repr show.
    return pyglue::to_python(send_request(nb::borrow(call.self), std::move(spec)),
                             call.function.attr("__qualname__"));
}

}  // namespace

void register_async_session(nb::module_& m) {
    using pyglue::Kind;
    register_loop_driver(m);
    nb::class_<AsyncSession> cls(m, "AsyncSession",
                                 "Asynchronous HTTP session running on the current asyncio event loop.");
    pyglue::def_init<AsyncSession, construct_async_session>(cls, session_parameters(true));
    std::vector<pyglue::Callable> methods = session_methods<AsyncSession, send_async>(
        {"Sends one request; returns a coroutine of its Response.",
         "GET path with query parameters; returns a coroutine of its Response.",
         "POST path with a JSON body, a multipart form (files, data) or a url-encoded form (data); "
         "returns a coroutine of its Response."});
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
             return pyglue::to_python(close_session(nb::borrow(call.self)), "AsyncSession.__aexit__");
         },
         nullptr, Kind::Method, "exc_info"},
    });
    for (pyglue::Callable& method : methods) {
        method.coroutine = std::string_view(method.name) != "__repr__";  // the others return coroutines
        pyglue::def_method(cls, method);
    }
    pyglue::def_property(cls, {"is_closed", {},
                               [](Call& call) -> nb::object {
                                   return nb::bool_(native_self<AsyncSession>(call).is_closed());
                               }});
    pyglue::def_property(cls, {"_active_transfers", {},
                               [](Call& call) -> nb::object {
                                   return nb::int_(native_self<AsyncSession>(call).active_transfers());
                               },
                               "Transfers started on this session and not yet finished or aborted."});
}

}  // namespace veldra::transport
