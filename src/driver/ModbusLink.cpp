/*
 * Carries out Modbus register reads and writes for one module address over a transport picked from
 * the link: serial, RTU framing over TCP, or MBAP over TCP. Each exchange waits out the configured
 * gap, drains what is already on the line, sends the framed request, strips an RTU echo, and waits
 * for the answer while passing over frames not meant for it; it then checks the answer and takes
 * its registers. Per-unit counts, units heard, the last request and whether anything was exchanged
 * or answered persist between exchanges and decide what later ones pass over and whether the other
 * framing is probed.
 */
#include "driver/ModbusLink.h"

#include "driver/LinkTrace.h"
#include "driver/RtuTcpTransport.h"
#include "driver/SerialTransport.h"
#include "driver/TcpTransport.h"
#include "modbus/Frame.h"
#include "modbus/Request.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace driver {

namespace {

using Clock = Transport::Clock;

// A serial link gets the serial transport; any other link is taken as TCP, whose framing chooses
// RTU over TCP or MBAP.
std::unique_ptr<Transport> transportOf(Link link) {
    if (auto* serial = std::get_if<SerialLink>(&link))
        return std::make_unique<SerialTransport>(std::move(*serial));
    auto& tcp = std::get<TcpLink>(link);
    if (tcp.framing == modbus::Framing::Rtu)
        return std::make_unique<RtuTcpTransport>(std::move(tcp));
    return std::make_unique<TcpTransport>(std::move(tcp));
}

// Rounds up, so 12.3 ms reads as 13 ms and a reported bound is never shown shorter than it was.
long long roundedUpMilliseconds(Clock::duration d) {
    return std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

std::string bytesText(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

} // namespace

// transportOf receives its own copy of link, so fieldsOf reads it intact whichever argument is
// evaluated first.
ModbusLink::ModbusLink(Link link, int address, int timeoutMilliseconds)
    : ModbusLink(transportOf(link), address, timeoutMilliseconds, fieldsOf(link)) {}

ModbusLink::ModbusLink(std::unique_ptr<Transport> transport, int address, int timeoutMilliseconds,
                       LinkFields fields)
    : transport_(std::move(transport)), address_(address),
      timeoutMilliseconds_(timeoutMilliseconds), fields_(fields) {}

std::optional<LinkFailure> ModbusLink::open() {
    // Another adapter may be behind the port now: its echo is found afresh.
    echoSeen_ = false;
    return transport_->open(timeout());
}

// A unit never exchanged with reads as zero counts and is not added to the map.
UnitCounts ModbusLink::countsOf(int unit) const {
    const auto found = counts_.find(unit);
    return found == counts_.end() ? UnitCounts{} : found->second;
}

// Before the first exchange, with no gap configured, or once the gap has already passed, this
// returns at once.
void ModbusLink::keepGap() const {
    if (lastEnded_ && fields_.gap > Clock::duration::zero())
        std::this_thread::sleep_until(*lastEnded_ + fields_.gap);
}

// RTU only: strips the zero bytes at the start, traces them and returns how many, so 00 00 01 03 …
// loses two bytes and returns 2, and a buffer of only zeros is emptied; other framings keep their
// bytes and get 0.
std::size_t ModbusLink::passZeros(std::vector<std::uint8_t>& bytes) const {
    if (transport_->framing() != modbus::Framing::Rtu)
        return 0;
    const auto first = std::find_if(bytes.begin(), bytes.end(), [](auto b) { return b != 0; });
    const auto zeros = static_cast<std::size_t>(first - bytes.begin());
    if (zeros > 0) {
        traceFrameReceived(modbus::Framing::Rtu, std::span(bytes).first(zeros),
                           "zero bytes before a frame, passed over: the idle line is not biased");
        bytes.erase(bytes.begin(), first);
    }
    return zeros;
}

// drain hands back what it dropped; its whole intact frames are heard, and the bytes after them
// count as stray, e.g. 10 dropped bytes starting with one 7-byte frame add 3. A drain failure such
// as a busy line is returned as it is. A first hang-up reopens and drains again; a second closes
// the link and reports LinkBroken.
std::optional<LinkFailure> ModbusLink::prepare(std::span<const std::uint8_t> request,
                                               UnitCounts& counts) {
    for (int attempt = 0;; ++attempt) {
        bool hungUp = false;
        std::vector<std::uint8_t> dropped;
        auto busy = transport_->drain(request, timeout(), hungUp, dropped);
        counts.strayBytes += static_cast<long>(dropped.size() - hear(dropped, address_));
        if (!hungUp)
            return busy;
        // Nothing is sent yet, so a restarted module or a replugged adapter costs no action.
        if (attempt > 0) {
            close();
            return LinkFailure{DriverError::LinkBroken, "it hung up"};
        }
        if (auto failure = open())
            return failure;
    }
}

// Walks whole answer frames laid end to end from the start and returns how many bytes they cover.
// It stops at the first frame whose length is not known, that is not yet complete or that fails
// frameIntact. Each unit other than `unit` is recorded once, in the order first heard, in both the
// link's list and this exchange's; -1 records every unit.
std::size_t ModbusLink::hear(std::span<const std::uint8_t> bytes, int unit) {
    const modbus::Framing framing = transport_->framing();
    std::size_t accounted = 0;
    for (;;) {
        const modbus::FrameLength length =
            modbus::frameLength(framing, modbus::Direction::Answer, bytes);
        if (length.state != modbus::FrameLength::State::Known || bytes.size() < length.bytes ||
            !frameIntact(framing, bytes.first(length.bytes)))
            return accounted;
        const int heard = modbus::unitOf(framing, bytes);
        if (heard != unit) {
            for (std::vector<int>* list : {&heard_, &heardInExchange_})
                if (std::find(list->begin(), list->end(), heard) == list->end())
                    list->push_back(heard);
        }
        bytes = bytes.subspan(length.bytes);
        accounted += length.bytes;
    }
}

// Suffix for a no-answer text: units 3 gives "; module 3 answered in that time", units 3, 7, 9
// give "; modules 3, 7 and 9 answered in that time", and none gives an empty string.
std::string ModbusLink::heardMeanwhile() const {
    if (heardInExchange_.empty())
        return {};
    std::string units;
    for (std::size_t i = 0; i < heardInExchange_.size(); ++i)
        units += (i == 0                             ? ""
                  : i + 1 == heardInExchange_.size() ? " and "
                                                     : ", ") +
                 std::to_string(heardInExchange_[i]);
    return std::string(heardInExchange_.size() == 1 ? "; module " : "; modules ") + units +
           " answered in that time";
}

std::vector<int> ModbusLink::takeUnitsHeard() {
    return std::exchange(heard_, {});
}

// Reads whatever the line carries for `wait`, stopping early if the transport fails; a closed link
// is left alone.
void ModbusLink::listen(Clock::duration wait) {
    if (!isOpen())
        return;
    std::vector<std::uint8_t> bytes;
    for (const auto deadline = Clock::now() + wait; Clock::now() < deadline;)
        if (transport_->readSome(bytes, deadline - Clock::now()) < 0)
            break;
    if (!bytes.empty())
        traceFrameReceived(transport_->framing(), bytes, "heard between requests");
    // Unit -1 makes the unit of every intact frame heard here recorded.
    hear(bytes, -1);
}

// Where no echo was required and none is found, this returns nothing and leaves the bytes, zeros
// included, for awaitAnswer. A required echo that differs, or that stays incomplete by the bound,
// fails with EchoMismatch; a failed read returns the transport's hang-up failure.
std::optional<LinkFailure> ModbusLink::takeEcho(std::span<const std::uint8_t> request,
                                                Bounds bounds, std::vector<std::uint8_t>& bytes,
                                                UnitCounts& counts) {
    const modbus::Framing framing = transport_->framing();
    if (framing != modbus::Framing::Rtu || fields_.echo == EchoMode::Off)
        return std::nullopt;
    // Once the line has echoed, it echoes every request: anything else came from elsewhere.
    const bool expected = fields_.echo == EchoMode::On || echoSeen_;
    const Clock::time_point until = bounds.sent + bounds.firstByte;
    const auto mismatch = [&]() -> std::optional<LinkFailure> {
        ++counts.echoMismatches;
        traceFrameReceived(framing, bytes, "the request's echo, not as it was sent");
        return failed(request, {DriverError::EchoMismatch, {}}, true);
    };
    for (;;) {
        // A request never starts with 0x00: zeros ahead of its echo are the line's. Ahead of
        // an answer they are left for it.
        const auto from = std::find_if(bytes.begin(), bytes.end(), [](auto b) { return b != 0; });
        const std::span<const std::uint8_t> seen(from, bytes.end());
        // Only as many bytes as both hold are compared, so a partly arrived echo still counts as a
        // prefix: 01 06 against a request 01 06 00 10 … is a prefix, not yet whole.
        const std::size_t compared = std::min(seen.size(), request.size());
        const bool prefix =
            std::equal(seen.begin(), seen.begin() + static_cast<long>(compared), request.begin());
        // Whole echo: the zeros ahead of it are stripped and counted and the echo removed; any
        // bytes after it stay in `bytes` as the start of the answer.
        if (prefix && compared == request.size()) {
            counts.leadingZeros += static_cast<long>(passZeros(bytes));
            traceFrameReceived(framing, std::span(bytes).first(compared),
                               "the request's echo, taken away");
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(compared));
            ++counts.echoes;
            echoSeen_ = true;
            return std::nullopt;
        }
        if (!prefix)
            return expected ? mismatch() : std::nullopt;
        const Clock::time_point now = Clock::now();
        // An expected echo that never began returns nothing here, and awaitAnswer, already past
        // its first-byte bound, reports no answer.
        if (now >= until)
            return expected && !seen.empty() ? mismatch() : std::nullopt;
        // A whole answer can begin as its request does (a write's does): it is the answer
        // when the line stays quiet for a frame's gap after it, where an echo would go on.
        const modbus::FrameLength length =
            modbus::frameLength(framing, modbus::Direction::Answer, seen);
        const bool whole = length.state == modbus::FrameLength::State::Known &&
                           seen.size() >= length.bytes &&
                           frameIntact(framing, seen.first(length.bytes));
        // When no echo was required and the bytes already make a whole intact answer, only a
        // frame's gap is waited, the first-byte allowance for zero bytes; otherwise the wait runs
        // to the echo's bound.
        const Clock::duration wait = !expected && whole
                                         ? std::min(until - now, transport_->firstByteAllowance(0))
                                         : until - now;
        const long n = transport_->readSome(bytes, wait);
        if (n < 0)
            return failed(request, transport_->hungUp(), !bytes.empty());
        if (n == 0 && !expected && whole)
            return std::nullopt;
    }
}

// Every zero passed over is counted; an answer counts as zero-led only when zeros came directly
// before the bytes taken as the answer.
std::optional<LinkFailure> ModbusLink::receive(std::span<const std::uint8_t> request, Bounds bounds,
                                               std::vector<std::uint8_t>& bytes,
                                               UnitCounts& counts) {
    Zeros zeros;
    auto failure = awaitAnswer(request, bounds, bytes, zeros);
    counts.leadingZeros += static_cast<long>(zeros.all);
    if (zeros.beforeAnswer > 0 && !bytes.empty())
        ++counts.zeroLedAnswers;
    return failure;
}

void ModbusLink::passZeros(std::vector<std::uint8_t>& bytes, Zeros& zeros) const {
    const std::size_t n = passZeros(bytes);
    zeros.all += n;
    zeros.beforeAnswer += n;
}

// No bytes give NoAnswer with the configured timeout, e.g. "1000 ms". Some bytes give
// IncompleteAnswer against the whole bound rounded up, e.g. "5 of 8 bytes within 13 ms" when the
// header gave the length, or "2 bytes within 13 ms" when it did not.
LinkFailure ModbusLink::unanswered(std::span<const std::uint8_t> bytes, modbus::FrameLength length,
                                   Clock::duration bound) const {
    if (bytes.empty())
        return {DriverError::NoAnswer,
                std::to_string(timeoutMilliseconds_) + " ms" + heardMeanwhile()};
    return {DriverError::IncompleteAnswer,
            (length.state == modbus::FrameLength::State::Known
                 ? std::to_string(bytes.size()) + " of " + bytesText(length.bytes)
                 : bytesText(bytes.size())) +
                " within " + std::to_string(roundedUpMilliseconds(bound)) + " ms" +
                heardMeanwhile()};
}

// Returning nothing leaves `bytes` for take to check, faulty or not. A failure comes back only for
// a hang-up or for too few bytes by the bound.
std::optional<LinkFailure> ModbusLink::awaitAnswer(std::span<const std::uint8_t> request,
                                                   Bounds bounds, std::vector<std::uint8_t>& bytes,
                                                   Zeros& zeros) {
    const modbus::Framing framing = transport_->framing();
    const Clock::time_point deadline = bounds.sent + bounds.whole;
    // Until the first byte, the wait ends at the first-byte bound; any byte, a frame passed
    // over too, lifts it. An echo and the line's zeros are no answer's bytes and lift nothing.
    passZeros(bytes, zeros);
    // Bytes left over from the echo step mean the answer has begun, so the whole bound applies at
    // once.
    Clock::time_point until = bytes.empty() ? bounds.sent + bounds.firstByte : deadline;
    // A frame of this unit passed over because the line had sent nothing before: when nothing
    // else comes, it was the module's own faulty answer after all, and is checked as such.
    std::vector<std::uint8_t> ownPassedOver;
    byteCame_ = false;
    for (;;) {
        const modbus::FrameLength length =
            modbus::frameLength(framing, modbus::Direction::Answer, bytes);
        if (length.state == modbus::FrameLength::State::Known && bytes.size() >= length.bytes) {
            const auto frame = std::span(bytes).first(length.bytes);
            // The transport judges a complete frame against this request and the previous one; a
            // frame it will not pass over is the answer.
            if (!transport_->passesOver(request, lastRequest_, frame))
                return std::nullopt;
            const bool otherUnit = modbus::unitOf(framing, frame) != address_;
            const bool beforeOpening = !otherUnit && lastRequest_.empty();
            if (beforeOpening)
                ownPassedOver.assign(frame.begin(), frame.end());
            traceFrameReceived(framing, frame,
                               otherUnit       ? "another unit's frame, passed over"
                               : beforeOpening ? "an answer to a request sent before the line "
                                                 "was opened, passed over"
                                               : "the answer to an earlier request, passed over");
            hear(frame, address_);
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(length.bytes));
            // Zeros before another unit's frame were not this answer's.
            zeros.beforeAnswer = 0;
            passZeros(bytes, zeros);
            continue;
        }
        if (length.state == modbus::FrameLength::State::Invalid)
            return std::nullopt; // the check names what is wrong with it
        // A header that is neither this request's nor one passed over tells all: another
        // function's frame may be of any length.
        if (!bytes.empty()) {
            // Only a header of another unit or function that the transport would not pass over
            // ends the wait early; a partial frame that could be this request's keeps reading.
            const modbus::FrameFault early = modbus::checkAnswer(framing, request, bytes).fault;
            if ((early == modbus::FrameFault::OtherUnit ||
                 early == modbus::FrameFault::OtherFunction) &&
                !transport_->mayPassOver(request, lastRequest_, bytes))
                return std::nullopt;
        }
        const Clock::time_point now = Clock::now();
        if (now >= until) {
            // Nothing else came after this unit's passed-over frame, so it is restored as the
            // answer for take to check.
            if (bytes.empty() && !ownPassedOver.empty()) {
                bytes = std::move(ownPassedOver);
                return std::nullopt; // the check names what is wrong with it
            }
            return unanswered(bytes, length, bounds.whole);
        }
        const std::size_t had = bytes.size();
        if (transport_->readSome(bytes, until - now) < 0)
            return transport_->hungUp();
        // Zeros are stripped only when the read began on an empty buffer, where they would lead
        // the answer; zeros inside a frame are its bytes.
        if (had == 0)
            passZeros(bytes, zeros);
        // A read that brought only zeros, stripped above, lifts no bound.
        if (bytes.size() > had) {
            until = deadline;
            byteCame_ = true;
        }
    }
}

// The transport learns that the exchange failed and whether reply bytes came before the failure is
// handed back.
std::optional<LinkFailure> ModbusLink::failed(std::span<const std::uint8_t> request,
                                              LinkFailure failure, bool answerBytes) {
    transport_->failed(request, answerBytes);
    return failure;
}

// Replaces a failure or faulty answer with OtherFraming when the peer shows it speaks the other
// framing. Bytes in hand are judged by the transport, which may read more into `bytes` for up to
// `wait`. After silence or a hang-up, it probes once, and only while nothing was ever exchanged or
// answered on this link and no byte came in this exchange. Otherwise it returns nothing and the
// caller keeps its own result.
std::optional<LinkFailure> ModbusLink::otherFraming(std::span<const std::uint8_t> pdu,
                                                    std::span<const std::uint8_t> request,
                                                    const std::optional<LinkFailure>& failure,
                                                    std::vector<std::uint8_t>& bytes,
                                                    Clock::duration wait) {
    std::optional<std::string> named;
    if (!failure || (failure->error == DriverError::IncompleteAnswer && !bytes.empty())) {
        named = transport_->otherFramingAnswer(request, bytes, wait);
    } else if (!exchanged_ && !answered_ && !byteCame_ &&
               (failure->error == DriverError::NoAnswer ||
                failure->error == DriverError::LinkBroken)) {
        // A peer of the other framing mostly stays silent. Asked once, and only a read, never a
        // write's own request.
        exchanged_ = true;
        // The other request becomes a one-register read of the word at PDU offset 1, which in a
        // write is its start address.
        const std::vector<std::uint8_t> read =
            pdu[0] == modbus::kReadHoldingRegisters
                ? std::vector<std::uint8_t>(pdu.begin(), pdu.end())
                : modbus::readRegistersPdu(modbus::wordAt(pdu, 1), 1);
        named = transport_->askInOtherFraming(address_, read, timeout());
    }
    if (!named)
        return std::nullopt;
    return LinkFailure{DriverError::OtherFraming, *named};
}

// An answer or an exception counts as an answer, a missing one as a no-answer, a bad checksum on
// its own and other answer faults as bad answers. lastEnded_ is stamped after failures too, so
// keepGap also spaces the request after a failed one.
std::optional<LinkFailure> ModbusLink::exchange(std::span<const std::uint8_t> pdu,
                                                std::size_t answerPduBytes,
                                                std::vector<std::uint16_t>& registers) {
    UnitCounts& counts = counts_[address_];
    auto failure = exchangeOnce(pdu, answerPduBytes, registers, counts);
    lastEnded_ = Clock::now();
    if (!failure) {
        ++counts.answers;
        return failure;
    }
    switch (failure->error) {
    case DriverError::Exception:
        ++counts.answers;
        ++counts.exceptions;
        break;
    case DriverError::NoAnswer:
        ++counts.noAnswers;
        break;
    case DriverError::BadChecksum:
        ++counts.checksumErrors;
        break;
    case DriverError::BadAnswer:
    case DriverError::IncompleteAnswer:
    case DriverError::TwoAnswers:
        ++counts.badAnswers;
        break;
    default: // counted where it is found (an echo), or nothing was asked
        break;
    }
    return failure;
}

// Opens on demand, frames the request with the next transaction number, then keeps the gap,
// drains, sends and traces in that order; a failed opening or drain sends nothing. Every bound is
// measured from the instant after sending.
std::optional<LinkFailure> ModbusLink::exchangeOnce(std::span<const std::uint8_t> pdu,
                                                    std::size_t answerPduBytes,
                                                    std::vector<std::uint16_t>& registers,
                                                    UnitCounts& counts) {
    if (!isOpen())
        if (auto failure = open())
            return failure;
    const modbus::Framing framing = transport_->framing();
    const std::vector<std::uint8_t> request =
        modbus::frameAdu(framing, address_, pdu, ++transaction_);
    keepGap();
    if (auto failure = prepare(request, counts))
        return failure;
    if (auto failure = transport_->send(request, timeout()))
        return failure;
    traceRequestSent(framing, request);
    const Clock::time_point sent = Clock::now();
    ++counts.exchanges;
    heardInExchange_.clear();
    // The answer's PDU is framed as the request's is.
    const std::size_t answerBytes =
        modbus::headerLength(framing) + answerPduBytes + modbus::checksumLength(framing);
    // The whole bound is the timeout plus the transport's line time for the request and the
    // expected answer together.
    const Clock::duration bound = timeout() + transport_->allowance(request.size() + answerBytes);
    // An answer that has not begun by then cannot be whole within the bound. An echo comes
    // while the request is on the line, within the same time.
    const Clock::duration firstByte =
        std::min(bound, timeout() + transport_->firstByteAllowance(request.size()));
    const Bounds bounds{sent, firstByte, bound};
    std::vector<std::uint8_t> bytes;
    // A failed echo ends the exchange, but lastRequest_ still records the request so a later
    // exchange can pass over its late answer.
    if (auto failure = takeEcho(request, bounds, bytes, counts)) {
        lastRequest_ = request;
        // A peer of the other framing may hang up while the echo is looked for, nothing sent.
        byteCame_ = !bytes.empty();
        if (failure->error == DriverError::LinkBroken)
            if (auto named = otherFraming(pdu, request, failure, bytes, bounds.whole))
                return named;
        return failure;
    }
    const auto failure = receive(request, bounds, bytes, counts);
    lastRequest_ = request;
    return take({pdu, request, bounds}, bytes, failure, registers, counts);
}

// A whole frame at the start of `bytes` is the answer and anything after it is the rest. Before a
// failure or faulty answer is reported, the other framing gets its look. Rest that the transport
// doubts fails even a well-checked answer; an exception answer returns its code and leaves
// `registers` untouched.
std::optional<LinkFailure> ModbusLink::take(Exchanged exchanged, std::vector<std::uint8_t>& bytes,
                                            std::optional<LinkFailure> failure,
                                            std::vector<std::uint16_t>& registers,
                                            UnitCounts& counts) {
    const Clock::duration took = Clock::now() - exchanged.bounds.sent;
    const auto request = exchanged.request;
    const modbus::Framing framing = transport_->framing();
    const modbus::FrameLength length =
        modbus::frameLength(framing, modbus::Direction::Answer, bytes);
    // A whole frame at the start is the answer to check; what follows it is the transport's.
    const std::size_t answerLength =
        length.state == modbus::FrameLength::State::Known && bytes.size() >= length.bytes
            ? length.bytes
            : bytes.size();
    auto answer = std::span<const std::uint8_t>(bytes).first(answerLength);
    if (!answer.empty())
        traceAnswerReceived(framing, request, answer);
    const modbus::AnswerCheck check = modbus::checkAnswer(framing, request, answer);
    if (failure || check.outcome == modbus::AnswerCheck::Outcome::Fault)
        if (auto named =
                otherFraming(exchanged.pdu, request, failure, bytes, exchanged.bounds.whole))
            return failed(request, *named, !bytes.empty());
    // That look may have read more into `bytes`.
    answer = std::span<const std::uint8_t>(bytes).first(answerLength);
    // Both spans are taken from `bytes` anew, as a read into it may have moved its storage.
    const auto rest = std::span<const std::uint8_t>(bytes).subspan(answerLength);
    // Set before any failure is returned, so no later exchange makes the one-time probe of the
    // other framing.
    exchanged_ = true;
    if (failure)
        return failed(request, *failure, !bytes.empty());

    if (check.outcome == modbus::AnswerCheck::Outcome::Fault) {
        if (!rest.empty())
            traceFrameReceived(framing, rest, "after a faulty answer");
        return failed(request,
                      {check.fault == modbus::FrameFault::BadChecksum ? DriverError::BadChecksum
                                                                      : DriverError::BadAnswer,
                       modbus::describeFrameFault(check.fault)},
                      true);
    }
    const auto doubt = transport_->taken(request, answer, rest);
    if (!rest.empty()) {
        // Rest that begins with the answer byte for byte is traced as a copy.
        const bool copy =
            rest.size() >= answer.size() && std::equal(answer.begin(), answer.end(), rest.begin());
        traceFrameReceived(framing, rest,
                           doubt  ? "a second, different answer"
                           : copy ? "a copy of the answer, not taken again"
                                  : "after the answer, not part of it");
        // A copy of the answer is a whole frame of the unit, and accounted for as one.
        counts.strayBytes += static_cast<long>(rest.size() - hear(rest, address_));
    }
    if (doubt)
        return failed(request, *doubt, true);
    answered_ = true;
    // The time the module took beyond the line time of both frames, floored at zero: 40 ms overall
    // with 12 ms on the line gives 28 ms.
    lastAnswerTime_ = std::max(Clock::duration::zero(),
                               took - transport_->lineTime(request.size() + answer.size()));
    counts.lastAnswer = lastAnswerTime_;
    if (check.outcome == modbus::AnswerCheck::Outcome::Exception)
        return LinkFailure{DriverError::Exception, modbus::exceptionName(check.exceptionCode),
                           check.exceptionCode};
    registers = check.registers;
    return std::nullopt;
}

// Splits the range into chunks of at most kMostRegistersRead and copies each answer into `values`
// at its offset; with a limit L, L + 5 registers go as L, then 5. The first failure stops it with
// earlier chunks already copied; a count of 0 or less sends nothing.
std::optional<LinkFailure> ModbusLink::readRegisters(int first, int count, std::uint16_t* values) {
    for (int done = 0; done < count;) {
        const int chunk = std::min(count - done, modbus::kMostRegistersRead);
        std::vector<std::uint16_t> registers;
        // Function code, byte count, two bytes a register.
        if (auto failure = exchange(modbus::readRegistersPdu(first + done, chunk),
                                    2 + 2 * static_cast<std::size_t>(chunk), registers))
            return failure;
        std::copy(registers.begin(), registers.end(), values + done);
        done += chunk;
    }
    return std::nullopt;
}

// Writes in chunks of at most kMostRegistersWritten whose echoed registers are not used; a failure
// stops it with earlier chunks already written to the module.
std::optional<LinkFailure> ModbusLink::writeRegisters(int first, int count,
                                                      const std::uint16_t* values) {
    for (int done = 0; done < count;) {
        const int chunk = std::min(count - done, modbus::kMostRegistersWritten);
        std::vector<std::uint16_t> echoed;
        // Function code, start address, quantity.
        if (auto failure = exchange(
                modbus::writeRegistersPdu(
                    first + done, std::span(values + done, static_cast<std::size_t>(chunk))),
                5, echoed))
            return failure;
        done += chunk;
    }
    return std::nullopt;
}

} // namespace driver
