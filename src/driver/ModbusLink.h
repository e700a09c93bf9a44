#pragma once
// One Modbus link, RTU or TCP, and the discipline of its exchanges: an answer is taken as soon as
// it is whole and passes every check against its request, nothing older than a request is taken
// for its answer, and the whole wait for one is bounded by the answer timeout plus the frames'
// own time on the line, its first byte's by the answer timeout plus the request's
// (docs/protocol.md).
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
    using Clock = Transport::Clock;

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
    modbus::Framing framing() const { return transport_->framing(); }

    // Function 03, split into requests of at most kMostRegistersRead registers. Opens the link
    // when it is not.
    std::optional<LinkFailure> readRegisters(int first, int count, std::uint16_t* values);
    // Function 16, split into requests of at most kMostRegistersWritten registers. Opens the
    // link when it is not.
    std::optional<LinkFailure> writeRegisters(int first, int count, const std::uint16_t* values);

    // The units, other than the one asked, whose whole frames the link passed over or dropped
    // since the last call, each once in the order heard: a module that answered later than
    // its wait, or one that talks on the line unasked.
    std::vector<int> takeUnitsHeard();

    // Reads what arrives within `wait` and notes the unit of every whole frame in it, the unit
    // asked last too: answers still on their way before the link is closed or set otherwise.
    void listen(Clock::duration wait);

    // How long the module took over the last answer taken: from its request sent to the
    // answer whole, less what both frames take on the line.
    Clock::duration lastAnswerTime() const { return lastAnswerTime_; }

private:
    // One request and its checked answer; the registers of a read go to `registers`.
    std::optional<LinkFailure> exchange(std::span<const std::uint8_t> pdu, std::size_t answerBytes,
                                        std::vector<std::uint16_t>& registers);
    // Clears the way for `request`: earlier bytes drained, a hung-up link opened again.
    std::optional<LinkFailure> prepare(std::span<const std::uint8_t> request);
    // From the request's sending: the first byte of an answer by `firstByte`, the whole by
    // `whole`.
    struct Bounds {
        Clock::duration firstByte, whole;
    };
    // The bytes that came back within the bounds, frames passed over taken out: the answer
    // whole at their start, or a start that cannot become it, which is left to the check.
    std::optional<LinkFailure> receive(std::span<const std::uint8_t> request, Bounds bounds,
                                       std::vector<std::uint8_t>& bytes);
    std::optional<LinkFailure> failed(std::span<const std::uint8_t> request, LinkFailure failure,
                                      bool answerBytes);
    // The failure of the first exchange, or of any whose bytes fit the other framing, when the
    // peer turns out to speak that framing: OtherFraming, naming the form to use.
    std::optional<LinkFailure> otherFraming(std::span<const std::uint8_t> pdu,
                                            std::span<const std::uint8_t> request,
                                            const std::optional<LinkFailure>& failure,
                                            std::vector<std::uint8_t>& bytes, Clock::duration wait);
    // Notes the units of the whole frames at the start of `bytes`, other than `unit`.
    void hear(std::span<const std::uint8_t> bytes, int unit);
    // "; module 4 answered in that time" when units were heard while the answer was awaited.
    std::string heardMeanwhile() const;
    Transport::Timeout timeout() const { return Transport::Timeout(timeoutMilliseconds_); }

    std::unique_ptr<Transport> transport_;
    int address_;
    int timeoutMilliseconds_;
    std::uint16_t transaction_ = 0;
    std::vector<std::uint8_t> lastRequest_; // the request sent last
    std::vector<int> heard_;                // since takeUnitsHeard
    std::vector<int> heardInExchange_;      // while the last answer was awaited
    Clock::duration lastAnswerTime_{};
    bool exchanged_ = false; // a request was sent and its answer awaited
    bool answered_ = false;  // an answer (an exception too) was taken
};

} // namespace driver
