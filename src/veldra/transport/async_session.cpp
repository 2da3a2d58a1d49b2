#include "transport/async_session.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "pyglue/args.hpp"
#include "pyglue/coro.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/kept.hpp"
#include "pyglue/members.hpp"
#include "pyglue/native_class.hpp"
#include "pyglue/output.hpp"
#include "transport/errors.hpp"
#include "transport/owner_process.hpp"
#include "transport/request.hpp"
#include "transport/session.hpp"
#include "transport/slot_queue.hpp"
#include "transport/transfer.hpp"

namespace veldra::transport {

namespace {

using Clock = std::chrono::steady_clock;

// Calls `callable(args...)` through vectorcall; throws on error.
template <class... Args>
nb::object call(nb::handle callable, Args... args) {
    PyObject* argv[] = {nullptr, args.ptr()...};
    return pyglue::check(
        PyObject_Vectorcall(callable.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls `callable(arg)` (or `callable()`) for a clean-up step whose failure
// changes nothing: its error is dropped, an error already pending is kept.
void call_quietly(nb::handle callable, nb::handle arg = nb::handle()) noexcept {
    pyglue::PendingErrorGuard keep;
    PyObject* r = arg.is_valid() ? PyObject_CallOneArg(callable.ptr(), arg.ptr()) : PyObject_CallNoArgs(callable.ptr());
    if (r) Py_DECREF(r); else PyErr_Clear();
}

// The object a weak reference points to, or an invalid object once it is gone.
nb::object weak_target(nb::handle ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(ref.ptr(), &target) < 0) throw nb::python_error();
    return nb::steal(target);
#else
    PyObject* target = PyWeakref_GetObject(ref.ptr());  // borrowed
    if (!target) throw nb::python_error();
    return target == Py_None ? nb::object() : nb::borrow(target);
#endif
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
// Transfers beyond the session's connection slots wait in a SlotQueue of the
// driver's own and reach libcurl as slots free (see slot_queue.hpp).
//
// The timer is not taken from CURLMOPT_TIMERFUNCTION: after each batch of
// libcurl calls the driver asks curl_multi_timeout() (and the slot queue, when
// a transfer waits with a timeout) and keeps the earliest loop timer it has, so a burst of new transfers costs one call_soon, and a
// timer that fires early just re-arms itself. This sees every change the timer
// callback would report, because libcurl changes its timeouts only inside the
// calls the driver makes (add/remove handle, socket_action), and each of them is
// followed by arm_timer(); a later deadline or "no timeout" leaves an earlier
// loop timer, whose only effect is one socket_action(CURL_SOCKET_TIMEOUT) call
// that finds nothing due.
//
// Ownership. The driver lives in a Python object of its own (DriverObject), so
// that the garbage collector sees what holds it, as it sees a CPython
// transport: the loop's reader registration and timer hold the driver through
// their callbacks, the driver holds its transfers and their futures, and each
// future's callbacks hold the task awaiting it. A request in flight thus lives
// as long as its loop, whatever else still holds its session or its task (a
// temporary session, a fire-and-forget task). The session holds the driver
// too. When it lets go (it is dropped or re-initialised), the driver finishes
// its transfers and then shuts down; when it is closed, the driver fails every
// pending future at once and shuts down. Only a closed loop lets go of the
// driver with transfers pending; the collector then frees the whole cycle.
//
// Threads and callbacks. libcurl's state changes only on the loop's thread,
// and never inside a libcurl call: an abort or a shutdown asked for while the
// loop thread is inside libcurl (a file's read() during an upload, which may
// also release the GIL to another thread) is left for after_curl(), and one
// asked for from another thread while the loop runs is handed to the loop
// with call_soon_threadsafe. Either way the futures are settled on the loop's
// thread, so the loop wakes for them.
//
// After a fork the child must leave the parent's libcurl state alone: the
// epoll set and the connections are shared with the parent, and freeing the
// multi handle, or removing a transfer from it, would take the parent's
// sockets out of that set. A driver that finds itself in another process than
// the one that made it abandons its native state (see abandon()), whichever
// way the child reaches it.
class LoopDriver {
  public:
    // A new driver for `loop`, with its multi handle, its epoll set and its
    // loop registration, inside the Python object that owns it.
    static nb::object create(nb::handle loop, std::shared_ptr<const SessionConfig> config, long max_connections);
    // The driver inside an object made by create().
    static LoopDriver& of(nb::handle object);

    // Runs when the owning object is freed: nothing holds the driver any
    // more, so neither the loop nor libcurl is using it.
    ~LoopDriver();
    LoopDriver(const LoopDriver&) = delete;
    LoopDriver& operator=(const LoopDriver&) = delete;

    // Usable for new transfers on `loop`.
    bool runs_on(nb::handle loop) const { return loop.ptr() == loop_.ptr() && multi_ && !owner_.inherited(); }
    bool inherited() const { return owner_.inherited(); }
    bool has_loop_still_open() const {
        if (!loop_.is_valid()) return false;
        nb::object closed = loop_.attr("is_closed")();
        return !PyObject_IsTrue(closed.ptr());
    }
    size_t live() const { return live_.size(); }

    // Starts `spec` (on the loop's thread): the number the transfer is known
    // by, and the loop future that receives its Response or its error. Whoever
    // awaits the future calls forget() when it stops waiting early (see
    // TransferGuard).
    std::pair<uint64_t, nb::object> start(RequestSpec&& spec);

    // Aborts transfer `serial` if it is still running: its task was cancelled
    // or its awaiting coroutine went away. Any thread, any moment.
    void forget(uint64_t serial);

    // The session was closed: every pending future fails with `error`, and the
    // driver shuts down. Any thread, any moment.
    void close(nb::object error);

    // The session no longer holds the driver (dropped, re-initialised): the
    // transfers in flight finish, then the driver shuts down.
    void let_go();

    // The collector's view and its way of breaking a cycle.
    int traverse(visitproc visit, void* arg) const;
    void clear();

  private:
    using LiveMap = std::unordered_map<uint64_t, std::unique_ptr<Transfer>>;

    LoopDriver(PyObject* self, nb::handle loop, std::shared_ptr<const SessionConfig> config, long max_connections)
        : self_(self),
          loop_(nb::borrow(loop)),
          config_(std::move(config)),
          max_connections_(max_connections),
          slots_(size_t(std::max(max_connections, 0L)), std::chrono::milliseconds(config_->timeout_ms)) {}
    void open();

    template <class T>
    void set_multi(CURLMoption option, T value) {
        const CURLMcode code = curl_multi_setopt(multi_, option, value);
        if (code != CURLM_OK) raise_instance(multi_error(code));
    }

    // --- when work may be done ----------------------------------------------
    bool can_act_now();
    bool loop_runs_elsewhere() const;
    void run_deferred();

    // --- ending ---------------------------------------------------------------
    void shutdown(nb::object error);
    void release_native(nb::handle error, bool tell_loop);
    void abandon() noexcept;

    // --- driving libcurl --------------------------------------------------------
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*) noexcept;
    void on_ready();
    void on_timer();
    void on_deferred();
    void socket_action(curl_socket_t fd, int action);
    void after_curl();
    void finish(Transfer* transfer, CURLcode code);
    void abort(LiveMap::iterator it, nb::handle error);
    void leave_libcurl(Transfer& transfer);
    void admit_waiting();
    static void resolve(nb::handle future, bool ok, nb::handle value);
    void arm_timer();

    template <void (LoopDriver::*Step)()>
    static PyObject* loop_callback(PyObject* self, PyObject*);
    nb::object bound(PyMethodDef* method) const;

    PyObject* self_;  // the owning DriverObject (borrowed: it owns this)
    nb::object loop_;
    std::shared_ptr<const SessionConfig> config_;
    long max_connections_;
    SlotQueue slots_;
    CURLM* multi_ = nullptr;
    nb::object remove_reader_, call_soon_, call_later_, call_soon_threadsafe_, create_future_;
    nb::object on_ready_, on_timer_, on_deferred_;  // bound to self_: the loop's hold on the driver
    int epoll_fd_ = -1;
    bool epoll_watched_ = false;
    std::unordered_map<curl_socket_t, int> watched_;
    nb::object timer_;
    Clock::time_point timer_due_;
    LiveMap live_;
    uint64_t last_serial_ = 0;
    bool in_curl_ = false;        // the loop thread is inside a libcurl call
    bool watch_failed_ = false;   // a transfer's socket could not be watched (see Transfer::watch_error)
    CURLMcode curl_failure_ = CURLM_OK;  // of the last socket_action
    // Work left for the loop thread, outside libcurl.
    std::vector<uint64_t> deferred_aborts_;
    bool shutdown_pending_ = false;
    nb::object shutdown_error_;  // what the pending futures fail with; invalid: they are just dropped
    bool orphaned_ = false;      // let_go(): shut down once the last transfer ends
    bool deferred_scheduled_ = false;  // on_deferred is queued with call_soon_threadsafe
    OwnerProcess owner_;
};

// --- the Python object that owns a driver -------------------------------------

struct DriverObject {
    PyObject_HEAD
    PyObject* weakrefs;
    LoopDriver* driver;
};

DriverObject* as_driver_object(PyObject* self) { return reinterpret_cast<DriverObject*>(self); }

int driver_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    LoopDriver* driver = as_driver_object(self)->driver;
    return driver ? driver->traverse(visit, arg) : 0;
}

int driver_clear(PyObject* self) {
    if (LoopDriver* driver = as_driver_object(self)->driver) driver->clear();
    return 0;
}

void driver_dealloc(PyObject* self) {
    DriverObject* object = as_driver_object(self);
    PyObject_GC_UnTrack(self);
    if (object->weakrefs) PyObject_ClearWeakRefs(self);
    delete std::exchange(object->driver, nullptr);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject* driver_type() {
    static PyTypeObject* const type = [] {
        static PyMemberDef members[] = {
            {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(DriverObject, weakrefs), Py_READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        PyType_Slot slots[] = {
            {Py_tp_traverse, reinterpret_cast<void*>(driver_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(driver_clear)},
            {Py_tp_dealloc, reinterpret_cast<void*>(driver_dealloc)},
            {Py_tp_members, members},
            {Py_tp_doc, const_cast<char*>("The libcurl multi handle of an AsyncSession on one event loop.")},
            {0, nullptr},
        };
        PyType_Spec spec{"ops_know.veldra._LoopDriver", int(sizeof(DriverObject)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        return reinterpret_cast<PyTypeObject*>(pyglue::check(PyType_FromSpec(&spec)).release().ptr());
    }();  // kept for the process
    return type;
}

nb::object LoopDriver::create(nb::handle loop, std::shared_ptr<const SessionConfig> config, long max_connections) {
    auto* object = PyObject_GC_New(DriverObject, driver_type());
    if (!object) throw nb::python_error();
    object->weakrefs = nullptr;
    object->driver = nullptr;
    nb::object owner = nb::steal(reinterpret_cast<PyObject*>(object));  // freed by driver_dealloc on failure
    object->driver = new LoopDriver(owner.ptr(), loop, std::move(config), max_connections);
    PyObject_GC_Track(object);
    object->driver->open();
    return owner;
}

LoopDriver& LoopDriver::of(nb::handle object) { return *as_driver_object(object.ptr())->driver; }

template <void (LoopDriver::*Step)()>
PyObject* LoopDriver::loop_callback(PyObject* self, PyObject*) {
    try {
        // Held for the call: a shutdown drops the loop's references.
        nb::object keep = nb::borrow(self);
        (of(self).*Step)();
        Py_RETURN_NONE;
    } catch (...) {
        pyglue::raise_current_exception();  // reported by the loop's exception handler
        return nullptr;
    }
}

nb::object LoopDriver::bound(PyMethodDef* method) const { return pyglue::check(PyCFunction_NewEx(method, self_, nullptr)); }

// Creates the multi handle, the epoll set and the loop callbacks.
void LoopDriver::open() {
    static PyMethodDef on_ready_def{"on_ready", loop_callback<&LoopDriver::on_ready>, METH_NOARGS, nullptr};
    static PyMethodDef on_timer_def{"on_timer", loop_callback<&LoopDriver::on_timer>, METH_NOARGS, nullptr};
    static PyMethodDef on_deferred_def{"on_deferred", loop_callback<&LoopDriver::on_deferred>, METH_NOARGS, nullptr};
    remove_reader_ = loop_.attr("remove_reader");
    call_soon_ = loop_.attr("call_soon");
    call_later_ = loop_.attr("call_later");
    call_soon_threadsafe_ = loop_.attr("call_soon_threadsafe");
    create_future_ = loop_.attr("create_future");
    on_ready_ = bound(&on_ready_def);
    on_timer_ = bound(&on_timer_def);
    on_deferred_ = bound(&on_deferred_def);

    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    multi_ = curl_multi_init();
    if (!multi_) throw std::bad_alloc();
    set_multi(CURLMOPT_SOCKETFUNCTION, &LoopDriver::on_socket);
    set_multi(CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    if (max_connections_ > 0) set_multi(CURLMOPT_MAX_TOTAL_CONNECTIONS, max_connections_);
    if (config_->keepalive && *config_->keepalive > 0) set_multi(CURLMOPT_MAXCONNECTS, *config_->keepalive);
    call(loop_.attr("add_reader"), nb::int_(epoll_fd_), on_ready_);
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
        release_native(nb::handle(), false);
    }
}

std::pair<uint64_t, nb::object> LoopDriver::start(RequestSpec&& spec) {
    auto transfer = std::make_unique<Transfer>(std::move(spec));
    transfer->setup(*config_);
    transfer->future = call(create_future_);
    transfer->serial = ++last_serial_;
    nb::object future = transfer->future;
    // Listed before libcurl sees it, so that libcurl never holds a handle
    // whose transfer the driver does not own.
    auto [it, added] = live_.emplace(transfer->serial, std::move(transfer));
    // HTTP/1.1: each running transfer holds a connection of its own.
    if (slots_.take_or_wait(it->first, Clock::now())) {
        const CURLMcode rc = curl_multi_add_handle(multi_, it->second->easy());
        if (rc != CURLM_OK) {
            slots_.release();
            live_.erase(it);
            raise_instance(multi_error(rc));
        }
    }
    arm_timer();
    return {it->first, std::move(future)};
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

// True when this thread may change libcurl's state and settle futures now.
// Otherwise what was asked is left in the deferred work: for after_curl()
// when the loop thread is inside libcurl, or for on_deferred() on the loop's
// thread when the loop runs in another one.
bool LoopDriver::can_act_now() {
    if (in_curl_) return false;
    if (!loop_runs_elsewhere()) return true;
    if (deferred_scheduled_) return false;
    PyObject* r = PyObject_CallOneArg(call_soon_threadsafe_.ptr(), on_deferred_.ptr());
    if (!r) {  // the loop closed meanwhile: no other thread drives it any more
        PyErr_Clear();
        return true;
    }
    Py_DECREF(r);
    deferred_scheduled_ = true;
    return false;
}

bool LoopDriver::loop_runs_elsewhere() const {
    if (!loop_.is_valid()) return false;
    pyglue::PendingErrorGuard keep;
    static PyObject* const running_loop = pyglue::stdlib_attr("asyncio", "_get_running_loop").release().ptr();
    PyObject* here = PyObject_CallNoArgs(running_loop);
    if (!here) PyErr_Clear();
    const bool ours = here == loop_.ptr();
    Py_XDECREF(here);
    if (ours) return false;
    PyObject* running = PyObject_CallMethod(loop_.ptr(), "is_running", nullptr);
    if (!running) {
        PyErr_Clear();
        return false;
    }
    const bool elsewhere = PyObject_IsTrue(running) == 1;
    Py_DECREF(running);
    return elsewhere;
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

void LoopDriver::release_native(nb::handle error, bool tell_loop) {
    // Taken off the driver first: a loop callback that runs while a future's
    // callbacks let another thread in finds the driver shut down already.
    CURLM* const multi = std::exchange(multi_, nullptr);
    LiveMap ending = std::exchange(live_, {});
    for (auto& [serial, transfer] : ending) {
        if (multi) curl_multi_remove_handle(multi, transfer->easy());
        if (error.is_valid()) resolve(transfer->future, false, error);
    }
    ending.clear();
    if (multi) curl_multi_cleanup(multi);  // closes cached connections (REMOVE callbacks run)
    watched_.clear();
    deferred_aborts_.clear();
    shutdown_error_.reset();
    if (tell_loop && timer_.is_valid()) call_quietly(timer_.attr("cancel"));
    timer_.reset();
    // A closed loop has forgotten its readers already (or refuses).
    if (tell_loop && epoll_watched_) call_quietly(remove_reader_, nb::int_(epoll_fd_));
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
    multi_ = nullptr;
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
    const CURLMcode code = curl_multi_socket_action(multi_, fd, action, &running);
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
    while (multi_ && (message = curl_multi_info_read(multi_, &queued))) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;  // copied before remove_handle
        const CURLcode code = message->data.result;
        finish(Transfer::of(easy), code);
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
    if (const CURLMcode failure = std::exchange(curl_failure_, CURLM_OK); failure != CURLM_OK) {
        // libcurl's state cannot be trusted any more: every transfer fails and
        // the session makes a new driver for its next request.
        shutdown_pending_ = true;
        shutdown_error_ = multi_error(failure);
    }
    run_deferred();
}

void LoopDriver::finish(Transfer* transfer, CURLcode code) {
    auto node = live_.extract(transfer->serial);
    if (node.empty()) return;
    leave_libcurl(*transfer);
    Outcome outcome;
    try {
        outcome = transfer->outcome(code);
    } catch (...) {  // e.g. std::bad_alloc: the awaiting task gets it, the loop goes on
        pyglue::raise_current_exception();
        outcome = {false, nb::borrow(nb::python_error().value())};
    }
    resolve(transfer->future, outcome.ok, outcome.value);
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
    curl_multi_remove_handle(multi_, transfer.easy());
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
        const CURLMcode added = curl_multi_add_handle(multi_, easy);
        if (added != CURLM_OK) {
            std::unique_ptr<Transfer> transfer = std::move(it->second);
            live_.erase(it);
            slots_.release();
            resolve(transfer->future, false, multi_error(added));
        }
    }
}

// set_result/set_exception; a future that is already done (cancelled in
// this loop iteration) or whose loop is closed is left as it is.
void LoopDriver::resolve(nb::handle future, bool ok, nb::handle value) {
    static PyObject* const set_result = pyglue::kept_str("set_result");
    static PyObject* const set_exception = pyglue::kept_str("set_exception");
    PyObject* r = PyObject_CallMethodOneArg(future.ptr(), ok ? set_result : set_exception, value.ptr());
    if (r) Py_DECREF(r); else PyErr_Clear();
}

void LoopDriver::arm_timer() {
    if (!multi_) return;
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> due = slots_.next_deadline();
    long ms = -1;
    if (curl_multi_timeout(multi_, &ms) == CURLM_OK && ms >= 0)
        due = std::min(due.value_or(Clock::time_point::max()), now + std::chrono::milliseconds(ms));
    if (!due) return;
    if (timer_.is_valid() && timer_due_ <= *due) return;  // an earlier wake-up re-arms
    if (timer_.is_valid()) {
        static PyObject* const cancel = pyglue::kept_str("cancel");
        pyglue::check(PyObject_CallMethodNoArgs(timer_.ptr(), cancel));
    }
    const double seconds = std::chrono::duration<double>(*due - now).count();
    timer_ = seconds <= 0 ? call(call_soon_, on_timer_) : call(call_later_, nb::float_(seconds), on_timer_);
    timer_due_ = *due;
}

// Aborts the transfer behind a loop future when the coroutine awaiting it
// ends before the transfer does (its task was cancelled, or it was closed or
// dropped half-way, in any thread). A no-op once the transfer has finished.
// It holds the driver weakly: the coroutine's frame is invisible to the
// collector, and a strong reference there would keep a dead cycle alive.
class TransferGuard {
  public:
    TransferGuard(nb::object driver_ref, uint64_t serial) : driver_ref_(std::move(driver_ref)), serial_(serial) {}
    ~TransferGuard() {
        pyglue::PendingErrorGuard keep;
        try {
            if (nb::object driver = weak_target(driver_ref_); driver.is_valid()) LoopDriver::of(driver).forget(serial_);
        } catch (...) {
            PyErr_Clear();
        }
    }
    TransferGuard(const TransferGuard&) = delete;
    TransferGuard& operator=(const TransferGuard&) = delete;

  private:
    nb::object driver_ref_;  // a weak reference to the DriverObject
    uint64_t serial_;
};

class AsyncSession {
  public:
    AsyncSession(SessionConfig config, long max_connections)
        : config_(std::make_shared<const SessionConfig>(std::move(config))), max_connections_(max_connections) {}
    AsyncSession(AsyncSession&& other) noexcept = default;
    ~AsyncSession() { let_go_of_driver(); }

    bool is_closed() const { return closed_; }
    size_t active_transfers() const { return driver_.is_valid() ? LoopDriver::of(driver_).live() : 0; }
    const SessionConfig& config() const { return *config_; }

    // __init__ again would leave the requests in flight without their session.
    void ensure_reinitialisable() const {
        if (active_transfers() > 0)
            throw std::runtime_error("AsyncSession.__init__ cannot run while the session has requests in flight");
    }

    struct Started {
        nb::object driver_ref;  // weak
        uint64_t serial;
        nb::object future;
    };

    // Starts a transfer on the running loop's driver (made on first use).
    Started start(RequestSpec&& spec) {
        if (closed_) raise_instance(session_closed_error("Cannot send a request, as the session has been closed."));
        nb::object loop = pyglue::stdlib_attr("asyncio", "get_running_loop")();
        if (driver_.is_valid() && !LoopDriver::of(driver_).runs_on(loop)) {
            LoopDriver& old = LoopDriver::of(driver_);
            if (!old.inherited() && old.live() > 0 && old.has_loop_still_open())
                throw std::runtime_error("AsyncSession is in use by another event loop that is still running");
            // A closed loop's requests fail; a forked child leaves the parent's alone.
            nb::object previous = std::move(driver_);
            old.close(session_closed_error("The event loop of this request was closed."));
        }
        if (!driver_.is_valid()) driver_ = LoopDriver::create(loop, config_, max_connections_);
        auto [serial, future] = LoopDriver::of(driver_).start(std::move(spec));
        return {pyglue::check(PyWeakref_NewRef(driver_.ptr(), nullptr)), serial, std::move(future)};
    }

    void close() {
        closed_ = true;
        if (!driver_.is_valid()) return;
        nb::object driver = std::move(driver_);
        LoopDriver::of(driver).close(session_closed_error("The session was closed while the request was in flight."));
    }

    // The collector's view. A session in an unreachable cycle lets go of its
    // driver as a dropped one does: a driver its loop still holds goes on.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(driver_.ptr());
        return 0;
    }
    void clear() { let_go_of_driver(); }

  private:
    void let_go_of_driver() {
        if (!driver_.is_valid()) return;
        nb::object driver = std::move(driver_);
        pyglue::PendingErrorGuard keep;
        try {
            LoopDriver::of(driver).let_go();
        } catch (...) {
            PyErr_Clear();  // a destructor: the driver shuts down when it is freed
        }
    }

    std::shared_ptr<const SessionConfig> config_;
    long max_connections_;
    nb::object driver_;  // a DriverObject
    bool closed_ = false;
};

// The frame keeps neither the session nor the driver strongly (the collector
// cannot see the frame's locals): the driver holds the future until the
// transfer ends, the loop holds the driver meanwhile, and the coroutine's
// awaited iterator holds the future visibly. So a session that nothing else
// holds still answers, and a request on a closed loop can be collected.
pyglue::Coroutine send_request(nb::object self, RequestSpec spec) {
    AsyncSession::Started started = nb::cast<AsyncSession&>(self).start(std::move(spec));
    self.reset();
    TransferGuard guard(std::move(started.driver_ref), started.serial);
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

AsyncSession construct(Call& call) {
    nb::handle max_connections = call[4];
    long limit = 0;
    if (!max_connections.is_none()) {
        pyglue::require_int(max_connections, "max_connections");
        limit = PyLong_AsLong(max_connections.ptr());  // OverflowError past a long
        if (limit == -1 && PyErr_Occurred()) throw nb::python_error();
        if (limit <= 0) throw nb::value_error("max_connections must be positive or None");
    }
    return AsyncSession(make_session_config(call[0], call[1], call[2], call[3], call[5]), limit);
}

nb::object send(Call& call, nb::handle method, nb::handle path, nb::handle params, nb::handle json, nb::handle files,
                nb::handle data) {
    AsyncSession& session = native_self<AsyncSession>(call);
    RequestSpec spec = build_request(session.config(), method, path, params, json, files, data, FileReading::Stream);
    // Named after the method called (AsyncSession.get, ...), as its warnings and repr show.
    return pyglue::to_python(send_request(nb::borrow(call.self), std::move(spec)),
                             call.function.attr("__qualname__"));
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
