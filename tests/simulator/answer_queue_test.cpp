// Answers released at their times, whole, dripping or paced, with times made up: no link and
// no waiting.

#include "simulator/AnswerQueue.h"

#include <gtest/gtest.h>

using simulator::AnswerQueue;
using simulator::Clock;
using simulator::Time;
using std::chrono::milliseconds;

namespace {

using Bytes = std::vector<std::uint8_t>;

const Time t0 = Time{} + std::chrono::hours(1);

// Lets go what is due at `now` and writes all of it then.
Bytes writeAt(AnswerQueue& queue, Time now) {
    queue.release(now);
    const auto pending = queue.pending();
    Bytes written(pending.begin(), pending.end());
    queue.wrote(pending.size(), now);
    return written;
}

} // namespace

TEST(AnswerQueue, ReleasesEachAnswerWholeAtItsTimeAndInOrder) {
    AnswerQueue queue;
    ASSERT_TRUE(queue.add(Bytes{1, 2, 3}, t0 + milliseconds(100), {}, {}));
    // Due earlier, the second still waits for the first.
    ASSERT_TRUE(queue.add(Bytes{4, 5}, t0 + milliseconds(50), {}, {}));
    EXPECT_EQ(queue.tail(), t0 + milliseconds(100));
    EXPECT_EQ(writeAt(queue, t0 + milliseconds(99)), Bytes{});
    EXPECT_EQ(queue.wake(), t0 + milliseconds(100));
    EXPECT_FALSE(queue.empty());

    queue.release(t0 + milliseconds(100));
    ASSERT_EQ(Bytes(queue.pending().begin(), queue.pending().end()), (Bytes{1, 2, 3, 4, 5}));
    queue.wrote(2, t0 + milliseconds(100)); // the link took only part of it
    EXPECT_EQ(Bytes(queue.pending().begin(), queue.pending().end()), (Bytes{3, 4, 5}));
    queue.wrote(3, t0 + milliseconds(101));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.wake(), Time::max());
    EXPECT_EQ(queue.tail(), Time{}); // what comes next waits for nothing
}

TEST(AnswerQueue, ADripLeavesEachByteAStepAfterTheOneBeforeWasDue) {
    AnswerQueue queue;
    ASSERT_TRUE(queue.add(Bytes{1, 2, 3}, t0, milliseconds(10), {}));
    queue.release(t0);
    EXPECT_EQ(queue.pending().size(), 1u);
    // Not yet written, it holds back the next however late it is.
    queue.release(t0 + std::chrono::hours(1));
    EXPECT_EQ(queue.pending().size(), 1u);
    // A late first byte moves them all.
    queue.wrote(1, t0 + milliseconds(3));
    EXPECT_EQ(queue.wake(), t0 + milliseconds(13));
    EXPECT_EQ(writeAt(queue, t0 + milliseconds(12)), Bytes{});
    // Let go late, a byte still counts from when the one before was due.
    EXPECT_EQ(writeAt(queue, t0 + milliseconds(20)), Bytes{2});
    EXPECT_EQ(queue.wake(), t0 + milliseconds(23));
    EXPECT_EQ(writeAt(queue, t0 + milliseconds(23)), Bytes{3});
    EXPECT_TRUE(queue.empty());
}

TEST(AnswerQueue, APacedLineTakesACharacterTimeForEveryByte) {
    const struct {
        const char* name;
        milliseconds drip, character;
    } cases[] = {
        {"paced", milliseconds(0), milliseconds(1)},
        {"paced and dripping", milliseconds(5), milliseconds(1)},
        {"a drip shorter than a character", milliseconds(1), milliseconds(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerQueue queue;
        ASSERT_TRUE(queue.add(Bytes{1, 2, 3}, t0, c.drip, c.character));
        // The first byte is there once it has crossed the line; each after it a step later.
        Time due = t0 + c.character;
        for (const std::uint8_t byte : {1, 2, 3}) {
            EXPECT_EQ(queue.wake(), due) << int{byte};
            EXPECT_EQ(writeAt(queue, due - std::chrono::microseconds(500)), Bytes{}) << int{byte};
            EXPECT_EQ(writeAt(queue, due), Bytes{byte});
            due += std::max(c.drip, c.character);
        }
        EXPECT_TRUE(queue.empty());
    }
}

TEST(AnswerQueue, HoldsNoMoreThanItsLimitUnwritten) {
    AnswerQueue queue;
    ASSERT_TRUE(queue.add(Bytes(AnswerQueue::kMostQueuedBytes - 10, 7), t0, {}, {}));
    EXPECT_FALSE(queue.add(Bytes(11, 8), t0, {}, {}));
    queue.release(t0);
    EXPECT_EQ(queue.pending().size(), AnswerQueue::kMostQueuedBytes - 10); // nothing was added
    queue.wrote(1, t0);
    EXPECT_TRUE(queue.add(Bytes(11, 8), t0, {}, {}));
}
