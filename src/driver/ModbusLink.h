#pragma once
// One Modbus link, RTU or TCP, and the discipline of its exchanges: nothing older than a request
// is read as its answer, every answer is checked against its request, and the whole wait for
// one is bounded by the answer timeout plus the frames' own time on the line.
//
// The link frames, reads and checks answers itself (modbus/Frame.h); what differs between a
// serial line and a TCP connection is its transport's (driver/Transport.h).

#include "driver/Connection.h"
#include "driver/Transport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace driver {

class ModbusLink {
public:
    // The transport that `link` names.
    ModbusLink(Link link, int address, int timeoutMilliseconds);
    ModbusLink(std::unique_ptr<Transport> transport, int address, int timeoutMilliseconds);
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    std::optional<LinkFailure> open();
    void close() { transport_->close(); }
    bool isOpen() const { return transport_->isOpen(); }

    void setAddress(int address) { address_ = address; }
    void setTimeout(int milliseconds) { timeoutMilliseconds_ = milliseconds; }
    std::string describe() const { return transport_->describe(); }

    // Function 03, split into requests of at most kMostRegistersRead registers. Opens the link
    // when it is not.
    std::optional<LinkFailure> readRegisters(int first, int count, std::uint16_t* values);
    // Function 16, split into requests of at most kMostRegistersWritten registers. Opens the
    // link when it is not.
    std::optional<LinkFailure> writeRegisters(int first, int count, const std::uint16_t* values);

private:
    using Clock = Transport::Clock;

    // One request and its checked answer; the registers of a read go to `registers`.
    std::optional<LinkFailure> exchange(std::span<const std::uint8_t> pdu, std::size_t answerBytes,
                                        std::vector<std::uint16_t>& registers);
    // Clears the way for a request: earlier bytes drained, a hung-up link opened again.
    std::optional<LinkFailure> prepare();
    // The answer's bytes within `bound`; a frame that cannot be the answer is left to the check.
    std::optional<LinkFailure> receive(const std::vector<std::uint8_t>& request,
                                       Clock::duration bound, std::vector<std::uint8_t>& answer);
    std::optional<LinkFailure> failed(LinkFailure failure);
    Transport::Timeout timeout() const { return Transport::Timeout(timeoutMilliseconds_); }

    std::unique_ptr<Transport> transport_;
    int address_;
    int timeoutMilliseconds_;
    std::uint16_t transaction_ = 0;
};

} // namespace driver
