// LoopDriver and TransferGuard: libcurl's multi socket interface driven by one
// asyncio loop's callbacks, and the Python class that owns each driver.
#include "transport/loop_driver.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "pyglue/errors.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/native_class.hpp"
#include "transport/errors.hpp"

namespace veldra::transport {

namespace {

// Inside a catch block: the exception being handled, as the Python exception
// instance it translates to (not raised).
nb::object caught_error() noexcept {
    pyglue::raise_current_exception();
    nb::python_error error;
    return nb::borrow(error.value());
}

// Calls into the loop are made the one way, nanobind's `callable(args...)`;
// this runs one for a clean-up step whose failure changes nothing: its error
// is dropped, an error already pending is kept.
template <class... Args>
void call_quietly(nb::handle callable, Args&&... args) noexcept {
    pyglue::PendingErrorGuard keep;
    try {
        callable(std::forward<Args>(args)...);
    } catch (...) {
        PyErr_Clear();
    }
}

}  // namespace

nb::object weak_target(nb::handle ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    pyglue::check_status(PyWeakref_GetRef(ref.ptr(), &target));
    return nb::steal(target);
#else
    PyObject* target = PyWeakref_GetObject(ref.ptr());  // borrowed
    if (!target) throw nb::python_error();
    return target == Py_None ? nb::object() : nb::borrow(target);
#endif
}

// --- making and owning -------------------------------------------------------------

LoopDriver::LoopDriver(nb::handle loop, std::shared_ptr<const SessionConfig> config, long max_connections)
    : loop_(nb::borrow(loop)),
      config_(std::move(config)),
      max_connections_(max_connections),
      slots_(size_t(std::max(max_connections, 0L)), std::chrono::milliseconds(config_->timeout_ms)) {}

nb::object LoopDriver::create(nb::handle loop, std::shared_ptr<const SessionConfig> config, long max_connections) {
    nb::object self = nb::inst_alloc(nb::type<LoopDriver>());
    new (nb::inst_ptr<LoopDriver>(self)) LoopDriver(loop, std::move(config), max_connections);
    nb::inst_mark_ready(self);
    of(self).open(self);  // on failure the object goes, and its destructor frees what open() made
    return self;
}

LoopDriver& LoopDriver::of(nb::handle object) { return *nb::inst_ptr<LoopDriver>(object); }

// Creates the multi handle, the epoll set and the loop callbacks, and
// registers the set's descriptor with the loop (last: from then on the loop
// holds the driver).
void LoopDriver::open(nb::handle self) {
    remove_reader_ = loop_.attr("remove_reader");
    call_soon_ = loop_.attr("call_soon");
    call_later_ = loop_.attr("call_later");
    call_soon_threadsafe_ = loop_.attr("call_soon_threadsafe");
    create_future_ = loop_.attr("create_future");
    on_ready_ = self.attr("on_ready");
    on_timer_ = self.attr("on_timer");
    on_deferred_ = self.attr("on_deferred");

    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) pyglue::raise_os_error(errno, nb::none(), "cannot create an epoll set");
    multi_ = MultiHandle::make();
    multi_.set(CURLMOPT_SOCKETFUNCTION, &LoopDriver::on_socket);
    multi_.set(CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    if (max_connections_ > 0) multi_.set(CURLMOPT_MAX_TOTAL_CONNECTIONS, max_connections_);
    if (config_->keepalive && *config_->keepalive > 0) multi_.set(CURLMOPT_MAXCONNECTS, *config_->keepalive);
    loop_.attr("add_reader")(epoll_fd_, on_ready_);
    epoll_watched_ = true;
}

LoopDriver::~LoopDriver() {
    pyglue::PendingErrorGuard keep;
    if (owner_.inherited()) {
        abandon();
        return;
    }
    try {
        // Only a closed loop lets go of a driver with transfers pending.
        nb::object error;
        if (!live_.empty()) error = session_closed_error("The event loop of this request was closed.");
        release_native(error, false);
    } catch (...) {
        PyErr_Clear();
        release_native(nb::handle(), false);
    }
}

// --- what the session asks ------------------------------------------------------------

std::pair<uint64_t, nb::object> LoopDriver::start(RequestSpec&& spec) {
    auto transfer = std::make_unique<Transfer>(std::move(spec));
    transfer->setup(*config_);
    transfer->future = create_future_();
    transfer->serial = ++last_serial_;
    const uint64_t serial = transfer->serial;
    nb::object future = transfer->future;
    // Listed before libcurl sees it, so that libcurl never holds a handle
    // whose transfer the driver does not own.
    auto [it, added] = live_.emplace(serial, std::move(transfer));
    // HTTP/1.1: each running transfer holds a connection of its own.
    if (slots_.take_or_wait(serial, Clock::now())) {
        try {
            multi_.add(it->second->easy());
        } catch (...) {
            slots_.release();
            live_.erase(it);
            throw;
        }
    }
    try {
        arm_timer();
    } catch (...) {  // the loop refused the timer: without it the transfer would never move
        if (auto found = live_.find(serial); found != live_.end()) abort(found, nb::handle());
        throw;
    }
    return {serial, std::move(future)};
}

void LoopDriver::forget(uint64_t serial) {
    if (owner_.inherited()) return abandon();
    if (!live_.count(serial)) return;
    deferred_aborts_.push_back(serial);
    if (can_act_now()) run_deferred();
}

void LoopDriver::close(nb::object error) {
    if (owner_.inherited()) return abandon();
    if (!multi_) return;
    shutdown_pending_ = true;
    shutdown_error_ = std::move(error);
    if (can_act_now()) run_deferred();
}

void LoopDriver::let_go() {
    orphaned_ = true;
    if (owner_.inherited()) return abandon();
    if (multi_ && live_.empty() && can_act_now()) run_deferred();
}

bool LoopDriver::shut_down_if_loop_closed() {
    if (!multi_ || owner_.inherited()) return false;
    try {
        if (pyglue::check_status(PyObject_IsTrue(loop_.attr("is_closed")().ptr())) != 1) return false;
        shutdown(live_.empty() ? nb::object() : session_closed_error("The event loop of this request was closed."));
    } catch (nb::python_error&) {
        return false;  // a loop that cannot say is taken for an open one
    }
    return true;
}

int LoopDriver::traverse(visitproc visit, void* arg) const {
    for (const nb::object* held : {&loop_, &remove_reader_, &call_soon_, &call_later_, &call_soon_threadsafe_,
                                   &create_future_, &on_ready_, &on_timer_, &on_deferred_, &timer_, &shutdown_error_})
        Py_VISIT(held->ptr());
    for (const auto& [serial, transfer] : live_)
        if (int rc = transfer->traverse(visit, arg)) return rc;
    return 0;
}

// The driver is part of an unreachable cycle (its loop is closed, or itself
// unreachable): its awaiters are garbage too, so nothing is resolved.
void LoopDriver::clear() {
    if (in_curl_) return;  // cannot happen: a driver inside libcurl is held by the running callback
    if (owner_.inherited()) abandon();
    else release_native(nb::handle(), false);
    for (nb::object* held : {&loop_, &remove_reader_, &call_soon_, &call_later_, &call_soon_threadsafe_,
                             &create_future_, &on_ready_, &on_timer_, &on_deferred_, &timer_, &shutdown_error_})
        held->reset();
}

// --- when work may be done ------------------------------------------------------

// Otherwise what was asked is left in the deferred work: for after_curl()
// when the loop thread is inside libcurl, or for on_deferred() on the loop's
// thread when the loop runs in another one.
bool LoopDriver::can_act_now() {
    if (in_curl_) return false;
    if (!loop_runs_elsewhere()) return true;
    if (deferred_scheduled_) return false;
    try {
        call_soon_threadsafe_(on_deferred_);
    } catch (nb::python_error&) {  // the loop closed meanwhile: no other thread drives it any more
        return true;
    }
    deferred_scheduled_ = true;
    return false;
}

bool LoopDriver::loop_runs_elsewhere() const {
    if (!loop_.is_valid()) return false;
    pyglue::PendingErrorGuard keep;
    try {
        if (pyglue::stdlib_attr("asyncio", "_get_running_loop")().is(loop_)) return false;
        return pyglue::check_status(PyObject_IsTrue(loop_.attr("is_running")().ptr())) == 1;
    } catch (nb::python_error&) {
        return false;  // a loop that cannot say is taken for one that is not running
    }
}

// The deferred aborts, then a pending shutdown, or the shutdown of an
// orphaned driver whose last transfer ended; otherwise the slots freed go to
// the transfers waiting for them.
void LoopDriver::run_deferred() {
    if (!multi_) return;
    for (uint64_t serial : std::exchange(deferred_aborts_, {})) {
        auto it = live_.find(serial);
        if (it != live_.end()) abort(it, nb::handle());
    }
    if (const CURLMcode failure = std::exchange(curl_failure_, CURLM_OK); failure != CURLM_OK) {
        // libcurl's state cannot be trusted any more: every transfer fails and
        // the session makes a new driver for this loop's next request.
        shutdown_pending_ = true;
        shutdown_error_ = multi_error(failure);
    }
    if (shutdown_pending_ || (orphaned_ && live_.empty())) return shutdown(std::move(shutdown_error_));
    admit_waiting();
    arm_timer();
}

void LoopDriver::on_deferred() {
    deferred_scheduled_ = false;
    if (owner_.inherited()) return abandon();
    run_deferred();
}

// --- ending ------------------------------------------------------------------------

// Aborts every transfer, failing each pending future with `error` (when
// valid), stops watching every socket, frees the multi handle and takes the
// driver off the loop, which then lets go of it.
void LoopDriver::shutdown(nb::object error) {
    // Every entry point holds a reference to the driver's object for the
    // call: the loop's, dropped here, may be the last other one.
    shutdown_pending_ = false;
    release_native(error, true);
    on_ready_.reset();
    on_timer_.reset();
    on_deferred_.reset();
}

void LoopDriver::fail_everything(nb::object error) noexcept {
    try {
        shutdown(std::move(error));
    } catch (...) {
        PyErr_Clear();
        release_native(nb::handle(), false);
    }
}

void LoopDriver::release_native(nb::handle error, bool tell_loop) {
    // Taken off the driver first: a loop callback that runs while a future's
    // callbacks let another thread in finds the driver shut down already.
    MultiHandle multi = std::move(multi_);
    LiveMap ending = std::exchange(live_, {});
    for (auto& [serial, transfer] : ending) {
        // A refused removal changes nothing here: the handle is freed next.
        if (multi) (void)multi.remove(transfer->easy());
        if (error.is_valid()) resolve(transfer->future, false, error);
    }
    ending.clear();
    multi.reset();  // closes cached connections (libcurl's socket callback sees them go)
    watched_.clear();
    deferred_aborts_.clear();
    shutdown_error_.reset();
    if (tell_loop && timer_.is_valid()) call_quietly(timer_.attr("cancel"));
    timer_.reset();
    // A closed loop has forgotten its readers already (or refuses).
    if (tell_loop && epoll_watched_) call_quietly(remove_reader_, epoll_fd_);
    epoll_watched_ = false;
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    epoll_fd_ = -1;
}

// In a forked child: fails the futures the child sees, lets go of the Python
// objects, and leaves the easy handles, the multi handle, the epoll set and
// the sockets as they are (leaked): every one of them is the parent's too.
void LoopDriver::abandon() noexcept {
    pyglue::PendingErrorGuard keep;
    nb::object error;
    try {
        if (!live_.empty())
            error = session_closed_error("The request was started by the parent process before fork().");
    } catch (...) {
        PyErr_Clear();
    }
    for (auto& [serial, transfer] : live_) {
        if (error.is_valid()) resolve(transfer->future, false, error);
        transfer->drop_python_objects();
        (void)transfer.release();
    }
    live_.clear();
    slots_ = SlotQueue(0, {});
    multi_.abandon();
    epoll_fd_ = -1;
    epoll_watched_ = false;
    watched_.clear();
    deferred_aborts_.clear();
    shutdown_pending_ = false;
    shutdown_error_.reset();
    timer_.reset();  // a child's loop may run it: it finds nothing to do
}

// --- driving libcurl -------------------------------------------------------------------

// libcurl's socket callback: runs inside libcurl calls and touches only the
// epoll set. A socket that cannot be watched fails its transfer afterwards.
int LoopDriver::on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*) noexcept {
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
    int failure = 0;
    if (found != driver->watched_.end()) {
        if (found->second == what) return 0;
        int rc = epoll_ctl(driver->epoll_fd_, EPOLL_CTL_MOD, fd, &event);
        if (rc < 0 && errno == ENOENT) rc = epoll_ctl(driver->epoll_fd_, EPOLL_CTL_ADD, fd, &event);
        if (rc < 0) failure = errno;
        found->second = what;
    } else {
        int rc = epoll_ctl(driver->epoll_fd_, EPOLL_CTL_ADD, fd, &event);
        if (rc < 0 && errno == EEXIST) rc = epoll_ctl(driver->epoll_fd_, EPOLL_CTL_MOD, fd, &event);
        if (rc < 0) {
            failure = errno;
        } else {
            try {
                driver->watched_.emplace(fd, what);
            } catch (...) {  // std::bad_alloc: unwatched rather than untracked
                epoll_ctl(driver->epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
                failure = ENOMEM;
            }
        }
    }
    if (failure && easy) {
        if (Transfer* transfer = Transfer::of(easy)) {
            transfer->watch_error = failure;
            driver->watch_failed_ = true;
        }
    }
    return 0;  // never -1: that would fail every transfer of the multi
}

void LoopDriver::socket_action(curl_socket_t fd, int action) {
    int running = 0;
    const CURLMcode code = curl_multi_socket_action(multi_.get(), fd, action, &running);
    if (code != CURLM_OK && curl_failure_ == CURLM_OK) curl_failure_ = code;
}

// The epoll set is readable: hand every ready socket to libcurl.
void LoopDriver::on_ready() {
    if (owner_.inherited()) return abandon();
    if (!multi_ || in_curl_) return;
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
            socket_action(events[i].data.fd, action);
        }
    } while (ready == int(events.size()));
    in_curl_ = false;
    after_curl();
}

void LoopDriver::on_timer() {
    timer_ = nb::object();
    if (owner_.inherited()) return abandon();
    if (!multi_ || in_curl_) return;
    in_curl_ = true;
    socket_action(CURL_SOCKET_TIMEOUT, 0);
    in_curl_ = false;
    after_curl();
}

// Hands finished transfers their outcome, fails the ones whose socket could
// not be watched, then does what was asked while libcurl ran.
void LoopDriver::after_curl() {
    CURLMsg* message;
    int queued = 0;
    while (multi_ && (message = curl_multi_info_read(multi_.get(), &queued))) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;  // copied before remove_handle
        const CURLcode code = message->data.result;
        if (Transfer* transfer = Transfer::of(easy)) {
            finish(*transfer, code);
        } else if (curl_failure_ == CURLM_OK) {
            // libcurl no longer knows whose handle it is: nothing it reports can be trusted.
            curl_failure_ = CURLM_BAD_EASY_HANDLE;
        }
    }
    if (std::exchange(watch_failed_, false)) {
        std::vector<uint64_t> broken;
        for (const auto& [serial, transfer] : live_)
            if (transfer->watch_error) broken.push_back(serial);
        for (uint64_t serial : broken) {
            auto it = live_.find(serial);
            CurlFailure failure;
            failure.code = CURLE_COULDNT_CONNECT;
            failure.detail = std::string("cannot watch the connection's socket: ") + std::strerror(it->second->watch_error);
            abort(it, transfer_error(failure));
        }
    }
    run_deferred();
}

void LoopDriver::finish(Transfer& transfer, CURLcode code) {
    auto node = live_.extract(transfer.serial);
    if (node.empty()) return;
    leave_libcurl(transfer);
    Outcome outcome;
    try {
        outcome = transfer.outcome(code);
    } catch (...) {  // e.g. std::bad_alloc: the awaiting task gets it, the loop goes on
        outcome = {false, caught_error()};
    }
    resolve(transfer.future, outcome.ok, outcome.value);
}

// Ends a transfer, waiting or running, and fails its future with `error` when valid.
void LoopDriver::abort(LiveMap::iterator it, nb::handle error) {
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    live_.erase(it);
    if (!slots_.forget(transfer->serial)) leave_libcurl(*transfer);
    if (error.is_valid()) resolve(transfer->future, false, error);
}

// Takes a running transfer out of libcurl; its slot is free again.
void LoopDriver::leave_libcurl(Transfer& transfer) {
    const CURLMcode removed = multi_.remove(transfer.easy());
    if (removed != CURLM_OK && curl_failure_ == CURLM_OK) curl_failure_ = removed;
    slots_.release();
}

// Fails the waiting transfers whose time ran out, then hands libcurl as many
// of the others as there are free slots, in the order they came.
void LoopDriver::admit_waiting() {
    const Clock::time_point now = Clock::now();
    for (uint64_t serial : slots_.out_of_time(now)) {
        auto it = live_.find(serial);
        if (it != live_.end())
            abort(it, transport_error(ErrorKind::PoolTimeout,
                                      "Timed out waiting for a free connection slot (max_connections)"));
    }
    while (std::optional<SlotQueue::Admitted> admitted = slots_.admit(now)) {
        auto it = live_.find(admitted->serial);
        if (it == live_.end()) {  // cannot happen: a transfer leaves the queue when it leaves live_
            slots_.release();
            continue;
        }
        CURL* easy = it->second->easy();
        // The whole request keeps to the session's timeout: the wait counts.
        // (A positive value, which libcurl never refuses.)
        if (admitted->time_left.count() > 0)
            (void)curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(admitted->time_left.count()));
        try {
            multi_.add(easy);
        } catch (nb::python_error& refused) {
            std::unique_ptr<Transfer> transfer = std::move(it->second);
            live_.erase(it);
            slots_.release();
            resolve(transfer->future, false, refused.value());
        }
    }
}

// set_result/set_exception; a future that is already done (cancelled in
// this loop iteration) or whose loop is closed is left as it is.
void LoopDriver::resolve(nb::handle future, bool ok, nb::handle value) {
    pyglue::PendingErrorGuard keep;
    try {
        future.attr(ok ? "set_result" : "set_exception")(value);
    } catch (...) {
        PyErr_Clear();
    }
}

void LoopDriver::arm_timer() {
    if (!multi_) return;
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> due = slots_.next_deadline();
    long ms = -1;
    if (curl_multi_timeout(multi_.get(), &ms) == CURLM_OK && ms >= 0)
        due = std::min(due.value_or(Clock::time_point::max()), now + std::chrono::milliseconds(ms));
    if (!due) return;
    if (timer_.is_valid() && timer_due_ <= *due) return;  // an earlier wake-up re-arms
    if (timer_.is_valid()) std::exchange(timer_, nb::object()).attr("cancel")();
    const double seconds = std::chrono::duration<double>(*due - now).count();
    timer_ = seconds <= 0 ? call_soon_(on_timer_) : call_later_(seconds, on_timer_);
    timer_due_ = *due;
}

TransferGuard::~TransferGuard() {
    pyglue::PendingErrorGuard keep;
    try {
        if (nb::object driver = weak_target(driver_ref_); driver.is_valid()) LoopDriver::of(driver).forget(serial_);
    } catch (...) {
        PyErr_Clear();
    }
}

// --- the Python class ----------------------------------------------------------------------

namespace {

int driver_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<LoopDriver>(self)->traverse(visit, arg);
}

int driver_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<LoopDriver>(self)->clear();
    return 0;
}

PyType_Slot driver_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(&driver_traverse)},
                              {Py_tp_clear, reinterpret_cast<void*>(&driver_clear)},
                              {0, nullptr}};

// A loop callback: held for the call (a shutdown drops the loop's references).
// A failure fails the driver's transfers, so their requests end with it; what
// must not be swallowed (KeyboardInterrupt, SystemExit) goes on to the loop.
template <void (LoopDriver::*Step)()>
nb::object loop_callback(pyglue::Call& call) {
    nb::object keep = nb::borrow(call.self);
    LoopDriver& driver = pyglue::native_self<LoopDriver>(call);
    try {
        (driver.*Step)();
    } catch (nb::python_error& error) {
        if (!pyglue::is_ordinary_error(error)) throw;
        driver.fail_everything(nb::borrow(error.value()));
    } catch (...) {
        driver.fail_everything(caught_error());
    }
    return nb::none();
}

}  // namespace

void register_loop_driver(nb::module_& m) {
    nb::class_<LoopDriver> cls(m, "_LoopDriver", nb::type_slots(driver_slots), nb::is_weak_referenceable(),
                               "The libcurl multi handle of an AsyncSession on one event loop.");
    using pyglue::Kind;
    pyglue::def_method(cls, {"on_ready", {}, loop_callback<&LoopDriver::on_ready>, nullptr, Kind::Method});
    pyglue::def_method(cls, {"on_timer", {}, loop_callback<&LoopDriver::on_timer>, nullptr, Kind::Method});
    pyglue::def_method(cls, {"on_deferred", {}, loop_callback<&LoopDriver::on_deferred>, nullptr, Kind::Method});
}

}  // namespace veldra::transport
