#include "driver/RtuRules.h"

#include "driver/Transport.h"
#include "modbus/Frame.h"

#include <algorithm>

namespace driver::rtu {

namespace {
constexpr modbus::Framing kRtu = modbus::Framing::Rtu;
} // namespace

bool satisfies(Frame request, Frame answer) {
    return !request.empty() && !answer.empty() &&
           modbus::checkAnswer(kRtu, request, answer).outcome !=
               modbus::AnswerCheck::Outcome::Fault;
}

bool passesOver(Frame request, Frame earlier, Frame frame) {
    if (!frameIntact(kRtu, frame) || satisfies(request, frame))
        return false;
    // Before its first request a link can hear only answers to requests sent before it was
    // opened (a program killed in the middle), still on their way: they answer nothing of ours.
    return modbus::unitOf(kRtu, frame) != modbus::unitOf(kRtu, request) || earlier.empty() ||
           satisfies(earlier, frame);
}

bool mayPassOver(Frame request, Frame earlier, Frame start) {
    if (start.empty() || start[0] != request[0])
        return true;
    // The same unit: only as the late answer to the request before, or to one sent before the
    // link was opened.
    if (earlier.empty())
        return true;
    return earlier[0] == start[0] &&
           (start.size() < 2 || (start[1] & ~modbus::kExceptionBit) == earlier[1]);
}

bool secondAnswer(Frame request, Frame answer, Frame rest) {
    const modbus::FrameLength second = modbus::frameLength(kRtu, modbus::Direction::Answer, rest);
    if (second.state != modbus::FrameLength::State::Known || rest.size() < second.bytes)
        return false;
    const Frame frame = rest.first(second.bytes);
    return frameIntact(kRtu, frame) && frame[0] == request[0] &&
           !std::equal(frame.begin(), frame.end(), answer.begin(), answer.end());
}

} // namespace driver::rtu

namespace driver {

void CopyEvidence::answerTaken(bool bytesWithIt) {
    copies_ = copies_ || bytesWithIt;
    awaited_ = !bytesWithIt;
}

void CopyEvidence::bytesAfterAnswer() {
    copies_ = copies_ || awaited_;
    awaited_ = false;
}

void CopyEvidence::quietAfterAnswer(bool wholeWindow) {
    if (awaited_ && wholeWindow)
        ++proven_;
    awaited_ = false;
}

bool RtuStep::settles(Frame request) const {
    return outOfStep_ ||
           (failedExchange_ &&
            (failedWithBytes_ || modbus::unitOf(modbus::Framing::Rtu, request) == failedUnit_));
}

void RtuStep::inStep(bool wholeWindow) {
    copies_.quietAfterAnswer(wholeWindow);
    outOfStep_ = failedExchange_ = false;
}

std::optional<LinkFailure> RtuStep::taken(Frame request, Frame answer, Frame rest) {
    answer_.assign(answer.begin(), answer.end());
    copies_.answerTaken(!rest.empty());
    if (rest.empty())
        return std::nullopt;
    outOfStep_ = true;
    // A second whole frame of the same unit that is not a copy: which of them is the module's?
    if (rtu::secondAnswer(request, answer, rest))
        return LinkFailure{DriverError::TwoAnswers, {}};
    return std::nullopt;
}

void RtuStep::failed(Frame request, bool answerBytes) {
    copies_.exchangeFailed();
    failedExchange_ = true;
    failedWithBytes_ = answerBytes;
    failedUnit_ = modbus::unitOf(modbus::Framing::Rtu, request);
    failedAt_ = Clock::now();
}

} // namespace driver
