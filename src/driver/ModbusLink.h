#pragma once
// One Modbus link, RTU or TCP, and the discipline of its exchanges: nothing older than a request
// is read as its answer, every answer is checked against its request, and the whole wait for
// one is bounded by the answer timeout plus the frames' own time on the line.
//
// The serial line is set by serial::SerialLine; the link frames, sends, reads and checks frames
// itself (modbus/Frame.h), and opens TCP sockets itself.

#include "driver/Connection.h"
#include "driver/Errors.h"
#include "serial/SerialLine.h"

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

class ModbusLink {
public:
    ModbusLink(Link link, int address, int timeoutMilliseconds);
    ~ModbusLink();
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    // Resolves a COMn port afresh: an adapter may come back as another device.
    std::optional<LinkFailure> open();
    void close();
    bool isOpen() const { return fd_ >= 0; }

    void setAddress(int address) { address_ = address; }
    void setTimeout(int milliseconds) { timeoutMilliseconds_ = milliseconds; }
    const Link& link() const { return link_; }

    // Function 03, split into requests of at most kMostRegistersRead registers. Opens the link
    // when it is not.
    std::optional<LinkFailure> readRegisters(int first, int count, std::uint16_t* values);
    // Function 16, split into requests of at most kMostRegistersWritten registers. Opens the
    // link when it is not.
    std::optional<LinkFailure> writeRegisters(int first, int count, const std::uint16_t* values);

private:
    using Clock = std::chrono::steady_clock;

    // One request and its checked answer; the registers of a read go to `registers`.
    std::optional<LinkFailure> exchange(std::span<const std::uint8_t> pdu, std::size_t answerBytes,
                                        std::vector<std::uint16_t>& registers);
    std::optional<LinkFailure> openSerial(SerialLink& serial);
    std::optional<LinkFailure> openTcp(const TcpLink& tcp);
    // Clears the way for a request: earlier bytes drained, a hung-up link opened again.
    std::optional<LinkFailure> prepare();
    std::optional<LinkFailure> waitForQuiet(Clock::duration quiet, Clock::duration longest,
                                            bool& hungUp);
    std::optional<LinkFailure> send(const std::vector<std::uint8_t>& frame);
    // The answer's bytes within `bound`; a frame that cannot be the answer is left to the check.
    std::optional<LinkFailure> receive(const std::vector<std::uint8_t>& request,
                                       Clock::duration bound, std::vector<std::uint8_t>& answer);
    // Reads what is there within `wait`: bytes read, 0 for none, -1 when the link hung up.
    long readSome(std::vector<std::uint8_t>& into, Clock::duration wait);
    std::optional<LinkFailure> failed(LinkFailure failure);

    Clock::duration characterTime() const;
    Clock::duration frameGap() const;
    Clock::duration settleTime() const;
    Clock::duration allowance(std::size_t bytes) const;

    Link link_;
    int address_;
    int timeoutMilliseconds_;
    serial::SerialLine line_; // RTU only
    int fd_ = -1;             // the line's or the socket
    std::uint16_t transaction_ = 0;
    bool settle_ = false;              // an exchange failed: wait for the line to go quiet
    Clock::time_point lastActivity_{}; // the last byte received, or the last failure
};

} // namespace driver
