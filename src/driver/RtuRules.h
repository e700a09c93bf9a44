#pragma once
// What an RTU link passes over and what makes its answer doubtful, alike on a serial line and on
// a stream to a serial device server: frames carry no request number, so only the unit, the
// function and the request before tell a frame that is not this request's answer.

#include "driver/Transport.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace driver::rtu {

using Frame = std::span<const std::uint8_t>;

// Whether `answer` would pass every check as the answer to `request`.
bool satisfies(Frame request, Frame answer);

// A whole frame that is another unit's, or a late answer to the request before (`earlier`,
// empty when there was none) that this one's answer cannot be; its checksum must hold.
bool passesOver(Frame request, Frame earlier, Frame frame);
// Whether a frame that begins with `start` may still turn out to be one passed over.
bool mayPassOver(Frame request, Frame earlier, Frame start);

// `rest`, which came after the taken `answer`, begins with a second whole frame of the same
// unit that is not a copy of it: which of them is the module's cannot be told.
bool secondAnswer(Frame request, Frame answer, Frame rest);

} // namespace driver::rtu

namespace driver {

// What a line has shown of copies of its answers, since it was opened. A copy window is kept
// before a request that a copy could satisfy until the line has been seen quiet for a whole
// window after kProvingAnswers answers; a byte after any answer keeps it for good.
class CopyEvidence {
public:
    static constexpr int kProvingAnswers = 3;

    // An answer was taken in step; `bytesWithIt` came after it in the same reads.
    void answerTaken(bool bytesWithIt);
    // What the line did between that answer and the next request: bytes came, or none did
    // for at least a whole copy window.
    void bytesAfterAnswer();
    void quietAfterAnswer(bool wholeWindow);
    void exchangeFailed() { awaited_ = false; }

    bool keepsWindow() const { return copies_ || proven_ < kProvingAnswers; }

private:
    int proven_ = 0;       // answers followed by a whole window of quiet
    bool copies_ = false;  // bytes came after an answer
    bool awaited_ = false; // an answer taken, the line after it not seen yet
};

// What an RTU link keeps between exchanges so that the next one is in step: the last answer taken
// and what the line has shown of copies of it, and how the last exchange failed.
class RtuStep {
public:
    using Clock = Transport::Clock;
    using Frame = Transport::Frame;

    // A new opening: nothing is known of the line.
    void reset() { *this = {}; }
    // Whether a late answer must be waited out before `request`: bytes came that no frame
    // accounts for, or the last exchange failed where its answer was arriving or could fit it.
    bool settles(Frame request) const;
    // Whether the last exchange failed and its quiet counts from then.
    bool afterFailure() const { return failedExchange_; }
    // The quiet before the request counts from the last byte, or from the failure when later.
    Clock::time_point quietFrom(bool settle, Clock::time_point lastByte) const {
        return settle && failedExchange_ ? std::max(lastByte, failedAt_) : lastByte;
    }
    // Whether a copy of the last answer, still to come, would satisfy `request`.
    bool copyCouldSatisfy(Frame request) const {
        return copies_.keepsWindow() && rtu::satisfies(request, answer_);
    }
    // Bytes came between the last answer and the next request.
    void bytesBeforeRequest() { copies_.bytesAfterAnswer(); }
    // The line was quiet before the request (`wholeWindow` when for a whole copy window): in step.
    void inStep(bool wholeWindow);
    // As Transport::taken and Transport::failed.
    std::optional<LinkFailure> taken(Frame request, Frame answer, Frame rest);
    void failed(Frame request, bool answerBytes);

private:
    std::vector<std::uint8_t> answer_; // the last answer taken, in step
    CopyEvidence copies_;              // what the line has shown since it was opened
    bool outOfStep_ = false;           // bytes came that no frame accounts for
    bool failedExchange_ = false;      // the last exchange failed
    bool failedWithBytes_ = false;     // ... and bytes of its answer arrived
    int failedUnit_ = -1;
    Clock::time_point failedAt_{};
};

} // namespace driver
