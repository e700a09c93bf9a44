#pragma once
// Modbus RTU on a serial line. Frames end in silence and carry no request number, so the line's
// quiet keeps exchanges apart: t3.5 before every request, longer where a late or repeated
// answer could still be taken for the next request's (docs/protocol.md).

#include "driver/Connection.h"
#include "driver/RtuRules.h"
#include "driver/Transport.h"
#include "files/Lock.h"
#include "modbus/Sniffer.h"
#include "serial/SerialLine.h"

#include <optional>
#include <set>

namespace driver {

// The line's own silence between frames: 3.5 characters, fixed at 1.75 ms above 19200 baud.
Transport::Clock::duration frameGapOf(const SerialLink& link);

// How long a USB serial adapter holds received bytes before it passes them on (its latency
// timer, in sysfs under `sysRoot`); nothing for a device that has none.
std::optional<std::chrono::milliseconds> latencyTimerOf(const std::string& device,
                                                        const std::string& sysRoot = "/sys");

// The key of a serial line's lock: its device however it is named (a link under
// /dev/serial/by-id, a COMn port).
std::string lineLockKey(const std::string& device);

// The quiet before a request that a copy of the last answer would satisfy: long enough for a
// copy sent back to back to have arrived, through an adapter's latency timer too.
Transport::Clock::duration copyWindowFor(std::optional<std::chrono::milliseconds> latencyTimer);

class SerialTransport final : public Transport {
public:
    explicit SerialTransport(SerialLink link);
    ~SerialTransport() override { close(); }
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;

    modbus::Framing framing() const override { return modbus::Framing::Rtu; }
    std::string describe() const override { return describeLink(link_); }

    // Resolves a COMn port afresh: an adapter may come back as another device. The line is
    // held while open: its lock, and the kernel's exclusive mode against other programs.
    std::optional<LinkFailure> open(Timeout timeout) override;
    void close() override;
    bool isOpen() const override { return line_.isOpen(); }

    std::optional<LinkFailure> drain(Frame request, Timeout timeout, bool& hungUp,
                                     std::vector<std::uint8_t>& dropped) override;
    // The frames' characters on the line, and the gap that ends the answer.
    Clock::duration allowance(std::size_t bytes) const override;
    Clock::duration lineTime(std::size_t bytes) const override { return allowance(bytes); }
    // The request's characters and the gap after it, one character, and the adapter's latency
    // timer (1 ms where it has none that sysfs tells).
    Clock::duration firstByteAllowance(std::size_t requestBytes) const override;

    std::optional<LinkFailure> send(Frame frame, Timeout timeout) override;
    long readSome(std::vector<std::uint8_t>& into, Clock::duration wait) override;

    // Another unit's frame, or a late answer to the request before that this one's answer
    // cannot be; its checksum must hold.
    bool passesOver(Frame request, Frame earlier, Frame frame) const override;
    bool mayPassOver(Frame request, Frame earlier, Frame start) const override;

    std::optional<LinkFailure> taken(Frame request, Frame answer, Frame rest) override;
    void failed(Frame request, bool answerBytes) override;
    LinkFailure hungUp() override;

    // The quiet before a request that a copy of the last answer would satisfy, as the open
    // port needs it.
    Clock::duration copyWindow() const { return copyWindowFor(latencyTimer_); }
    // The quiet `request` needs before it goes out, the line being in step.
    Clock::duration quietBefore(Frame request) const { return quietBefore(request, false, {}); }

private:
    Clock::duration characterTime() const;
    Clock::duration settleTime(Timeout timeout) const;
    // The quiet `request` needs before it goes out.
    Clock::duration quietBefore(Frame request, bool settle, Timeout timeout) const;
    // What the opening quiet heard: `bytes` came at `at` (none: the line was quiet until then,
    // or left); another master's requests among them fail the exchange before it is sent.
    std::optional<LinkFailure> openingHeard(std::span<const std::uint8_t> bytes,
                                            Clock::time_point at, bool last);

    SerialLink link_;
    serial::SerialLine line_;
    files::Lock held_; // the line's, while it is open
    std::optional<std::chrono::milliseconds> latencyTimer_;
    Clock::time_point lastByte_{}; // the last byte received
    RtuStep step_; // what keeps the next exchange in step, since the line was opened
    // From the opening until the first request is sent: frames heard are another master's.
    std::optional<modbus::FrameSniffer> opening_;
    Clock::time_point openedAt_{};
};

} // namespace driver
