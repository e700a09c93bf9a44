/*
 * Carries RTU frames over a TCP connection to a serial device server. open connects and keeps one
 * lock per peer across reconnects to that peer; before each request, drain reads off late answers
 * and copies until the line has been quiet long enough. taken and failed record each exchange's
 * outcome in the RtuStep state that the next drain consults.
 */
#include "driver/RtuTcpTransport.h"

#include "driver/Descriptor.h"
#include "driver/RtuRules.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace driver {

namespace {

using namespace std::chrono_literals;
using Clock = Transport::Clock;

// A late answer is waited out for the answer timeout, but at most this long, as on a serial
// line.
constexpr Clock::duration kLongestSettle = 1000ms;

// One character's time on the server's serial line at the assumed baud and character size, in
// whole nanoseconds rounded down.
constexpr Clock::duration kAssumedCharacterTime =
    std::chrono::nanoseconds(1000000000LL * kAssumedServerCharacterBits / kAssumedServerLineBaud);

long long roundedUpMilliseconds(Clock::duration d) {
    // Rounds up, so 1.2 ms is reported as 2 ms.
    return std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

} // namespace

Clock::duration serverLineAllowance(std::size_t bytes) {
    // The frames' characters on the server's line, the t3.5 that ends the answer there, and the
    // server's forwarding.
    return kAssumedCharacterTime * static_cast<long>(bytes) + kAssumedCharacterTime * 7 / 2 +
           kServerForwarding;
}

void RtuTcpTransport::disconnect() {
    if (connection_.fd >= 0)
        ::close(connection_.fd);
    connection_ = {};
}

void RtuTcpTransport::close() {
    disconnect();
    held_.release();
    heldPeer_.clear();
}

std::optional<LinkFailure> RtuTcpTransport::open(Timeout timeout) {
    disconnect();
    // A new connection starts with nothing known of the line, so the step state and the last
    // byte's time are cleared.
    step_.reset();
    lastByte_ = {};
    if (auto failure = connectTcp(link_, timeout, connection_))
        return failure;
    // The lock is taken again only when the peer changed; reopening to the same peer keeps the
    // lock already held.
    if (heldPeer_ != connection_.peer) {
        held_.release();
        heldPeer_.clear();
        files::LockTry taken = files::tryLock(tcpLockKey(framing(), connection_.peer, 0));
        if (!taken.holder.empty() || !taken.problem.empty()) {
            disconnect();
            // A named holder means another user of that peer (InUse); without one the lock could
            // not be taken at all (CannotOpen).
            return taken.holder.empty() ? LinkFailure{DriverError::CannotOpen, taken.problem}
                                        : LinkFailure{DriverError::InUse, taken.holder};
        }
        held_ = std::move(taken.lock);
        heldPeer_ = connection_.peer;
    }
    return std::nullopt;
}

Clock::duration RtuTcpTransport::quietBefore(Frame request, bool settle, bool strays,
                                             Timeout timeout) const {
    // A stream keeps no gaps between frames: a request needs no quiet of its own.
    Clock::duration quiet{};
    if (strays)
        quiet = kServerForwarding;
    if (step_.copyCouldSatisfy(request))
        quiet = std::max(quiet, copyWindow());
    if (settle)
        quiet = std::max(
            quiet, std::max<Clock::duration>(kServerForwarding,
                                             std::min<Clock::duration>(timeout, kLongestSettle)));
    return quiet;
}

std::optional<LinkFailure> RtuTcpTransport::drain(Frame request, Timeout timeout, bool& hungUp,
                                                  std::vector<std::uint8_t>& dropped) {
    const bool settle = step_.settles(request);
    bool strays = false;
    const Clock::time_point start = Clock::now();
    Clock::time_point quietUntil{}; // no byte had come by then
    for (;;) {
        // Recomputed on each turn, because a stray byte can lengthen the quiet needed and every
        // byte moves lastByte_ forward.
        const Clock::duration quiet = quietBefore(request, settle, strays, timeout);
        const Clock::time_point from = step_.quietFrom(settle, lastByte_);
        const Clock::time_point quietFrom = from + quiet;
        const Clock::time_point giveUp =
            start + quiet + timeout + allowance(modbus::kLongestRtuFrame);
        const Clock::time_point asked = Clock::now();
        const Clock::duration wait =
            std::max(Clock::duration::zero(), std::min(quietFrom, giveUp) - asked);
        const long n = readSome(dropped, wait);
        if (n < 0) {
            // A closed connection is not a failure of the drain; it is reported through hungUp for
            // the caller to handle.
            hungUp = true;
            return std::nullopt;
        }
        if (n > 0) {
            strays = true;
            step_.bytesBeforeRequest();
        } else {
            // Records how far the quiet reached; the loop ends only when a read brought nothing
            // and quietFrom has passed.
            quietUntil = asked + wait;
            if (Clock::now() >= quietFrom)
                break;
        }
        if (Clock::now() >= giveUp)
            return LinkFailure{DriverError::LineBusy,
                               std::to_string(roundedUpMilliseconds(Clock::now() - start)) + " ms" +
                                   (step_.afterFailure() ? " after a failed exchange" : "")};
    }
    // Tells the step state whether the line stayed quiet for a whole copy window after its last
    // byte, which counts toward proving that no copies come.
    step_.inStep(quietUntil >= lastByte_ + copyWindow());
    return std::nullopt;
}

std::optional<LinkFailure> RtuTcpTransport::send(Frame frame, Timeout timeout) {
    if (const int error = writeAll(connection_.fd, Descriptor::Socket, frame, timeout)) {
        // A failed write drops the connection along with the LinkBroken failure.
        disconnect();
        return LinkFailure{DriverError::LinkBroken, std::strerror(error)};
    }
    return std::nullopt;
}

long RtuTcpTransport::readSome(std::vector<std::uint8_t>& into, Clock::duration wait) {
    const long n = driver::readSome(connection_.fd, into, wait);
    // Only reads that brought bytes move lastByte_, from which drain measures its quiet.
    if (n > 0)
        lastByte_ = Clock::now();
    return n;
}

bool RtuTcpTransport::passesOver(Frame request, Frame earlier, Frame frame) const {
    return rtu::passesOver(request, earlier, frame);
}

bool RtuTcpTransport::mayPassOver(Frame request, Frame earlier, Frame start) const {
    return rtu::mayPassOver(request, earlier, start);
}

std::optional<LinkFailure> RtuTcpTransport::taken(Frame request, Frame answer, Frame rest) {
    return step_.taken(request, answer, rest);
}

void RtuTcpTransport::failed(Frame request, bool answerBytes) {
    step_.failed(request, answerBytes);
}

LinkFailure RtuTcpTransport::hungUp() {
    disconnect();
    return {DriverError::LinkBroken, "the connection was closed"};
}

std::optional<std::string> RtuTcpTransport::otherFramingAnswer(Frame request,
                                                               std::vector<std::uint8_t>& bytes,
                                                               Clock::duration wait) {
    return otherFramingAnswerOn(link_, connection_.fd, request, bytes, wait);
}

std::optional<std::string> RtuTcpTransport::askInOtherFraming(int unit, Frame pdu,
                                                              Timeout timeout) {
    // A Modbus TCP server answers within the timeout and its own short allowance.
    return driver::askInOtherFraming(link_, unit, pdu, timeout,
                                     timeout + std::chrono::milliseconds(20));
}

} // namespace driver
