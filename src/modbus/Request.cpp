/*
 * Decodes the three served function codes from a PDU into a Request and builds the PDUs that
 * answer them, normal or exception. parseRequest does not fail on a bad shape: it sets malformed
 * when the shape breaks the protocol's limits. appendAnswerPdu builds its answer from that same
 * Request plus the registers read.
 */
#include "modbus/Request.h"

namespace modbus {

bool isServed(int function) {
    return function == kReadHoldingRegisters || function == kWriteSingleRegister ||
           function == kWriteMultipleRegisters;
}

bool isWrite(const Request& request) {
    return request.function == kWriteSingleRegister || request.function == kWriteMultipleRegisters;
}

Request parseRequest(std::span<const std::uint8_t> pdu) {
    Request request;
    if (pdu.empty()) {
        request.malformed = true;
        return request;
    }
    request.function = pdu[0];
    // An unserved function returns unflagged with count 0, so a caller tells it apart with
    // isServed.
    if (!isServed(request.function))
        return request;
    // Every served PDU holds at least the function, the start and one more word.
    if (pdu.size() < 5) {
        request.malformed = true;
        return request;
    }
    request.first = wordAt(pdu, 1);
    switch (request.function) {
    case kReadHoldingRegisters:
        request.count = wordAt(pdu, 3);
        // A read is exactly five bytes; a count of 0 or above 125 is flagged.
        request.malformed =
            pdu.size() != 5 || request.count < 1 || request.count > kMostRegistersRead;
        break;
    case kWriteSingleRegister:
        request.count = 1;
        request.values[0] = static_cast<std::uint16_t>(wordAt(pdu, 3));
        request.malformed = pdu.size() != 5;
        break;
    case kWriteMultipleRegisters: {
        request.count = wordAt(pdu, 3);
        // A missing byte count reads as 0, which no count from 1 up matches, so a short PDU is
        // flagged; e.g. count 2 needs byte count 4 and 10 bytes in all.
        const std::size_t bytes = pdu.size() > 5 ? pdu[5] : 0;
        request.malformed = request.count < 1 || request.count > kMostRegistersWritten ||
                            bytes != 2u * static_cast<std::size_t>(request.count) ||
                            pdu.size() != 6 + bytes;
        // Values are filled only when well formed, so count is at most 123 and every index stays
        // inside values.
        if (!request.malformed)
            for (int i = 0; i < request.count; ++i)
                request.values[static_cast<std::size_t>(i)] =
                    static_cast<std::uint16_t>(wordAt(pdu, 6 + 2 * static_cast<std::size_t>(i)));
        break;
    }
    }
    return request;
}

void appendAnswerPdu(std::vector<std::uint8_t>& out, const Request& request,
                     std::span<const std::uint16_t> read) {
    out.push_back(static_cast<std::uint8_t>(request.function));
    switch (request.function) {
    case kReadHoldingRegisters:
        // At most 125 registers give 250, which still fits the byte.
        out.push_back(static_cast<std::uint8_t>(2 * read.size()));
        for (const std::uint16_t value : read)
            appendWord(out, static_cast<unsigned>(value));
        break;
    case kWriteSingleRegister:
        // Write answers echo the request: address and value for 06, address and quantity for 16.
        appendWord(out, static_cast<unsigned>(request.first));
        appendWord(out, static_cast<unsigned>(request.values[0]));
        break;
    case kWriteMultipleRegisters:
        appendWord(out, static_cast<unsigned>(request.first));
        appendWord(out, static_cast<unsigned>(request.count));
        break;
    }
}

void appendExceptionPdu(std::vector<std::uint8_t>& out, int function, int code) {
    out.push_back(static_cast<std::uint8_t>(function | kExceptionBit));
    out.push_back(static_cast<std::uint8_t>(code));
}

namespace {

const char* exceptionWords(int code) {
    switch (code) {
    case 1:
        return "illegal function";
    case 2:
        return "illegal data address";
    case 3:
        return "illegal data value";
    case 4:
        return "server device failure";
    case 5:
        return "acknowledge";
    case 6:
        return "server device busy";
    case 7:
        return "negative acknowledge";
    case 8:
        return "memory parity error";
    case 10:
        return "gateway path unavailable";
    case 11:
        return "gateway target device failed to respond";
    }
    return nullptr;
}

} // namespace

void appendExceptionName(std::string& out, int code) {
    // A code with no words, e.g. 9, gives "exception 9".
    if (const char* words = exceptionWords(code)) {
        out += words;
    } else {
        out += "exception ";
        out += std::to_string(code);
    }
}

std::string exceptionName(int code) {
    std::string name;
    appendExceptionName(name, code);
    return name;
}

} // namespace modbus
