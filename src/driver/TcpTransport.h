#pragma once
// Modbus TCP to a gateway or the simulator. A stream has no gaps, so the transaction id tells a
// late answer from the awaited one, and after a failure only a new connection is surely in step.

#include "driver/Connection.h"
#include "driver/Transport.h"

namespace driver {

class TcpTransport final : public Transport {
public:
    explicit TcpTransport(TcpLink link) : link_(std::move(link)) {}
    ~TcpTransport() override { close(); }
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    modbus::Framing framing() const override { return modbus::Framing::Tcp; }
    std::string describe() const override { return describeLink(link_); }

    // Tries each address the host has, each within the answer timeout.
    std::optional<LinkFailure> open(Timeout timeout) override;
    void close() override;
    bool isOpen() const override { return fd_ >= 0; }

    std::optional<LinkFailure> drain(Timeout timeout, bool& hungUp) override;
    // TCP has no line speed; what a gateway may add to the answer timeout.
    Clock::duration allowance(std::size_t) const override { return kTcpAllowance; }
    Clock::duration trailingQuiet() const override { return kShortestFrameGap; }

    std::optional<LinkFailure> send(std::span<const std::uint8_t> frame, Timeout timeout) override;
    long readSome(std::vector<std::uint8_t>& into, Clock::duration wait) override;
    bool passesOver(std::span<const std::uint8_t> request,
                    std::span<const std::uint8_t> frame) const override;

    void failed() override;
    LinkFailure hungUp() override;

private:
    static constexpr Clock::duration kTcpAllowance = std::chrono::milliseconds(20);

    TcpLink link_;
    int fd_ = -1;
};

} // namespace driver
