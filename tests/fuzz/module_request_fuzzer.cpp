// The simulator's request handling: a stream of bytes arriving on a link is cut into frames
// as the simulator cuts it, and each request to the module gets one well-formed answer (the
// right envelope, its own function code, an exception the protocol names or the answer its
// function has, and one the driver takes) or none, never a crash.
//
// The steps are the product's: frame lengths and checksums from driver/Frame, the request from
// driver/Request, the answer PDU from ModuleMemory::answer (which the server calls) and the
// answer frame from simulator/Framing; only the loop that feeds them stands in for the
// server's connection buffers.

#include "FuzzInput.h"
#include "modbus/Frame.h"
#include "modbus/Request.h"
#include "simulator/Framing.h"
#include "simulator/ModuleMemory.h"

using modbus::Framing;

namespace {

constexpr int kAddress = 1;

int word(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes[at] << 8 | bytes[at + 1];
}

// The answer a module gives to `frame`, as the server builds it.
std::vector<std::uint8_t> answerTo(simulator::ModuleMemory& memory, Framing framing,
                                   std::span<const std::uint8_t> frame,
                                   const modbus::Request& request) {
    std::vector<std::uint8_t> pdu;
    memory.answer(request, 0, pdu);
    std::vector<std::uint8_t> answer;
    simulator::buildAnswerFrame(answer, framing, frame, modbus::unitOf(framing, frame), pdu);
    return answer;
}

void requireWellFormed(Framing framing, std::span<const std::uint8_t> frame,
                       std::span<const std::uint8_t> answer) {
    const std::string seen = fuzz::hex(frame) + "-> " + fuzz::hex(answer);
    const auto requestPdu = modbus::pduOf(framing, frame);
    const auto pdu = modbus::pduOf(framing, answer);
    fuzz::require(!pdu.empty(), "an answer carries a PDU", seen);
    const auto transaction =
        static_cast<std::uint16_t>(framing == Framing::Tcp ? word(frame, 0) : 0);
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
        fuzz::require(pdu.size() == 2u + pdu[1] && pdu[1] == 2 * word(requestPdu, 3),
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const Framing framing = data[0] & 1 ? Framing::Tcp : Framing::Rtu;
    std::span<const std::uint8_t> line(data + 1, size - 1);
    simulator::ModuleMemory memory;
    while (!line.empty()) {
        const auto length = modbus::frameLength(framing, modbus::Direction::Request, line);
        if (length.state != modbus::FrameLength::State::Known || line.size() < length.bytes)
            return 0; // the server waits for more, drops it or closes the connection
        const auto frame = line.first(length.bytes);
        line = line.subspan(length.bytes);
        if (framing == Framing::Rtu &&
            (frame.size() < 4 || modbus::crc16(frame.first(frame.size() - 2)) !=
                                     (frame[frame.size() - 2] | frame[frame.size() - 1] << 8)))
            return 0; // a damaged frame gets no answer, nor does what came with it
        const modbus::Request request = modbus::parseRequest(modbus::pduOf(framing, frame));
        const int unit = modbus::unitOf(framing, frame);
        if (framing == Framing::Rtu && unit == 0) { // a broadcast is carried out, never answered
            if (modbus::isWrite(request) && !memory.check(request))
                memory.write(request.first, request.written());
            continue;
        }
        if (unit != kAddress)
            continue;
        fuzz::require(!modbus::pduOf(framing, frame).empty(), "a request frame holds a PDU",
                      fuzz::hex(frame));
        requireWellFormed(framing, frame, answerTo(memory, framing, frame, request));
    }
    return 0;
}
