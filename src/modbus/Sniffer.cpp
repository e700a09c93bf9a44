/*
 * Cuts the bytes heard on an RTU line into frames and pairs them into exchanges. FrameSniffer
 * holds each byte with its arrival time, and feed, idle and finish all run cut. cut asks decide
 * what the bytes from start_ begin with, then waits, emits a whole frame, or adds one byte to a
 * run of lost bytes reported as an Undecoded frame. The last request emitted sets which unit and
 * function an answer is awaited from, and that steers decide. ExchangePairer takes the emitted
 * frames in order and pairs each request with the answer that fits it.
 */
#include "modbus/Sniffer.h"

#include "modbus/Request.h"

#include <algorithm>
#include <cstdio>

namespace modbus {

namespace {

// No frame is shorter: unit, function code, CRC.
constexpr std::size_t kShortestFrame = 4;

bool isException(std::uint8_t function) {
    return (function & kExceptionBit) != 0;
}

} // namespace

// One reading of the bytes at start_, as a request or as an answer: it fails, waits for more
// bytes, or fits with its whole length.
struct FrameSniffer::Candidate {
    enum class State { Fails, Waits, Fits };
    State state = State::Fails;
    std::size_t length = 0;
    HeardFrame::Kind kind = HeardFrame::Kind::Undecoded;
    Loss why = Loss::CrcDoesNotFit;
};

// What cut does next: wait for more, take length bytes as one frame, or lose one byte with a
// reason.
struct FrameSniffer::Decision {
    enum class Action { Wait, Take, Lose };
    Action action = Action::Wait;
    std::size_t length = 0;
    HeardFrame::Kind kind = HeardFrame::Kind::Undecoded;
    Loss why = Loss::CutShort;
};

// E.g. a frame gap of 1 ms gives 50 ms, and one of 5 ms gives 100 ms.
HeardClock::duration giveUpGap(HeardClock::duration frameGap) {
    return std::max<HeardClock::duration>(20 * frameGap, std::chrono::milliseconds(50));
}

FrameSniffer::FrameSniffer(HeardClock::duration frameGap)
    : frameGap_(frameGap), giveUpGap_(giveUpGap(frameGap)) {
    lastRequest_.reserve(kLongestRtuFrame);
}

// How a frame of this length would fare, as far as the bytes held tell.
FrameSniffer::Candidate FrameSniffer::byLength(FrameLength length,
                                               std::span<const std::uint8_t> rest) {
    using State = Candidate::State;
    constexpr auto none = HeardFrame::Kind::Undecoded;
    // There is no length at all: an unknown function code keeps its own reason, and every other
    // fault reads as an impossible length.
    if (length.state == FrameLength::State::Invalid)
        return {State::Fails, 0, none,
                length.fault == FrameFault::UnknownFunction ? Loss::UnknownFunction
                                                            : Loss::NoSuchLength};
    // A waiting reading carries the least total worth waiting for, or the whole length when only
    // bytes are missing.
    if (length.state == FrameLength::State::NeedMore || rest.size() < length.bytes)
        return {State::Waits, length.bytes, none, Loss::CutShort};
    // The CRC is checked over exactly the announced length, so the bytes after it are left for the
    // next frame.
    if (!checksumFits(rest.first(length.bytes)))
        return {State::Fails, length.bytes, none, Loss::CrcDoesNotFit};
    return {State::Fits, length.bytes, none, Loss::CrcDoesNotFit};
}

FrameSniffer::Candidate FrameSniffer::asRequest(std::span<const std::uint8_t> rest) const {
    auto candidate = byLength(frameLength(Framing::Rtu, Direction::Request, rest), rest);
    if (candidate.state != Candidate::State::Fits)
        return candidate;
    candidate.kind = HeardFrame::Kind::Request;
    // A served function's request is one the module could take; its CRC makes it a frame even so.
    const auto frame = rest.first(candidate.length);
    // frame[1] is the function code; a request of an unserved function is kept as a Request
    // without looking inside it.
    if (isServed(frame[1]) && parseRequest(pduOf(Framing::Rtu, frame)).malformed) {
        candidate.kind = HeardFrame::Kind::Undecoded;
        candidate.why = Loss::OutOfBounds;
    }
    return candidate;
}

FrameSniffer::Candidate FrameSniffer::asAnswer(std::span<const std::uint8_t> rest) const {
    auto candidate = byLength(frameLength(Framing::Rtu, Direction::Answer, rest), rest);
    // A failed CRC goes on, so that unit 0 below can replace it as the reason.
    if (candidate.state == Candidate::State::Fails && candidate.why != Loss::CrcDoesNotFit)
        return candidate;
    // This holds for a waiting reading too: an answer from unit 0 is never waited for.
    if (rest[0] == 0)
        return {Candidate::State::Fails, 0, HeardFrame::Kind::Undecoded, Loss::UnitZeroAnswers};
    if (candidate.state == Candidate::State::Fits)
        candidate.kind =
            isException(rest[1]) ? HeardFrame::Kind::Exception : HeardFrame::Kind::Answer;
    return candidate;
}

bool FrameSniffer::quietAfter(std::size_t length, std::span<const std::uint8_t> rest,
                              std::optional<HeardClock::time_point> now) const {
    const HeardClock::time_point last = heldAt_[start_ + length - 1];
    if (rest.size() > length)
        return heldAt_[start_ + length] - last >= frameGap_;
    // With nothing after the frame, only a now at least one frame gap later shows that the line
    // went quiet.
    return now && *now - last >= frameGap_;
}

FrameSniffer::Decision FrameSniffer::decide(std::span<const std::uint8_t> rest, bool final,
                                            std::optional<HeardClock::time_point> now) const {
    using State = Candidate::State;
    using Action = Decision::Action;
    // Fewer than two bytes cannot tell the function; at the end they are lost one at a time.
    if (rest.size() < 2)
        return final ? Decision{Action::Lose, 1, {}, Loss::CutShort} : Decision{};
    Candidate request = asRequest(rest);
    Candidate answer = asAnswer(rest);
    // At the end no more bytes come, so a reading still waiting has failed.
    for (Candidate* c : {&request, &answer})
        if (final && c->state == State::Waits)
            c->state = State::Fails;
    const auto take = [](const Candidate& c) {
        return Decision{Action::Take, c.length, c.kind, c.why};
    };

    // Awaited means an answer is expected and the bytes begin with the last request's unit and
    // function, ignoring the exception bit.
    const bool awaited =
        expected_ && rest[0] == expectedUnit_ && (rest[1] & ~kExceptionBit) == expectedFunction_;
    // A request asked again of a module that did not answer may have the awaited answer's
    // length with a CRC that fits: an answer that fits nothing of the request is not its answer.
    if (awaited && request.state == State::Fits && answer.state == State::Fits &&
        answer.kind == HeardFrame::Kind::Answer && isServed(rest[1]) &&
        checkAnswer(Framing::Rtu, lastRequest_, rest.first(answer.length)).outcome ==
            AnswerCheck::Outcome::Fault)
        return take(request);
    // Request and answer alike (06 and the other echoes): the answer is the request's echo.
    if (request.state == State::Fits && answer.state == State::Fits &&
        request.length == answer.length) {
        // Same-length bytes count as the answer only when they equal the last request byte for
        // byte; otherwise they are taken as a new request.
        const bool echo = awaited && std::ranges::equal(rest.first(answer.length), lastRequest_);
        return take(echo ? answer : request);
    }
    const Candidate& first = awaited ? answer : request;
    const Candidate& second = awaited ? request : answer;
    if (first.state == State::Fits)
        return take(first);
    if (first.state == State::Waits) {
        // The other way round it is whole already: once the line paused after it, it was.
        if (second.state == State::Fits && quietAfter(second.length, rest, now))
            return take(second);
        return {};
    }
    if (second.state == State::Fits)
        return take(second);
    if (second.state == State::Waits)
        return {};
    // The way it was most likely meant tells why, unless no frame that way could start so.
    const bool meantSo = first.why == Loss::CutShort || first.why == Loss::CrcDoesNotFit;
    // Only one byte is lost, so the next byte is tried as a frame start; of two reasons, the lower
    // one in Loss's declared order wins.
    return {Action::Lose, 1, {}, meantSo ? first.why : std::min(first.why, second.why)};
}

void FrameSniffer::cut(bool final, std::optional<HeardClock::time_point> now,
                       std::vector<HeardFrame>& out) {
    // Each pass either waits, which ends the loop, or consumes bytes: one byte for each loss, a
    // whole frame for each take.
    while (start_ < held_.size()) {
        const auto rest = std::span<const std::uint8_t>(held_).subspan(start_);
        const Decision decision = decide(rest, final, now);
        if (decision.action == Decision::Action::Wait)
            break;
        if (decision.action == Decision::Action::Lose) {
            lose(decision.why, rest.size() >= 2 ? rest[1] : -1, out);
            continue;
        }
        // Lost bytes are reported before the frame that ends them, with frameFollows set.
        flushLost(true, out);
        emit(decision.kind, decision.length, out);
    }
    if (final)
        flushLost(false, out);
    compact();
}

// function matters only for UnknownFunction and is masked to a byte, so -1 prints as 0xFF.
std::string FrameSniffer::wording(Loss why, int function) {
    switch (why) {
    case Loss::CutShort:
        return "a frame cut short";
    case Loss::CrcDoesNotFit:
        return "CRC does not fit";
    case Loss::NoSuchLength:
        return "a byte count longer than any frame holds";
    case Loss::UnitZeroAnswers:
        return "an answer from unit 0, which no module sends";
    case Loss::UnknownFunction: {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(function & 0xFF));
        return std::string("unknown function code ") + code;
    }
    case Loss::OutOfBounds:
        return "a request whose quantity or byte count is out of bounds";
    case Loss::BetweenFrames:
        return "bytes between frames";
    case Loss::BeforeListening:
        return "the end of a frame begun before listening";
    }
    return "bytes that are no frame";
}

namespace {

void placeUnitAndFunction(HeardFrame& frame) {
    frame.unit = frame.bytes.size() >= 1 ? frame.bytes[0] : -1;
    frame.function = frame.bytes.size() >= 2 ? frame.bytes[1] : -1;
}

} // namespace

// Copies the frame out, stamps it with the times of its first and last byte, and moves start_ past
// it.
void FrameSniffer::emit(HeardFrame::Kind kind, std::size_t length, std::vector<HeardFrame>& out) {
    const auto bytes = std::span<const std::uint8_t>(held_).subspan(start_, length);
    HeardFrame& frame = out.emplace_back();
    frame.kind = kind;
    frame.bytes.assign(bytes.begin(), bytes.end());
    frame.start = heldAt_[start_];
    frame.end = heldAt_[start_ + length - 1];
    placeUnitAndFunction(frame);
    start_ += length;
    heardNothingYet_ = false;
    switch (kind) {
    case HeardFrame::Kind::Request:
        // A request sets what decide awaits next; its bytes are kept so that a same-length answer
        // can be compared against them.
        expected_ = Direction::Answer;
        expectedUnit_ = frame.unit;
        expectedFunction_ = frame.function;
        lastRequest_.assign(bytes.begin(), bytes.end());
        bytesFramed_ += length;
        break;
    case HeardFrame::Kind::Answer:
    case HeardFrame::Kind::Exception:
        // An answer or exception ends the wait, so the next bytes are tried as a request first.
        expected_.reset();
        bytesFramed_ += length;
        break;
    case HeardFrame::Kind::Undecoded:
        // Undecoded here can only be a malformed served request; it changes nothing awaited and is
        // not counted as framed.
        frame.why = wording(Loss::OutOfBounds, frame.function);
        break;
    }
}

void FrameSniffer::lose(Loss why, int function, std::vector<HeardFrame>& out) {
    // A new run takes its reason and function from its first byte; later bytes only extend it.
    if (lost_.bytes.empty()) {
        lost_.bytes.reserve(kLongestRtuFrame);
        lost_.start = heldAt_[start_];
        lostWhy_ = why;
        lostFunction_ = function;
    }
    lost_.bytes.push_back(held_[start_]);
    lost_.end = heldAt_[start_];
    ++start_;
    // Noise goes out as it comes, in pieces no longer than a frame.
    if (lost_.bytes.size() == kLongestRtuFrame)
        flushLost(false, out);
}

void FrameSniffer::flushLost(bool frameFollows, std::vector<HeardFrame>& out) {
    if (lost_.bytes.empty())
        return;
    Loss why = lostWhy_;
    // A run before the first frame heard is told as the end of a frame begun before listening,
    // unless it is a whole longest frame long; a run of under four bytes before a frame is told as
    // bytes between frames.
    if (frameFollows && heardNothingYet_ && lost_.bytes.size() < kLongestRtuFrame)
        why = Loss::BeforeListening;
    else if (frameFollows && lost_.bytes.size() < kShortestFrame)
        why = Loss::BetweenFrames;
    heardNothingYet_ = false;
    lost_.kind = HeardFrame::Kind::Undecoded;
    lost_.why = wording(why, lostFunction_);
    placeUnitAndFunction(lost_);
    out.push_back(std::move(lost_));
    lost_ = HeardFrame{};
}

void FrameSniffer::compact() {
    // Consumed bytes are erased only once at least a longest frame of them has built up, not after
    // every frame; both vectors shift together.
    if (start_ == held_.size()) {
        held_.clear();
        heldAt_.clear();
        start_ = 0;
    } else if (start_ >= kLongestRtuFrame) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(start_));
        heldAt_.erase(heldAt_.begin(), heldAt_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

void FrameSniffer::feed(std::span<const std::uint8_t> bytes, HeardClock::time_point at,
                        std::vector<HeardFrame>& out) {
    if (bytes.empty()) {
        idle(at, out);
        return;
    }
    // What was held before so long a pause is all there will be of it.
    if (start_ < held_.size() && at - heldAt_.back() >= giveUpGap_)
        cut(true, std::nullopt, out);
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    heldAt_.insert(heldAt_.end(), bytes.size(), at);
    bytesHeard_ += bytes.size();
    // No now is passed here, so a reading that needs a pause to be whole waits for a later idle or
    // feed.
    cut(false, std::nullopt, out);
}

void FrameSniffer::idle(HeardClock::time_point now, std::vector<HeardFrame>& out) {
    if (start_ == held_.size())
        return;
    // E.g. with a frame gap of 2 ms the give-up gap is 50 ms: 10 ms of quiet cuts with now, so a
    // frame waiting on a pause is taken, and 50 ms ends every wait.
    const auto quiet = now - heldAt_.back();
    if (quiet >= giveUpGap_)
        cut(true, std::nullopt, out);
    else if (quiet >= frameGap_)
        cut(false, now, out);
}

void FrameSniffer::finish(std::vector<HeardFrame>& out) {
    cut(true, std::nullopt, out);
}

ExchangePairer::ExchangePairer(HeardClock::duration noAnswerAfter)
    : noAnswerAfter_(noAnswerAfter) {}

namespace {

// The module's answer must fit its request; a function the module does not serve is taken on
// its unit and function code alone, as this end knows no more of its shape.
bool answers(const HeardFrame& request, const HeardFrame& answer) {
    if (!isServed(request.function))
        return answer.unit == request.unit &&
               (answer.function & ~kExceptionBit) == request.function;
    // A Modbus exception answer fits as well; only a fault outcome rejects it.
    return checkAnswer(Framing::Rtu, request.bytes, answer.bytes).outcome !=
           AnswerCheck::Outcome::Fault;
}

} // namespace

void ExchangePairer::take(const HeardFrame& frame, std::vector<HeardExchange>& out) {
    if (frame.kind == HeardFrame::Kind::Undecoded)
        return;
    // A request whose wait ran out before this frame is reported unanswered first.
    idle(frame.end, out);
    if (frame.kind == HeardFrame::Kind::Request) {
        finish(out);
        pending_ = frame;
        return;
    }
    if (pending_ && answers(*pending_, frame)) {
        // Answer time runs from the request's last byte to the answer's last byte.
        const auto answerTime = frame.end - pending_->end;
        out.push_back({std::move(pending_), frame, answerTime});
        pending_.reset();
        return;
    }
    // An answer that fits no pending request stands alone, and the pending request keeps waiting.
    out.push_back({std::nullopt, frame, {}});
}

void ExchangePairer::idle(HeardClock::time_point now, std::vector<HeardExchange>& out) {
    if (pending_ && now - pending_->end > noAnswerAfter_)
        finish(out);
}

void ExchangePairer::finish(std::vector<HeardExchange>& out) {
    if (!pending_)
        return;
    out.push_back({std::move(pending_), std::nullopt, {}});
    pending_.reset();
}

} // namespace modbus
