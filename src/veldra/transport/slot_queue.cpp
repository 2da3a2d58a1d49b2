/*
 * Counts running transfers and keeps the others in a first-in, first-out list, with a map from
 * serial to list position so that one can leave from the middle. After release() lowers the count,
 * admit() moves the front transfer from waiting to running. An overdue front transfer blocks
 * admit() until the caller passes its serial, listed by out_of_time(), to forget().
 */
#include "transport/slot_queue.hpp"

namespace veldra::transport {

namespace {

// A transfer is handed to libcurl with more than this left of its timeout:
// libcurl counts whole milliseconds, and takes 0 for "no limit".
constexpr SlotQueue::Milliseconds kLeastTimeLeft{1};

}  // namespace

bool SlotQueue::take_or_wait(uint64_t serial, Clock::time_point now) {
    if (queue_.empty() && (slots_ == 0 || running_ < slots_)) {
        ++running_;
        return true;
    }
    // Without a timeout the deadline is a mere filler: overdue(), admit() and next_deadline() test
    // timeout_ before they use it.
    const Clock::time_point deadline = timeout_.count() > 0 ? now + timeout_ : Clock::time_point::max();
    queue_.push_back(Waiting{serial, deadline});
    where_.emplace(serial, std::prev(queue_.end()));
    return false;
}

void SlotQueue::release() {
    if (running_ > 0) --running_;
}

bool SlotQueue::forget(uint64_t serial) {
    auto found = where_.find(serial);
    if (found == where_.end()) return false;
    queue_.erase(found->second);
    where_.erase(found);
    return true;
}

bool SlotQueue::overdue(const Waiting& waiting, Clock::time_point now) const {
    return timeout_.count() > 0 && waiting.deadline - now <= kLeastTimeLeft;
}

std::optional<SlotQueue::Admitted> SlotQueue::admit(Clock::time_point now) {
    if (queue_.empty() || (slots_ != 0 && running_ >= slots_)) return std::nullopt;
    // A copy, because pop_front() destroys the list node.
    const Waiting first = queue_.front();
    if (overdue(first, now)) return std::nullopt;
    queue_.pop_front();
    where_.erase(first.serial);
    ++running_;
    // Rounded down, so 2.7 ms left becomes 2; overdue() has already turned away 1 ms or less, so
    // the result cannot reach 0.
    const Milliseconds left = timeout_.count() > 0
                                  ? std::chrono::floor<Milliseconds>(first.deadline - now)
                                  : Milliseconds::zero();
    return Admitted{first.serial, left};
}

std::vector<uint64_t> SlotQueue::out_of_time(Clock::time_point now) const {
    std::vector<uint64_t> overdue_ones;
    for (const Waiting& waiting : queue_) {
        if (!overdue(waiting, now)) break;  // the later ones have later deadlines
        overdue_ones.push_back(waiting.serial);
    }
    return overdue_ones;
}

std::optional<SlotQueue::Clock::time_point> SlotQueue::next_deadline() const {
    if (queue_.empty() || timeout_.count() <= 0) return std::nullopt;
    return queue_.front().deadline - kLeastTimeLeft;  // from then on it can no longer start
}

}  // namespace veldra::transport
