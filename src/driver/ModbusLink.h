#pragma once
// One Modbus link, RTU or TCP, and the discipline of its exchanges: an answer is taken as soon as
// it is whole and passes every check against its request, nothing older than a request is taken
// for its answer, and the whole wait for one is bounded by the answer timeout plus the frames'
// own time on the line, its first byte's by the answer timeout plus the request's
// (docs/protocol.md). What the wire adds is the link's too: an adapter's echo of the request
// taken away before the answer is read, an unbiased line's zeros before it passed over, the
// connection's gap kept between transactions, and each unit's counts of what it saw.
//
// The link frames, reads and checks answers itself (modbus/Frame.h); what differs between a
// serial line and a TCP connection is its transport's (driver/Transport.h).

#include "driver/Connection.h"
#include "driver/Transport.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace driver {

// What the link has seen of one unit since its counts were last reset (docs/protocol.md).
struct UnitCounts {
    long exchanges = 0;      // requests sent
    long answers = 0;        // answers taken, Modbus exceptions too
    long exceptions = 0;     // of them, Modbus exceptions
    long noAnswers = 0;      // nothing within the answer timeout
    long checksumErrors = 0; // answers whose CRC did not fit
    long badAnswers = 0;     // incomplete, of another shape, or twice with different frames
    long echoes = 0;         // requests that came back before the answer, as sent
    long echoMismatches = 0; // requests that came back otherwise than sent
    long zeroLedAnswers = 0; // answers with 0x00 bytes before their unit address
    long leadingZeros = 0;   // those bytes, and any before an echo, all told
    long strayBytes = 0;     // bytes before or after frames that no frame accounts for
    // The module's time over the last answer taken, as lastAnswerTime() gives it.
    std::optional<std::chrono::steady_clock::duration> lastAnswer;
    bool operator==(const UnitCounts&) const = default;
};

class ModbusLink {
public:
    using Clock = Transport::Clock;

    // The transport that `link` names, with the link's fields; a transport of its own (a test's)
    // is given them.
    ModbusLink(Link link, int address, int timeoutMilliseconds);
    ModbusLink(std::unique_ptr<Transport> transport, int address, int timeoutMilliseconds,
               LinkFields fields = {});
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

    // The unit's counts (all zero, no answer time, for a unit never asked), and all of them
    // back to none.
    UnitCounts countsOf(int unit) const;
    void resetCounts() { counts_.clear(); }

private:
    // One request and its checked answer; the registers of a read go to `registers`. Each
    // ends counted for the unit asked.
    std::optional<LinkFailure> exchange(std::span<const std::uint8_t> pdu, std::size_t answerBytes,
                                        std::vector<std::uint16_t>& registers);
    std::optional<LinkFailure> exchangeOnce(std::span<const std::uint8_t> pdu,
                                            std::size_t answerBytes,
                                            std::vector<std::uint16_t>& registers,
                                            UnitCounts& counts);
    // Waits out what is left of the link's gap since the last exchange ended.
    void keepGap() const;
    // Clears the way for `request`: earlier bytes drained, a hung-up link opened again.
    std::optional<LinkFailure> prepare(std::span<const std::uint8_t> request, UnitCounts& counts);
    // From the request's sending at `sent`: the first byte of an answer by `firstByte`, the
    // whole by `whole`.
    struct Bounds {
        Clock::time_point sent;
        Clock::duration firstByte, whole;
    };
    // The request's own bytes coming back ahead of the answer, taken out of `bytes`, as the
    // link's echo mode asks; what follows them is left for the answer.
    std::optional<LinkFailure> takeEcho(std::span<const std::uint8_t> request, Bounds bounds,
                                        std::vector<std::uint8_t>& bytes, UnitCounts& counts);
    // The bytes that came back within the bounds, frames passed over taken out: the answer
    // whole at their start, or a start that cannot become it, which is left to the check.
    std::optional<LinkFailure> receive(std::span<const std::uint8_t> request, Bounds bounds,
                                       std::vector<std::uint8_t>& bytes, UnitCounts& counts);
    // The line's zeros passed over while an answer is awaited: all of them, and those since
    // the last frame passed over.
    struct Zeros {
        std::size_t all = 0, beforeAnswer = 0;
    };
    std::optional<LinkFailure> awaitAnswer(std::span<const std::uint8_t> request, Bounds bounds,
                                           std::vector<std::uint8_t>& bytes, Zeros& zeros);
    void passZeros(std::vector<std::uint8_t>& bytes, Zeros& zeros) const;
    // Nothing, or a start of `bytes` that did not become a whole answer within `bound`.
    LinkFailure unanswered(std::span<const std::uint8_t> bytes, modbus::FrameLength length,
                           Clock::duration bound) const;
    // The answer at the start of `bytes` checked and taken, what came with it accounted for.
    struct Exchanged {
        std::span<const std::uint8_t> pdu, request;
        Bounds bounds;
    };
    std::optional<LinkFailure> take(Exchanged exchanged, std::vector<std::uint8_t>& bytes,
                                    std::optional<LinkFailure> failure,
                                    std::vector<std::uint16_t>& registers, UnitCounts& counts);
    std::optional<LinkFailure> failed(std::span<const std::uint8_t> request, LinkFailure failure,
                                      bool answerBytes);
    // Takes the 0x00 bytes at the start of `bytes` away on RTU, where no frame starts with
    // one: an idle line without bias reads as zeros at a turnaround. How many there were.
    std::size_t passZeros(std::vector<std::uint8_t>& bytes) const;
    // Notes the units of the whole frames at the start of `bytes`, other than `unit`; how many
    // bytes those frames take.
    std::size_t hear(std::span<const std::uint8_t> bytes, int unit);
    // The failure of the first exchange, or of any whose bytes fit the other framing, when the
    // peer turns out to speak that framing: OtherFraming, naming the form to use.
    std::optional<LinkFailure> otherFraming(std::span<const std::uint8_t> pdu,
                                            std::span<const std::uint8_t> request,
                                            const std::optional<LinkFailure>& failure,
                                            std::vector<std::uint8_t>& bytes, Clock::duration wait);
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
    LinkFields fields_;
    bool echoSeen_ = false;                      // since the link was opened
    std::optional<Clock::time_point> lastEnded_; // the last exchange's end
    std::map<int, UnitCounts> counts_;
    bool exchanged_ = false; // a request was sent and its answer awaited
    bool answered_ = false;  // an answer (an exception too) was taken
    bool byteCame_ = false;  // in the last exchange, a frame passed over too
};

} // namespace driver
