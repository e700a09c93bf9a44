#pragma once
// The least time an exchange takes on an RTU line: its frames' characters and the silence of 3.5
// characters that ends the request, as the paced simulator keeps it. No answer can come sooner.

#include "modbus/RegisterMap.h"

namespace bench {

// RTU frames: address, function, CRC-16 around each PDU.
//   read (03):  request address 1 + function 1 + first 2 + count 2 + CRC 2 = 8;
//               answer  address 1 + function 1 + byte count 1 + 2 n + CRC 2 = 5 + 2 n.
//   write (16): request address 1 + function 1 + first 2 + count 2 + byte count 1 + 2 n + CRC 2
//               = 9 + 2 n; answer echoes first and count: 8.
struct Exchange {
    int requestBytes;
    int answerBytes;
};

constexpr Exchange readOf(int block, int offset, int length) {
    return {8, 5 + 2 * modbus::registersCovering(block, offset, length).count};
}

constexpr Exchange writeOf(int block, int offset, int length) {
    return {9 + 2 * modbus::registersCovering(block, offset, length).count, 8};
}

// 8N2, as the window connects: a start bit, 8 data bits, 2 stop bits.
inline constexpr int kBitsPerCharacter = 11;

constexpr double wireSeconds(Exchange e, int baud) {
    return (e.requestBytes + 3.5 + e.answerBytes) * kBitsPerCharacter / baud;
}

static_assert(readOf(1, 0, 130).answerBytes == 135 && writeOf(1, 0, 128).requestBytes == 137);

} // namespace bench
