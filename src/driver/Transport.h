#pragma once
// What a link does its own way on each kind of line: opening it, clearing the way before a
// request, how long an answer may take beyond the answer timeout, sending, which whole frames
// are passed over, and what a failed exchange leaves behind. The exchange itself
// (driver/ModbusLink.h) is the same on every one.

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
};

// The least quiet that ends a frame: below this the system's scheduling, not the line, decides
// when bytes arrive.
inline constexpr std::chrono::steady_clock::duration kShortestFrameGap =
    std::chrono::milliseconds(5);

class Transport {
public:
    using Clock = std::chrono::steady_clock;
    using Timeout = std::chrono::milliseconds; // the answer timeout

    virtual ~Transport() = default;

    virtual modbus::Framing framing() const = 0;
    // How the operator knows the link: "/dev/ttyUSB0", "COM3 (/dev/pts/4)", "127.0.0.1:1502".
    virtual std::string describe() const = 0;

    // Opens afresh, closing what was open.
    virtual std::optional<LinkFailure> open(Timeout timeout) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Clears the way for a request: what arrived before it is read and dropped. `hungUp` when
    // the other side has gone, which no failure reports.
    virtual std::optional<LinkFailure> drain(Timeout timeout, bool& hungUp) = 0;
    // What the request's and the answer's `bytes` may add to the answer timeout.
    virtual Clock::duration allowance(std::size_t bytes) const = 0;
    // How long after a whole answer bytes that follow still count as part of it.
    virtual Clock::duration trailingQuiet() const = 0;

    // All of `frame`, or the failure, which leaves the link closed.
    virtual std::optional<LinkFailure> send(std::span<const std::uint8_t> frame,
                                            Timeout timeout) = 0;
    // Appends what arrives within `wait`: bytes read, 0 for none, -1 when the other side has
    // gone.
    virtual long readSome(std::vector<std::uint8_t>& into, Clock::duration wait) = 0;
    // A whole frame that is the answer to another request, not to be taken for this one's.
    virtual bool passesOver(std::span<const std::uint8_t> request,
                            std::span<const std::uint8_t> frame) const = 0;

    // An exchange failed: what the next request must not be confused by.
    virtual void failed() = 0;
    // The other side went while an answer was awaited: closes, and says so.
    virtual LinkFailure hungUp() = 0;
};

} // namespace driver
