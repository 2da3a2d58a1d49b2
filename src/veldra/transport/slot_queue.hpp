// The connection slots of an asynchronous session (its max_connections) and
// the transfers that wait for one, first come, first served.
//
// libcurl is handed no more transfers than there are slots. A transfer that
// libcurl has to hold back itself (past CURLMOPT_MAX_TOTAL_CONNECTIONS) is
// looked at again whenever a connection frees, and libcurl 8.14 and 8.15 do
// that for every held-back transfer at once (curl issue 18017): a backlog of
// n costs n² steps, and requests beyond the slots time out. Waiting here
// instead costs O(1) per transfer on every libcurl version, and makes the
// time spent waiting known:
// a request whose timeout runs out before it gets a slot is a pool timeout,
// and one that gets a slot is given only what is left of its timeout.
//
// No interpreter and no libcurl here: the driver says when transfers start
// and end, and hands libcurl what this queue admits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

namespace veldra::transport {

class SlotQueue {
  public:
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::milliseconds;

    // `slots` 0: no limit. `timeout` zero: a transfer may wait for ever.
    SlotQueue(size_t slots, Milliseconds timeout) : slots_(slots), timeout_(timeout) {}

    // A new transfer, known by `serial`. True when it takes a slot at once
    // (one is free and nobody waits before it); false when it waits at the end
    // of the queue.
    bool take_or_wait(uint64_t serial, Clock::time_point now);

    // A transfer that held a slot has left libcurl: its slot is free.
    void release();

    // Takes a waiting transfer out of the queue (it was cancelled, or the
    // session is closing). False when `serial` was not waiting.
    bool forget(uint64_t serial);

    bool is_waiting(uint64_t serial) const { return where_.contains(serial); }

    struct Admitted {
        uint64_t serial;
        Milliseconds time_left;  // of its timeout, at least 1 ms; zero when there is no timeout
    };
    // The first waiting transfer, when a slot is free for it; it takes the
    // slot. Transfers whose time has run out are not admitted (see out_of_time()).
    std::optional<Admitted> admit(Clock::time_point now);

    // The waiting transfers with a millisecond or less of their timeout left,
    // too little for libcurl to start them; they stay until forgotten.
    std::vector<uint64_t> out_of_time(Clock::time_point now) const;

    // When the first waiting transfer's time runs out, if one waits with a timeout.
    std::optional<Clock::time_point> next_deadline() const;

    size_t running() const { return running_; }
    size_t waiting() const { return queue_.size(); }

  private:
    struct Waiting {
        uint64_t serial;
        Clock::time_point deadline;
    };
    // Every transfer waits as long as the same timeout allows, so deadlines
    // rise from the front of the queue to its back.
    bool overdue(const Waiting& waiting, Clock::time_point now) const;

    size_t slots_;
    Milliseconds timeout_;
    size_t running_ = 0;
    std::list<Waiting> queue_;
    std::unordered_map<uint64_t, std::list<Waiting>::iterator> where_;
};

}  // namespace veldra::transport
