// What a plot holds: a span of time in a bounded number of slots, each with every channel's
// least and most, whatever the reading rate.

#include "trend/History.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace std::chrono_literals;
using trend::Clock;

const Clock::time_point kStart = Clock::time_point(std::chrono::seconds(1'797'500'000));

trend::Reading readingAt(Clock::duration since, std::int32_t ad0, std::int32_t ad5 = 0) {
    trend::Reading reading;
    reading.taken = kStart + since;
    reading.asked = reading.taken - 100us;
    reading.values[0] = ad0;
    reading.values[5] = ad5;
    return reading;
}

std::int64_t readingsIn(const trend::History& history) {
    std::int64_t count = 0;
    for (const trend::Slot& slot : history.held())
        count += slot.count;
    return count;
}

TEST(TrendHistory, ASlowLinkKeepsEveryReadingAndAFastOneItsExtremes) {
    struct Case {
        const char* what;
        Clock::duration every; // between two readings
        Clock::duration span;
        std::size_t capacity;
        Clock::duration fed; // how long readings come
    };
    const Case cases[] = {
        {"a reading a second, ten minutes", 1s, 10min, 4096, 5min},
        {"over TCP, 0.1 ms a reading", 100us, 20s, 4096, 60s},
        {"faster than the finest slot", 500ns, 200ms, 256, 500ms},
        {"a small capacity", 10ms, 60s, 16, 90s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        trend::History history(c.span, c.capacity);
        std::int64_t fed = 0;
        const std::int64_t total = c.fed / c.every;
        // Two spikes: one that has left the span by the end, one inside it.
        const std::int64_t gone = total / 10, kept = total - total / 5;
        for (std::int64_t i = 0; i < total; ++i, ++fed) {
            const std::int32_t ad0 = i == gone ? 9000 : i == kept ? 7000 : static_cast<int>(i % 7);
            history.add(readingAt(i * c.every, ad0, i == kept ? -5000 : 1));
            ASSERT_LE(history.held().size(), c.capacity) << "after reading " << i;
        }
        const Clock::time_point newest = kStart + (total - 1) * c.every;
        EXPECT_EQ(history.last(), newest);
        const bool spanFull = c.fed > c.span;
        if (spanFull) {
            // A span of time, a slot's width either way, not a number of readings.
            EXPECT_GE(history.first(), newest - c.span - history.slotWidth());
            EXPECT_LE(history.first(), newest - c.span + history.slotWidth());
            EXPECT_GE(history.held().size(), c.capacity / 2);
            EXPECT_LE(history.slotWidth(), 2 * c.span / static_cast<std::int64_t>(c.capacity));
        } else {
            EXPECT_EQ(history.first(), kStart); // the first reading, though its slot merged
            EXPECT_EQ(readingsIn(history), fed);
        }
        std::int32_t most = 0, least = 0;
        for (const trend::Slot& slot : history.held()) {
            most = std::max(most, slot.most[0]);
            least = std::min(least, slot.least[5]);
            EXPECT_LE(slot.least[0], slot.last.values[0]);
            EXPECT_GE(slot.most[0], slot.last.values[0]);
        }
        EXPECT_EQ(most, spanFull ? 7000 : 9000);
        EXPECT_EQ(least, -5000);
    }
}

TEST(TrendHistory, ReadingsOfOneSlotFoldIntoItsLeastAndMost) {
    // Two slots' worth of capacity: the third distinct time merges pairs.
    trend::History history(1h, 2);
    history.add(readingAt(0ms, 5, 50));
    history.add(readingAt(1ms, 3, 70));
    EXPECT_EQ(history.held().size(), 2u);
    EXPECT_EQ(history.readings().size(), 2u);
    history.add(readingAt(2ms, 4, 60));
    history.add(readingAt(3ms, 8, 40));
    history.add(readingAt(4ms, 1, 90));
    ASSERT_LE(history.held().size(), 2u);
    const trend::Slot& first = history.held().front();
    const trend::Slot& last = history.held().back();
    EXPECT_EQ(first.count + last.count, 5);
    EXPECT_EQ(std::min(first.least[0], last.least[0]), 1);
    EXPECT_EQ(std::max(first.most[0], last.most[0]), 8);
    EXPECT_EQ(std::min(first.least[5], last.least[5]), 40);
    EXPECT_EQ(std::max(first.most[5], last.most[5]), 90);
    // A slot stands for its latest reading, as read.
    EXPECT_EQ(last.last.taken, kStart + 4ms);
    EXPECT_EQ(last.last.values[0], 1);
    EXPECT_EQ(history.readings().back().taken, kStart + 4ms);

    // A clock set back puts the reading in the newest slot, never before the first.
    history.add(readingAt(-10s, 99));
    EXPECT_EQ(history.held().back().most[0], 99);
    EXPECT_EQ(history.held().front().index, 0);
    EXPECT_EQ(history.first(), kStart);
    EXPECT_EQ(history.last(), kStart + 4ms);
    EXPECT_EQ(readingsIn(history), 6);
}

} // namespace
