// The driver's decoding of answers: any bytes given as the answer to a read or a write, over
// RTU or TCP, are taken only when they are a whole answer of the request's own shape (unit,
// transaction, function, byte count or echo, checksum: so a damaged, doubled or cut answer
// never passes for a good one), a module's own answer is always taken, and the registers taken
// decode into the block's values as little-endian numbers.

#include "FuzzInput.h"
#include "driver/Values.h"
#include "modbus/Frame.h"
#include "modbus/RegisterMap.h"

#include <algorithm>
#include <bit>
#include <cstring>

using modbus::Framing;

namespace {

// The answer bytes: the module's own answer changed by the edits the input asks for.
std::vector<std::uint8_t> edited(std::vector<std::uint8_t> answer, fuzz::Input& input) {
    const int edits = input.byte() % 4;
    for (int e = 0; e < edits && !answer.empty(); ++e) {
        const std::uint8_t op = input.byte(), value = input.byte();
        const std::size_t at = input.byte() % answer.size();
        switch (op % 4) {
        case 0:
            answer[at] ^= value;
            break;
        case 1:
            answer.resize(answer.size() - std::min<std::size_t>(answer.size(), 1 + value % 8));
            break;
        case 2:
            answer.insert(answer.begin() + static_cast<long>(at), value);
            break;
        default:
            answer.push_back(value);
            break;
        }
    }
    return answer;
}

// Every kind at every offset of the bytes reads as the little-endian number there.
void requireDecoding(std::span<const std::uint8_t> bytes) {
    for (const LONG kind : {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_R4, VT_R8}) {
        const auto width = static_cast<std::size_t>(driver::valueWidth(kind));
        for (std::size_t at = 0; at + width <= bytes.size(); ++at) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, bytes.data() + at, width); // this machine is little-endian
            const VARIANT value = driver::decodeValue(bytes.subspan(at), kind);
            std::uint64_t decoded = 0;
            std::memcpy(&decoded, &value.bVal, width);
            fuzz::require(value.vt == kind && decoded == bits,
                          "a value decodes as the little-endian bytes at its offset",
                          "kind " + std::to_string(kind) + " at " + std::to_string(at));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t how = input.byte();
    const Framing framing = how & 1 ? Framing::Tcp : Framing::Rtu;
    const bool write = how & 2;
    const int mode = (how >> 2) % 4; // raw bytes, edited answer, edited and resealed, exception
    const int unit = input.byte() % 247 + 1;
    const auto transaction = input.number<std::uint16_t>();

    // A request as the driver makes one: bytes [offset, offset + length) of a block.
    const modbus::ModuleBlock& block = modbus::kModuleBlocks[input.byte() % 3];
    const int offset = input.byte() % block.length;
    const int length = 1 + input.byte() % (block.length - offset);
    const modbus::RegisterSpan span = modbus::registersCovering(block.block, offset, length);
    std::vector<std::uint16_t> registers(static_cast<std::size_t>(span.count));
    for (auto& r : registers)
        r = input.number<std::uint16_t>();
    const auto requestPdu = write ? modbus::writeRegistersPdu(span.first, registers)
                                  : modbus::readRegistersPdu(span.first, span.count);
    const auto request = modbus::frameAdu(framing, unit, requestPdu, transaction);

    // The whole answer frame a module sends with `values` (none for a write).
    const auto answerWith = [&](std::span<const std::uint16_t> values) {
        auto pdu = write ? std::vector<std::uint8_t>(requestPdu.begin(), requestPdu.begin() + 5)
                         : std::vector<std::uint8_t>{modbus::kReadHoldingRegisters};
        if (!write) {
            pdu.push_back(static_cast<std::uint8_t>(2 * values.size()));
            for (const std::uint16_t r : values) {
                pdu.push_back(static_cast<std::uint8_t>(r >> 8));
                pdu.push_back(static_cast<std::uint8_t>(r));
            }
        }
        return modbus::frameAdu(framing, unit, pdu, transaction);
    };
    const auto good = answerWith(registers);
    const auto exceptionFrame = [&](int code) {
        const std::uint8_t pdu[] = {
            static_cast<std::uint8_t>(requestPdu[0] | modbus::kExceptionBit),
            static_cast<std::uint8_t>(code)};
        return modbus::frameAdu(framing, unit, pdu, transaction);
    };
    const int code = input.byte();

    std::vector<std::uint8_t> answer;
    if (mode == 0) {
        while (!input.empty())
            answer.push_back(input.byte());
    } else {
        answer = edited(mode == 3 ? exceptionFrame(code) : good, input);
        if (mode == 2 && framing == Framing::Rtu && answer.size() >= 2) {
            const auto crc = modbus::crc16(std::span(answer).first(answer.size() - 2));
            answer[answer.size() - 2] = static_cast<std::uint8_t>(crc);
            answer[answer.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
        }
    }

    const modbus::AnswerCheck check = modbus::checkAnswer(framing, request, answer);
    switch (check.outcome) {
    case modbus::AnswerCheck::Outcome::Registers:
        // TCP carries no checksum, so other register values in a sound frame are an answer too.
        fuzz::require(check.registers.size() == (write ? 0 : registers.size()) &&
                          answer == answerWith(check.registers),
                      "only a whole answer of the request's shape is taken, with its registers",
                      fuzz::hex(answer));
        break;
    case modbus::AnswerCheck::Outcome::Exception:
        fuzz::require(answer == exceptionFrame(check.exceptionCode),
                      "only a whole exception answer is taken as one", fuzz::hex(answer));
        break;
    case modbus::AnswerCheck::Outcome::Fault:
        fuzz::require(answer != good && answer != exceptionFrame(code),
                      "the module's own answer is taken", fuzz::hex(answer));
        break;
    }
    if (check.outcome == modbus::AnswerCheck::Outcome::Registers && !write) {
        const auto bytes = modbus::bytesFromRegisters(check.registers, offset, length);
        for (int i = 0; i < length; ++i)
            fuzz::require(
                bytes[static_cast<std::size_t>(i)] ==
                    modbus::byteInRegister(
                        check.registers[static_cast<std::size_t>((offset + i) / 2 - offset / 2)],
                        offset + i),
                "the bytes read are the ones the registers hold");
        requireDecoding(bytes);
    }
    return 0;
}
