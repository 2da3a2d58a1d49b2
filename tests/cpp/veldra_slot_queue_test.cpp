// The asynchronous session's own queue for its connection slots.
#include <gtest/gtest.h>

#include "transport/slot_queue.hpp"

using veldra::transport::SlotQueue;
using std::chrono::milliseconds;

namespace {

// Times are passed in as offsets from this fixed point, so no test sleeps and deadlines can be
// compared exactly.
const SlotQueue::Clock::time_point t0{};

}  // namespace

TEST(SlotQueue, FirstComeFirstServedAsSlotsFree) {
    SlotQueue queue(2, milliseconds(1000));
    EXPECT_TRUE(queue.take_or_wait(1, t0));
    EXPECT_TRUE(queue.take_or_wait(2, t0));
    // False means the transfer was queued: both slots are taken, so 3 and then 4 wait.
    EXPECT_FALSE(queue.take_or_wait(3, t0));
    EXPECT_FALSE(queue.take_or_wait(4, t0 + milliseconds(10)));
    EXPECT_FALSE(queue.admit(t0).has_value());  // no slot free

    queue.release();
    // A newcomer does not overtake those waiting, even with a slot free.
    EXPECT_FALSE(queue.take_or_wait(5, t0 + milliseconds(20)));
    const auto first = queue.admit(t0 + milliseconds(100));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->serial, 3u);
    // Transfer 3 has waited since t0, so at 100 ms it has 1000 - 100 = 900 ms left.
    EXPECT_EQ(first->time_left, milliseconds(900));  // the wait counts against the timeout
    EXPECT_FALSE(queue.admit(t0 + milliseconds(100)).has_value());
    EXPECT_EQ(queue.running(), 2u);
    // Transfers 4 and 5 wait: being turned away at 20 ms also put 5 in the queue.
    EXPECT_EQ(queue.waiting(), 2u);
}

TEST(SlotQueue, ForgottenTransfersLeaveTheQueueAndHoldNoSlot) {
    // A timeout of zero means waiting without limit, so the thousand hours below expire nothing.
    SlotQueue queue(1, milliseconds(0));
    EXPECT_TRUE(queue.take_or_wait(1, t0));
    EXPECT_FALSE(queue.take_or_wait(2, t0));
    EXPECT_FALSE(queue.take_or_wait(3, t0));
    EXPECT_TRUE(queue.is_waiting(2));
    EXPECT_TRUE(queue.forget(2));
    EXPECT_FALSE(queue.forget(2));
    EXPECT_FALSE(queue.forget(1));  // running, not waiting
    queue.release();
    const auto next = queue.admit(t0 + std::chrono::hours(1000));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->serial, 3u);
    EXPECT_EQ(next->time_left, milliseconds(0));  // no timeout: none to pass on
    EXPECT_FALSE(queue.next_deadline().has_value());
    EXPECT_TRUE(queue.out_of_time(t0 + std::chrono::hours(1000)).empty());
}

TEST(SlotQueue, TransfersOutOfTimeAreNotAdmitted) {
    SlotQueue queue(1, milliseconds(500));
    EXPECT_TRUE(queue.take_or_wait(1, t0));
    EXPECT_FALSE(queue.take_or_wait(2, t0));
    EXPECT_FALSE(queue.take_or_wait(3, t0 + milliseconds(300)));
    ASSERT_TRUE(queue.next_deadline().has_value());
    // The earliest deadline is that of transfer 2, one millisecond before its 500 ms are up.
    EXPECT_EQ(*queue.next_deadline(), t0 + milliseconds(499));

    EXPECT_TRUE(queue.out_of_time(t0 + milliseconds(498)).empty());
    // A millisecond left is too little to hand to libcurl (0 would mean no limit).
    const std::vector<uint64_t> late = queue.out_of_time(t0 + milliseconds(499));
    EXPECT_EQ(late, std::vector<uint64_t>{2});
    queue.release();
    // A slot is free, but 2 heads the queue with its time used up. Nothing is admitted, not even 3
    // behind it, until 2 is forgotten.
    EXPECT_FALSE(queue.admit(t0 + milliseconds(499)).has_value());
    EXPECT_TRUE(queue.forget(2));
    const auto next = queue.admit(t0 + milliseconds(499));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->serial, 3u);
    // Transfer 3 joined at 300 ms and may wait until 800 ms, which leaves 301 ms at 499 ms.
    EXPECT_EQ(next->time_left, milliseconds(301));
}

TEST(SlotQueue, NoLimitNeverWaits) {
    // Zero slots means no limit on their number: transfers start at once, so there is no deadline
    // despite the 100 ms timeout.
    SlotQueue queue(0, milliseconds(100));
    for (uint64_t serial = 1; serial <= 10'000; ++serial) EXPECT_TRUE(queue.take_or_wait(serial, t0));
    EXPECT_EQ(queue.waiting(), 0u);
    EXPECT_FALSE(queue.next_deadline().has_value());
}
