// LoopDriver: the libcurl multi handle of an AsyncSession on one asyncio
// event loop, every transfer running on it, and the loop callbacks that drive
// libcurl; TransferGuard, which aborts a transfer whose awaiter went away.
//
// A session has one driver per loop that sends on it: each loop's futures,
// timers and sockets stay with that loop, so any number of loops (one per
// thread) share a session at once. libcurl's state changes only on the loop's
// thread, never inside a libcurl call: what another thread asks for (an
// abort, a shutdown) is handed to the loop with call_soon_threadsafe, and what
// is asked from inside libcurl (a file's read() during an upload, which may
// let another thread in) waits for after_curl(). Futures are settled on the
// loop's thread, so the loop wakes for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <nanobind/nanobind.h>

#include "transport/multi_handle.hpp"
#include "transport/owner_process.hpp"
#include "transport/request.hpp"
#include "transport/slot_queue.hpp"
#include "transport/transfer.hpp"

namespace veldra::transport {

namespace nb = nanobind;

// Ownership. The driver is the C++ side of a Python object (_LoopDriver), so
// that the garbage collector sees what holds it, as it sees a CPython
// transport: the loop's reader registration and timer hold it through their
// callbacks, the driver holds its transfers and their futures, and each
// future's callbacks hold the task awaiting it. A request in flight thus lives
// as long as its loop, whatever else still holds its session or its task (a
// temporary session, a fire-and-forget task). The session holds its drivers
// weakly, so a loop that closes lets go of its driver with it; only a closed
// loop lets go of a driver with transfers pending, and the collector then
// frees the whole cycle.
class LoopDriver {
  public:
    // A new driver for `loop` (the running one), with its multi handle, its
    // epoll set and its loop registration, inside the object that owns it.
    static nb::object create(nb::handle loop, std::shared_ptr<const SessionConfig> config, long max_connections);
    // The driver inside an object made by create().
    static LoopDriver& of(nb::handle object);

    LoopDriver(nb::handle loop, std::shared_ptr<const SessionConfig> config, long max_connections);
    // Runs when the owning object is freed: nothing holds the driver any
    // more, so neither the loop nor libcurl is using it. Pending futures fail
    // as their loop closed.
    ~LoopDriver();
    LoopDriver(const LoopDriver&) = delete;
    LoopDriver& operator=(const LoopDriver&) = delete;

    // Usable for new transfers on `loop`.
    bool runs_on(nb::handle loop) const { return loop.ptr() == loop_.ptr() && multi_ && !owner_.inherited(); }
    // Made by the parent before a fork: close() only lets go of it.
    bool inherited() const { return owner_.inherited(); }
    size_t live() const { return live_.size(); }

    // Starts `spec` (on the loop's thread): the number the transfer is known
    // by, and the loop future that receives its Response or its error. Whoever
    // awaits the future calls forget() when it stops waiting early (see
    // TransferGuard). A loop call that raises fails this request only.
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

    // When the driver's loop has been closed (asyncio.run returned), its
    // transfers fail and its libcurl state goes now, rather than when the
    // collector frees the loop with the driver. False when the loop is open.
    bool shut_down_if_loop_closed();
    bool is_shut_down() const { return !multi_; }

    // The collector's view and its way of breaking a cycle.
    int traverse(visitproc visit, void* arg) const;
    void clear();

    // The loop callbacks, bound as methods of the owning object: the epoll
    // set is readable, the timer is due, work was handed over from another
    // thread. A failure of the loop inside one of them fails every transfer.
    void on_ready();
    void on_timer();
    void on_deferred();
    // A loop callback failed (the loop refused a call): what the driver set up
    // on the loop can no longer be trusted, so every transfer fails with `error`.
    void fail_everything(nb::object error) noexcept;

  private:
    using Clock = std::chrono::steady_clock;
    using LiveMap = std::unordered_map<uint64_t, std::unique_ptr<Transfer>>;

    void open(nb::handle self);

    // --- when work may be done ----------------------------------------------
    // True when this thread may change libcurl's state and settle futures now;
    // otherwise what was asked waits in the deferred work below.
    bool can_act_now();
    bool loop_runs_elsewhere() const;
    void run_deferred();

    // --- ending ---------------------------------------------------------------
    void shutdown(nb::object error);
    void release_native(nb::handle error, bool tell_loop);
    void abandon() noexcept;

    // --- driving libcurl --------------------------------------------------------
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*) noexcept;
    void socket_action(curl_socket_t fd, int action);
    void after_curl();
    void finish(Transfer& transfer, CURLcode code);
    void abort(LiveMap::iterator it, nb::handle error);
    void leave_libcurl(Transfer& transfer);
    void admit_waiting();
    static void resolve(nb::handle future, bool ok, nb::handle value);

    // The timer is not taken from CURLMOPT_TIMERFUNCTION: after each batch of
    // libcurl calls the driver asks curl_multi_timeout() (and the slot queue,
    // when a transfer waits with a timeout) and keeps the earliest loop timer
    // it has, so a burst of new transfers costs one call_soon, and a timer that
    // fires early just re-arms itself. This sees every change the timer
    // callback would report: libcurl changes its timeouts only inside the calls
    // the driver makes (add/remove handle, socket_action), and each of them is
    // followed by arm_timer(). A later deadline or "no timeout" leaves an
    // earlier loop timer, whose only effect is one socket_action that finds
    // nothing due.
    void arm_timer();
    nb::object timer_;
    Clock::time_point timer_due_;

    nb::object loop_;
    std::shared_ptr<const SessionConfig> config_;
    long max_connections_;
    MultiHandle multi_;
    // The loop's methods, and the callbacks bound to the owning object (the
    // loop's hold on the driver).
    nb::object remove_reader_, call_soon_, call_later_, call_soon_threadsafe_, create_future_;
    nb::object on_ready_, on_timer_, on_deferred_;

    // libcurl's sockets go into a private epoll set, and the loop watches only
    // that set's descriptor (one add_reader for the driver's whole life): a
    // socket change costs an epoll_ctl instead of a call into the loop, and one
    // loop callback serves every socket that is ready. libcurl reports a
    // socket's removal before it closes it, so the set never holds a closed
    // descriptor.
    int epoll_fd_ = -1;
    bool epoll_watched_ = false;
    std::unordered_map<curl_socket_t, int> watched_;
    bool watch_failed_ = false;  // a transfer's socket could not be watched (see Transfer::watch_error)

    LiveMap live_;
    uint64_t last_serial_ = 0;
    // Transfers beyond the session's connection slots wait here and reach
    // libcurl as slots free (see slot_queue.hpp).
    SlotQueue slots_;

    bool in_curl_ = false;               // the loop thread is inside a libcurl call
    CURLMcode curl_failure_ = CURLM_OK;  // of the last socket_action, or a refused remove
    // Work left for the loop thread, outside libcurl.
    std::vector<uint64_t> deferred_aborts_;
    bool shutdown_pending_ = false;
    nb::object shutdown_error_;        // what the pending futures fail with; invalid: they are just dropped
    bool orphaned_ = false;            // let_go(): shut down once the last transfer ends
    bool deferred_scheduled_ = false;  // on_deferred is queued with call_soon_threadsafe

    // After a fork the child must leave the parent's libcurl state alone: the
    // epoll set and the connections are shared with the parent, and freeing
    // the multi handle, or removing a transfer from it, would take the
    // parent's sockets out of that set. A driver that finds itself in another
    // process than the one that made it abandons its native state (see
    // abandon()), whichever way the child reaches it.
    OwnerProcess owner_;
};

// Aborts the transfer behind a loop future when the coroutine awaiting it
// ends before the transfer does (its task was cancelled, or it was closed or
// dropped half-way, in any thread). A no-op once the transfer has finished.
// It holds the driver weakly: the coroutine's frame is invisible to the
// collector, and a strong reference there would keep a dead cycle alive.
class TransferGuard {
  public:
    TransferGuard(nb::object driver_ref, uint64_t serial) : driver_ref_(std::move(driver_ref)), serial_(serial) {}
    ~TransferGuard();
    TransferGuard(const TransferGuard&) = delete;
    TransferGuard& operator=(const TransferGuard&) = delete;

  private:
    nb::object driver_ref_;  // a weak reference to the driver's object
    uint64_t serial_;
};

// The object a weak reference points to, or an invalid object once it is gone.
nb::object weak_target(nb::handle ref);

// Adds the driver's (private) class to `m`.
void register_loop_driver(nb::module_& m);

}  // namespace veldra::transport
