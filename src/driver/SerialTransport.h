#pragma once
// Modbus RTU on a serial line. Frames end in silence, so before a request the line must have
// been quiet for a frame gap, and after a failed exchange for the longer settle time, so that a
// late answer is not taken for the next request's.

#include "driver/Connection.h"
#include "driver/Transport.h"
#include "serial/SerialLine.h"

namespace driver {

class SerialTransport final : public Transport {
public:
    explicit SerialTransport(SerialLink link);

    modbus::Framing framing() const override { return modbus::Framing::Rtu; }
    std::string describe() const override { return describeLink(link_); }

    // Resolves a COMn port afresh: an adapter may come back as another device.
    std::optional<LinkFailure> open(Timeout timeout) override;
    void close() override { line_.close(); }
    bool isOpen() const override { return line_.isOpen(); }

    std::optional<LinkFailure> drain(Timeout timeout, bool& hungUp) override;
    // The frames' characters on the line, and the gap that ends the answer.
    Clock::duration allowance(std::size_t bytes) const override;
    Clock::duration trailingQuiet() const override { return frameGap(); }

    std::optional<LinkFailure> send(std::span<const std::uint8_t> frame, Timeout timeout) override;
    long readSome(std::vector<std::uint8_t>& into, Clock::duration wait) override;
    // A unit answers only the request last sent to it.
    bool passesOver(std::span<const std::uint8_t>, std::span<const std::uint8_t>) const override {
        return false;
    }

    void failed() override;
    LinkFailure hungUp() override;

private:
    Clock::duration characterTime() const;
    Clock::duration frameGap() const;
    Clock::duration settleTime(Timeout timeout) const;
    std::optional<LinkFailure> waitForQuiet(Clock::duration quiet, Clock::duration longest,
                                            bool& hungUp);

    SerialLink link_;
    serial::SerialLine line_;
    bool settle_ = false;              // an exchange failed: wait for the line to go quiet
    Clock::time_point lastActivity_{}; // the last byte received, or the last failure
};

} // namespace driver
