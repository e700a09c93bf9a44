// The simulator's request handling: a stream of bytes arriving on a link, in parts and at times
// the input chooses, is cut by the server's own frame cutter and answered by its own bus, and
// each request to the module gets one well-formed answer (the right envelope, its own function
// code, an exception the protocol names or the answer its function has, and one the driver
// takes) or none, never a crash.
//
// The input's first byte: bit 0 the framing (1: TCP), bit 1 the parts a pause apart (else
// 1 ms), bit 2 for RTU a stream (RTU over TCP, no pauses), bits 3 to 7 the bytes in each part
// (0: all at once). The rest are the bytes that arrive.

#include "FuzzInput.h"
#include "modbus/Frame.h"
#include "modbus/Request.h"
#include "simulator/Bus.h"
#include "simulator/FrameCutter.h"

#include <algorithm>
#include <type_traits>

using modbus::Framing;
using simulator::Cut;
using simulator::Time;

namespace {

constexpr int kAddress = 1;

void requireWellFormed(Framing framing, std::span<const std::uint8_t> frame,
                       std::span<const std::uint8_t> answer) {
    const std::string seen = fuzz::hex(frame) + "-> " + fuzz::hex(answer);
    const auto requestPdu = modbus::pduOf(framing, frame);
    const auto pdu = modbus::pduOf(framing, answer);
    fuzz::require(!pdu.empty(), "an answer carries a PDU", seen);
    const auto transaction =
        static_cast<std::uint16_t>(framing == Framing::Tcp ? modbus::wordAt(frame, 0) : 0);
    fuzz::require(modbus::frameAdu(framing, modbus::unitOf(framing, frame), pdu, transaction) ==
                      std::vector(answer.begin(), answer.end()),
                  "an answer has the request's envelope: unit, transaction, length, checksum",
                  seen);
    const int function = requestPdu[0];
    if (pdu[0] & modbus::kExceptionBit) {
        fuzz::require(pdu.size() == 2 && pdu[0] == (function | modbus::kExceptionBit) &&
                          pdu[1] >= 1 && pdu[1] <= 3,
                      "an exception answer has the request's own function code and code 1 to 3",
                      seen);
        fuzz::require(modbus::isServed(function) || pdu[1] == 1,
                      "a function the module does not serve is refused as illegal", seen);
        return;
    }
    fuzz::require(pdu[0] == function && modbus::isServed(function),
                  "an answer has the function code of a served request", seen);
    if (function == modbus::kReadHoldingRegisters) {
        fuzz::require(pdu.size() == 2u + pdu[1] && pdu[1] == 2 * modbus::wordAt(requestPdu, 3),
                      "a read answer holds the registers asked for", seen);
    } else {
        fuzz::require(pdu.size() == 5 && std::equal(pdu.begin(), pdu.end(), requestPdu.begin()),
                      "a write answer echoes the request's address and quantity or value", seen);
    }
    // What the driver itself sends it must take the answer to.
    if (function != modbus::kWriteSingleRegister) {
        const auto check = modbus::checkAnswer(framing, frame, answer);
        fuzz::require(check.outcome != modbus::AnswerCheck::Outcome::Fault ||
                          check.fault == modbus::FrameFault::BadRequest,
                      "the driver takes the module's answer", seen);
    }
}

// Everything the cutter has cut by `now` goes to the bus, as the poll loop hands it over; false
// once the cutter has closed the connection.
template <typename Cutter>
bool serveCut(Cutter& cutter, simulator::Bus& bus, Framing framing, Time now) {
    for (;;) {
        const Cut cut = cutter.next(now);
        switch (cut.kind) {
        case Cut::Kind::Nothing:
            fuzz::require(cut.at > now, "a cutter that waits asks to be woken later, not now");
            return true;
        case Cut::Kind::Closed:
            fuzz::require(framing == Framing::Tcp, "only a TCP stream is closed");
            return false;
        case Cut::Kind::Dropped:
            fuzz::require(framing == Framing::Rtu && !cut.bytes.empty(),
                          "only RTU drops, and only bytes it has");
            break;
        case Cut::Kind::Frame: {
            const auto frame = cut.bytes;
            fuzz::require(!modbus::pduOf(framing, frame).empty(), "a request frame holds a PDU",
                          fuzz::hex(frame));
            fuzz::require(framing == Framing::Tcp || modbus::checksumFits(frame),
                          "an RTU frame is cut only with a checksum that fits", fuzz::hex(frame));
            const simulator::Served served = bus.serve(framing, frame, cut.at);
            const bool toModule = modbus::unitOf(framing, frame) == kAddress;
            fuzz::require((served.outcome == simulator::Served::Outcome::Answer) == toModule,
                          "the module answers each request to its address, and no other",
                          fuzz::hex(frame));
            if (toModule)
                requireWellFormed(framing, frame, served.answer);
            break;
        }
        }
    }
}

template <typename Cutter>
void serveStream(Framing framing, std::span<const std::uint8_t> line, std::size_t part,
                 Time::duration gap, bool stream) {
    simulator::Module module;
    module.address = kAddress;
    simulator::Bus bus(std::span(&module, 1), {}, true, Time{}, [](const simulator::Module&) {});
    Cutter cutter;
    if constexpr (std::is_same_v<Cutter, simulator::RtuFrameCutter>)
        if (stream)
            cutter.streamed();
    Time now = Time{} + std::chrono::hours(1);
    while (!line.empty()) {
        auto arrived = line.first(part == 0 ? line.size() : std::min(part, line.size()));
        line = line.subspan(arrived.size());
        while (!arrived.empty()) {
            const std::size_t taken = cutter.receive(arrived, now);
            fuzz::require(taken > 0, "a cutter takes at least a byte of what arrives");
            arrived = arrived.subspan(taken);
            if (!serveCut(cutter, bus, framing, now))
                return;
        }
        now += gap;
        if (!serveCut(cutter, bus, framing, now))
            return;
    }
    // Long after: whatever is left is ended, dropped or timed out.
    serveCut(cutter, bus, framing, now + std::chrono::seconds(2));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const Framing framing = data[0] & 1 ? Framing::Tcp : Framing::Rtu;
    const auto gap = data[0] & 2 ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1);
    const bool stream = (data[0] & 4) != 0;
    const std::size_t part = data[0] >> 3;
    const std::span<const std::uint8_t> line(data + 1, size - 1);
    if (framing == Framing::Rtu)
        serveStream<simulator::RtuFrameCutter>(framing, line, part, gap, stream);
    else
        serveStream<simulator::TcpFrameCutter>(framing, line, part, gap, false);
    return 0;
}
