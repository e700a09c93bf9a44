#pragma once
// The answers waiting on one connection, in the order they were given, each released at its
// time: whole, or a byte at a time when it drips or crosses a paced line. No descriptors: it
// says what may be written now and when to look again; the caller writes and says how much.

#include "simulator/Clock.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace simulator {

class AnswerQueue {
public:
    // A client that does not read its answers is not served without bound.
    static constexpr std::size_t kMostQueuedBytes = 64 * 1024;

    AnswerQueue();

    // `answer` leaves no sooner than `start`, nor before the answers added before it. With a
    // `drip`, or on a paced line (`character`, the time of one byte on it), its bytes leave one
    // at a time, each `drip` or `character` (the longer) after the one before was due; a paced
    // first byte is there once it has crossed the line. False, with nothing added, when more
    // than kMostQueuedBytes would wait.
    bool add(std::span<const std::uint8_t> answer, Time start, Clock::duration drip,
             Clock::duration character);

    // Lets go what is due at `now`: pending() then holds what may be written.
    void release(Time now);
    std::span<const std::uint8_t> pending() const;
    // `count` bytes of pending() were written at `when`.
    void wrote(std::size_t count, Time when);

    // When release() has more to let go; Time::max() when nothing waits for a time.
    Time wake() const;
    // When the last answer added may start, for what must come after it.
    Time tail() const { return releases_.empty() ? Time{} : releases_.back().at; }
    bool empty() const { return sent_ == out_.size(); }

private:
    struct Release {
        std::size_t end; // bytes of out_ before this may go
        Time at;
        Clock::duration after; // and no sooner than this after the byte before was due
    };
    Time dueAt(const Release& release) const;
    void forgetSent();

    std::vector<std::uint8_t> out_;
    std::size_t sent_ = 0;
    std::vector<Release> releases_;
    std::size_t released_ = 0;
    // When the last spaced byte was due; the first byte of an answer counts from its write.
    Time lastDue_{};
    bool dueFromWrite_ = false;
};

} // namespace simulator
