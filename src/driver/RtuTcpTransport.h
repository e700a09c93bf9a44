#pragma once
// RTU frames over TCP, to a serial device server in transparent mode: RTU's discipline (the CRC,
// the copy window, frames of other units and late answers passed over) on a stream that keeps
// no gaps, and TCP's connection, opened again when it hung up (docs/protocol.md).

#include "driver/Connection.h"
#include "driver/SerialTransport.h"
#include "driver/TcpConnect.h"
#include "driver/Transport.h"
#include "files/Lock.h"

namespace driver {

// The serial line behind the server is of a speed the link does not know: every wait assumes
// the slowest line a module is commonly set to, with parity or a second stop bit.
inline constexpr int kAssumedServerLineBaud = 9600;
inline constexpr int kAssumedServerCharacterBits = 11;
// What the server itself may add: it passes bytes on once its line has been quiet for a while
// or its buffer is full.
inline constexpr Transport::Clock::duration kServerForwarding = std::chrono::milliseconds(20);

// What `bytes` of RTU frames over a server's line may add to the answer timeout.
Transport::Clock::duration serverLineAllowance(std::size_t bytes);

class RtuTcpTransport final : public Transport {
public:
    explicit RtuTcpTransport(TcpLink link) : link_(std::move(link)) {}
    ~RtuTcpTransport() override { close(); }
    RtuTcpTransport(const RtuTcpTransport&) = delete;
    RtuTcpTransport& operator=(const RtuTcpTransport&) = delete;

    modbus::Framing framing() const override { return modbus::Framing::Rtu; }
    std::string describe() const override { return describeLink(link_); }

    // The whole peer is held while open: the server's serial line is one line.
    std::optional<LinkFailure> open(Timeout timeout) override;
    void close() override;
    bool isOpen() const override { return connection_.fd >= 0; }

    // What waits on the stream is dropped at once. Bytes that keep coming are waited out until
    // they stop for kServerForwarding, a failed exchange's late answer as on a serial line; a
    // stream that never falls quiet is LineBusy.
    std::optional<LinkFailure> drain(Frame request, Timeout timeout, bool& hungUp,
                                     std::vector<std::uint8_t>& dropped) override;
    Clock::duration allowance(std::size_t bytes) const override {
        return serverLineAllowance(bytes);
    }

    std::optional<LinkFailure> send(Frame frame, Timeout timeout) override;
    long readSome(std::vector<std::uint8_t>& into, Clock::duration wait) override;
    bool passesOver(Frame request, Frame earlier, Frame frame) const override;
    bool mayPassOver(Frame request, Frame earlier, Frame start) const override;
    std::optional<LinkFailure> taken(Frame request, Frame answer, Frame rest) override;
    void failed(Frame request, bool answerBytes) override;
    LinkFailure hungUp() override;

    // An MBAP header of protocol 0 whose length fits, or a Modbus TCP answer on a connection of
    // its own.
    std::optional<std::string> otherFramingAnswer(Frame request, std::vector<std::uint8_t>& bytes,
                                                  Clock::duration wait) override;
    std::optional<std::string> askInOtherFraming(int unit, Frame pdu, Timeout timeout) override;

    // The quiet before a request that a copy of the last answer would satisfy.
    static Clock::duration copyWindow() {
        return copyWindowFor(
            std::chrono::duration_cast<std::chrono::milliseconds>(kServerForwarding));
    }

private:
    // The connection alone; the peer's lock stays held through a reconnection.
    void disconnect();
    Clock::duration quietBefore(Frame request, bool settle, bool strays, Timeout timeout) const;

    TcpLink link_;
    TcpConnection connection_;
    files::Lock held_;     // the peer's, from the first opening
    std::string heldPeer_; // whose lock `held_` is
    Clock::time_point lastByte_{};
    RtuStep step_; // what keeps the next exchange in step, since the connection was opened
};

} // namespace driver
