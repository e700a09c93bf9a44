#include "simulator/AnswerQueue.h"

#include "modbus/Frame.h"

#include <algorithm>

namespace simulator {

AnswerQueue::AnswerQueue() {
    out_.reserve(4 * modbus::kLongestTcpFrame);
    releases_.reserve(4 * modbus::kLongestTcpFrame);
}

bool AnswerQueue::add(std::span<const std::uint8_t> answer, Time start, Clock::duration drip,
                      Clock::duration character) {
    if (out_.size() - sent_ + answer.size() > kMostQueuedBytes)
        return false;
    const Clock::duration step = std::max(drip, character);
    start = std::max(start, tail());
    const std::size_t base = out_.size();
    out_.insert(out_.end(), answer.begin(), answer.end());
    if (step == Clock::duration::zero()) {
        releases_.push_back({out_.size(), start, {}});
        return true;
    }
    // Byte by byte: a paced byte is there once its last bit has crossed the line.
    for (std::size_t i = 0; i < answer.size(); ++i)
        releases_.push_back(
            {base + i + 1, i == 0 ? start + character : start, i == 0 ? Clock::duration{} : step});
    return true;
}

Time AnswerQueue::dueAt(const Release& release) const {
    return release.after == Clock::duration{} ? release.at
                                              : std::max(release.at, lastDue_ + release.after);
}

void AnswerQueue::release(Time now) {
    // One release at a time when they are spaced, so that each waits for the one before. A
    // spaced byte counts from when the one before was due, not from when the caller got to it,
    // so the caller's own lateness does not add up over an answer; a late first byte moves
    // them all.
    while (released_ < releases_.size() && dueAt(releases_[released_]) <= now &&
           (releases_[released_].after == Clock::duration{} || released_ == 0 ||
            sent_ >= releases_[released_ - 1].end)) {
        const Release& r = releases_[released_];
        dueFromWrite_ = r.after == Clock::duration{};
        if (!dueFromWrite_)
            lastDue_ = dueAt(r);
        ++released_;
    }
    forgetSent();
}

std::span<const std::uint8_t> AnswerQueue::pending() const {
    const std::size_t allowed = released_ > 0 ? releases_[released_ - 1].end : 0;
    return std::span(out_).subspan(sent_, allowed - sent_);
}

void AnswerQueue::wrote(std::size_t count, Time when) {
    sent_ += count;
    if (count > 0 && dueFromWrite_) {
        lastDue_ = when;
        dueFromWrite_ = false;
    }
    forgetSent();
}

Time AnswerQueue::wake() const {
    return released_ < releases_.size() ? dueAt(releases_[released_]) : Time::max();
}

void AnswerQueue::forgetSent() {
    if (sent_ < out_.size() || released_ < releases_.size())
        return;
    out_.clear();
    releases_.clear();
    sent_ = 0;
    released_ = 0;
}

} // namespace simulator
