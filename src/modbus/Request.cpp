#include "driver/Request.h"

namespace driver {

namespace {

int word(std::span<const std::uint8_t> pdu, std::size_t at) {
    return pdu[at] << 8 | pdu[at + 1];
}

void putWord(std::vector<std::uint8_t>& out, int value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

} // namespace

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
    if (!isServed(request.function))
        return request;
    if (pdu.size() < 5) {
        request.malformed = true;
        return request;
    }
    request.first = word(pdu, 1);
    switch (request.function) {
    case kReadHoldingRegisters:
        request.count = word(pdu, 3);
        request.malformed =
            pdu.size() != 5 || request.count < 1 || request.count > kMostRegistersRead;
        break;
    case kWriteSingleRegister:
        request.count = 1;
        request.values[0] = static_cast<std::uint16_t>(word(pdu, 3));
        request.malformed = pdu.size() != 5;
        break;
    case kWriteMultipleRegisters: {
        request.count = word(pdu, 3);
        const std::size_t bytes = pdu.size() > 5 ? pdu[5] : 0;
        request.malformed = request.count < 1 || request.count > kMostRegistersWritten ||
                            bytes != 2u * static_cast<std::size_t>(request.count) ||
                            pdu.size() != 6 + bytes;
        if (!request.malformed)
            for (int i = 0; i < request.count; ++i)
                request.values[static_cast<std::size_t>(i)] =
                    static_cast<std::uint16_t>(word(pdu, 6 + 2 * static_cast<std::size_t>(i)));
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
        out.push_back(static_cast<std::uint8_t>(2 * read.size()));
        for (const std::uint16_t value : read)
            putWord(out, value);
        break;
    case kWriteSingleRegister:
        putWord(out, request.first);
        putWord(out, request.values[0]);
        break;
    case kWriteMultipleRegisters:
        putWord(out, request.first);
        putWord(out, request.count);
        break;
    }
}

void appendExceptionPdu(std::vector<std::uint8_t>& out, int function, int code) {
    out.push_back(static_cast<std::uint8_t>(function | kExceptionBit));
    out.push_back(static_cast<std::uint8_t>(code));
}

} // namespace driver
