#pragma once
// Modbus TCP to a gateway or the simulator. A stream has no gaps, so the transaction id tells a
// late answer from the awaited one, and a stream that is not at the start of a frame is in step
// again only on a new connection.

#include "driver/Connection.h"
#include "driver/Transport.h"
#include "files/Lock.h"

#include <map>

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
    // Lets go of the units held too.
    void close() override;
    bool isOpen() const override { return fd_ >= 0; }

    // Takes the lock of the request's unit first, when it is not held yet: every unit asked is
    // held until the link is closed, so that no other program writes a module between two of
    // this one's requests to it. Whole frames waiting are dropped; bytes that cannot start one, or
    // a frame that does not complete within the allowance, are dropped with the connection, and a
    // new one is opened.
    std::optional<LinkFailure> drain(Frame request, Timeout timeout, bool& hungUp,
                                     std::vector<std::uint8_t>& dropped) override;
    // TCP has no line speed; what a gateway may add to the answer timeout.
    Clock::duration allowance(std::size_t) const override { return kTcpAllowance; }

    std::optional<LinkFailure> send(Frame frame, Timeout timeout) override;
    long readSome(std::vector<std::uint8_t>& into, Clock::duration wait) override;
    // Another transaction's frame.
    bool passesOver(Frame request, Frame earlier, Frame frame) const override;
    bool mayPassOver(Frame request, Frame earlier, Frame start) const override;

    // What came after the answer is where the next drain starts.
    std::optional<LinkFailure> taken(Frame request, Frame answer, Frame rest) override;
    void failed(Frame request, bool answerBytes) override;
    LinkFailure hungUp() override;

    // An RTU frame whose CRC fits, or an RTU answer on a connection of its own.
    std::optional<std::string> otherFramingAnswer(Frame request, std::vector<std::uint8_t>& bytes,
                                                  Clock::duration wait) override;
    std::optional<std::string> askInOtherFraming(int unit, Frame pdu, Timeout timeout) override;

private:
    static constexpr Clock::duration kTcpAllowance = std::chrono::milliseconds(20);

    // The connection alone: a reconnection after a failed exchange keeps the units held.
    void disconnect();
    std::optional<LinkFailure> holdUnit(int unit);

    TcpLink link_;
    int fd_ = -1;
    std::string peer_;                 // "127.0.0.1:1502" as connected, whatever the host's name
    std::map<int, files::Lock> held_;  // by unit
    std::vector<std::uint8_t> unread_; // read after the last answer, not yet looked at
};

} // namespace driver
