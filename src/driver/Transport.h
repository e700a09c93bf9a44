#pragma once
// What a link does its own way on each kind of line: opening it, clearing the way before a
// request, how long an answer may take beyond the answer timeout, sending, which whole frames
// are passed over, and what a taken answer or a failed exchange leaves behind. The exchange
// itself (driver/ModbusLink.h) is the same on every one; the rules are in docs/protocol.md.

#include "driver/Errors.h"
#include "modbus/Frame.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace driver {

struct LinkFailure {
    DriverError error;
    std::string reason;
    int exceptionCode = 0; // of a Modbus exception
};

// Whether a whole frame is as it was sent, as far as it tells: on RTU its CRC holds; a TCP frame
// carries no checksum of its own.
inline bool frameIntact(modbus::Framing framing, std::span<const std::uint8_t> frame) {
    if (framing == modbus::Framing::Tcp)
        return true;
    return frame.size() >= 4 && modbus::crc16(frame.first(frame.size() - 2)) ==
                                    (frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
}

class Transport {
public:
    using Clock = std::chrono::steady_clock;
    using Timeout = std::chrono::milliseconds; // the answer timeout
    using Frame = std::span<const std::uint8_t>;

    virtual ~Transport() = default;

    virtual modbus::Framing framing() const = 0;
    // How the operator knows the link: "/dev/ttyUSB0", "COM3 (/dev/pts/4)", "127.0.0.1:1502".
    virtual std::string describe() const = 0;

    // Opens afresh, closing what was open.
    virtual std::optional<LinkFailure> open(Timeout timeout) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Clears the way for `request`: what arrived before it is read, appended to `dropped` and
    // not taken for anything. `hungUp` when the other side has gone, which no failure reports.
    virtual std::optional<LinkFailure> drain(Frame request, Timeout timeout, bool& hungUp,
                                             std::vector<std::uint8_t>& dropped) = 0;
    // What the request's and the answer's `bytes` may add to the answer timeout.
    virtual Clock::duration allowance(std::size_t bytes) const = 0;
    // Within the answer timeout plus this, counted from the request's sending, the first byte
    // of an answer arrives or none is coming: the request's own time on the line and the gap
    // that ends it, that byte's own time and the adapter's latency. No later than the whole
    // answer's allowance by default, for a stream, whose frames come whole.
    virtual Clock::duration firstByteAllowance(std::size_t requestBytes) const {
        return allowance(requestBytes);
    }
    // The part of an exchange that `bytes` take on the line itself, with the gap that ends
    // the answer: what is left of its time is the module's. A stream has none of its own.
    virtual Clock::duration lineTime(std::size_t) const { return Clock::duration::zero(); }

    // All of `frame`, or the failure, which leaves the link closed.
    virtual std::optional<LinkFailure> send(Frame frame, Timeout timeout) = 0;
    // Appends what arrives within `wait`: bytes read, 0 for none, -1 when the other side has
    // gone.
    virtual long readSome(std::vector<std::uint8_t>& into, Clock::duration wait) = 0;

    // A whole frame that answers another request than `request`, not to be taken for its
    // answer; `earlier` is the request sent before it, empty when there was none.
    virtual bool passesOver(Frame request, Frame earlier, Frame frame) const = 0;
    // Whether a frame that begins with `start` may still turn out to be one passed over.
    virtual bool mayPassOver(Frame request, Frame earlier, Frame start) const = 0;

    // `answer` passed every check of `request` and is taken; `rest` arrived after it in the
    // same reads. A failure when `rest` makes the answer itself doubtful.
    virtual std::optional<LinkFailure> taken(Frame request, Frame answer, Frame rest) = 0;
    // The exchange of `request` failed: what the next request must not be confused by.
    // `answerBytes` when any byte arrived that no frame passed over accounts for.
    virtual void failed(Frame request, bool answerBytes) = 0;
    // The other side went while an answer was awaited: closes, and says so.
    virtual LinkFailure hungUp() = 0;

    // A peer of the other framing, which only a link over TCP can meet. `bytes` came back for
    // `request` and failed its check: the text that names the form to use when they are the
    // other framing's answer to it, read on within `wait` for the rest of one.
    virtual std::optional<std::string> otherFramingAnswer(Frame /*request*/,
                                                          std::vector<std::uint8_t>& /*bytes*/,
                                                          Clock::duration /*wait*/) {
        return std::nullopt;
    }
    // The link's first exchange got no byte at all: `pdu`, a read of `unit`, asked once in the
    // other framing on a connection of its own; the text that names the form when it is
    // answered.
    virtual std::optional<std::string> askInOtherFraming(int /*unit*/, Frame /*pdu*/,
                                                         Timeout /*timeout*/) {
        return std::nullopt;
    }
};

} // namespace driver
