/*
 * Implements Modbus TCP on one socket. open connects through connectTcp and records the numeric
 * peer, and holdUnit uses that peer in the lock key of each unit a request names. drain reads what
 * is waiting and drops whole frames; bytes that cannot start a frame, or a frame still incomplete
 * after kTcpAllowance, make it reconnect. An answer is told from a late one by its first two
 * bytes, the MBAP transaction id. Bytes after a taken answer wait in unread_ for the next drain,
 * and a failed exchange drops only the connection, so units stay held until close.
 */
#include "driver/TcpTransport.h"

#include "driver/Descriptor.h"
#include "driver/RtuTcpTransport.h"
#include "driver/TcpConnect.h"

#include <cstring>
#include <unistd.h>

namespace driver {

std::optional<LinkFailure> TcpTransport::open(Timeout timeout) {
    // Disconnecting first makes open replace any open socket; if connectTcp fails the link stays
    // closed, while held_ keeps its locks.
    disconnect();
    TcpConnection connection;
    // peer_ is left as it was when the connection fails.
    if (auto failure = connectTcp(link_, timeout, connection))
        return failure;
    fd_ = connection.fd;
    peer_ = std::move(connection.peer);
    return std::nullopt;
}

void TcpTransport::disconnect() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    unread_.clear();
}

void TcpTransport::close() {
    disconnect();
    held_.clear();
}

std::optional<LinkFailure> TcpTransport::holdUnit(int unit) {
    // A unit already held costs no second lock attempt, so the lock is taken at most once per unit
    // between closes.
    if (held_.count(unit))
        return std::nullopt;
    // The key is built from peer_, so this needs a successful open first; a non-empty holder means
    // another program has the lock (InUse), any other problem is CannotOpen.
    files::LockTry taken = files::tryLock(tcpLockKey(framing(), peer_, unit));
    if (!taken.holder.empty())
        return LinkFailure{DriverError::InUse, taken.holder};
    if (!taken.problem.empty())
        return LinkFailure{DriverError::CannotOpen, taken.problem};
    held_.emplace(unit, std::move(taken.lock));
    return std::nullopt;
}

std::optional<LinkFailure> TcpTransport::drain(Frame request, Timeout timeout, bool& hungUp,
                                               std::vector<std::uint8_t>& dropped) {
    if (auto failure = holdUnit(modbus::unitOf(framing(), request)))
        return failure;
    // The moved-from vector is cleared so that unread_ is surely empty whatever the move left in
    // it.
    std::vector<std::uint8_t> stream = std::move(unread_);
    unread_.clear();
    // A stream has no gaps to wait for: whatever is there now is older than the request.
    long n = 0;
    // A zero wait collects only bytes that have already arrived; the loop ends at 0, nothing more,
    // or -1, the peer has gone.
    while ((n = readSome(stream, {})) > 0) {
    }
    hungUp = n < 0;
    if (hungUp)
        return std::nullopt;
    // giveUp bounds how long a frame begun before the request may take to complete.
    const Clock::time_point giveUp = Clock::now() + kTcpAllowance;
    // For example, 12 bytes of one whole answer followed by 3 more: the 12 are dropped and the
    // loop runs again, then the 3 are read on until they make a frame, prove invalid, or giveUp
    // passes.
    for (;;) {
        const modbus::FrameLength length =
            modbus::frameLength(framing(), modbus::Direction::Answer, stream);
        const bool whole =
            length.state == modbus::FrameLength::State::Known && stream.size() >= length.bytes;
        if (whole) {
            dropped.insert(dropped.end(), stream.begin(),
                           stream.begin() + static_cast<long>(length.bytes));
            stream.erase(stream.begin(), stream.begin() + static_cast<long>(length.bytes));
            continue;
        }
        if (stream.empty())
            return std::nullopt;
        // Whatever follows such bytes could be read only out of step.
        if (length.state == modbus::FrameLength::State::Invalid || Clock::now() >= giveUp) {
            // Everything left is dropped and open reconnects, clearing unread_ but keeping the
            // held units; open's failure, if any, becomes drain's.
            dropped.insert(dropped.end(), stream.begin(), stream.end());
            return open(timeout);
        }
        // A read of 0 bytes goes round again, where the giveUp test ends the wait.
        if ((n = readSome(stream, giveUp - Clock::now())) < 0) {
            hungUp = true;
            return std::nullopt;
        }
    }
}

std::optional<LinkFailure> TcpTransport::send(Frame frame, Timeout timeout) {
    // A nonzero error number from writeAll closes the socket, so a failed send leaves the link
    // closed.
    if (const int error = writeAll(fd_, Descriptor::Socket, frame, timeout)) {
        disconnect();
        return LinkFailure{DriverError::LinkBroken, std::strerror(error)};
    }
    return std::nullopt;
}

long TcpTransport::readSome(std::vector<std::uint8_t>& into, Clock::duration wait) {
    return driver::readSome(fd_, into, wait);
}

bool TcpTransport::passesOver(Frame request, Frame, Frame frame) const {
    // Only the transaction id is compared: any other id is another transaction's frame. It reads
    // two bytes, so `frame` must hold at least two.
    return frame[0] != request[0] || frame[1] != request[1];
}

bool TcpTransport::mayPassOver(Frame request, Frame earlier, Frame start) const {
    // With fewer than two bytes the id is not yet known, so the frame may still turn out to be
    // passed over.
    return start.size() < 2 || passesOver(request, earlier, start);
}

std::optional<LinkFailure> TcpTransport::taken(Frame, Frame, Frame rest) {
    // Kept as the start of the next drain's stream.
    unread_.assign(rest.begin(), rest.end());
    return std::nullopt;
}

void TcpTransport::failed(Frame, bool) {
    // The stream may hold the rest of a frame: only a new connection is surely in step.
    disconnect();
}

LinkFailure TcpTransport::hungUp() {
    disconnect();
    return {DriverError::LinkBroken, "the connection was closed"};
}

std::optional<std::string> TcpTransport::otherFramingAnswer(Frame request,
                                                            std::vector<std::uint8_t>& bytes,
                                                            Clock::duration wait) {
    return otherFramingAnswerOn(link_, fd_, request, bytes, wait);
}

std::optional<std::string> TcpTransport::askInOtherFraming(int unit, Frame pdu, Timeout timeout) {
    // The peer gets the answer timeout plus what the longest RTU frame may take on a serial line
    // behind it.
    return driver::askInOtherFraming(link_, unit, pdu, timeout,
                                     timeout + serverLineAllowance(modbus::kLongestRtuFrame));
}

} // namespace driver
