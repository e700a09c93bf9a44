#pragma once
// The least time an exchange takes on an RTU line: its frames' characters, the silence of 3.5
// characters that ends the request (as the paced simulator keeps it), and the line's t3.5 of
// quiet that must pass before the next request may go out. No series of exchanges can be faster.

#include "modbus/RegisterMap.h"

#include <chrono>
#include <thread>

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

// The line's quiet between frames: 3.5 characters, fixed at 1.75 ms above 19200 baud.
constexpr double frameGapSeconds(int baud) {
    return baud > 19200 ? 0.00175 : 3.5 * kBitsPerCharacter / baud;
}

constexpr double wireSeconds(Exchange e, int baud) {
    return (e.requestBytes + 3.5 + e.answerBytes) * kBitsPerCharacter / baud +
           frameGapSeconds(baud);
}

static_assert(readOf(1, 0, 130).answerBytes == 135 && writeOf(1, 0, 128).requestBytes == 137);

// Keeps the line's t3.5 for a client that does not keep it itself (plain libmodbus): before each
// request, waits until the line has been quiet that long since the last exchange ended.
class FrameGapKeeper {
public:
    explicit FrameGapKeeper(int baud)
        : gap_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(frameGapSeconds(baud)))) {}
    void beforeRequest() const { std::this_thread::sleep_until(lastEnded_ + gap_); }
    void exchangeEnded() { lastEnded_ = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::duration gap_;
    std::chrono::steady_clock::time_point lastEnded_{};
};

} // namespace bench
