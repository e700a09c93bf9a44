#pragma once
// One RS-485 pair shared by several talkers (the endpoints, the modules, a foreign master), in
// time: a burst takes its bytes' character times at its writer's setting, one writer's bursts
// follow each other, and bursts of two writers whose times on the line overlap are garbled for
// every receiver. No descriptors: bursts go in, and come out once they have crossed the line.

#include "simulator/Clock.h"
#include "simulator/Garble.h"
#include "simulator/LineSetting.h"

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace simulator {

// The time one character takes on `line`: a start bit, the data bits, a parity bit unless
// parity is 'N', the stop bits. Zero at baud 0 (no speed known).
Clock::duration characterTimeOf(const LineSetting& line);

// What a receiver at `receiver` reads of bytes sent at `sent`: it checks only the first stop
// bit, so one and two stop bits mix; another rate or parity is noise.
bool readsCleanly(const LineSetting& sent, const LineSetting& receiver);

struct Burst {
    int talker = 0;
    std::vector<std::uint8_t> bytes; // as they were written
    LineSetting line;
    Time start{};
    Time end{};           // its last byte has crossed the line
    bool garbled = false; // another talker drove the line meanwhile
};

class Wire {
public:
    // `bytes`, written by `talker` at `now` at `line`, start once its bursts before have ended.
    void send(int talker, std::span<const std::uint8_t> bytes, Time now, const LineSetting& line);

    // The oldest burst that has crossed the line by `now`, or none; it stays valid until the
    // next call.
    const Burst* arrived(Time now);
    // When the next burst has crossed; Time::max() when none is on the line.
    Time wake() const;
    bool empty() const { return onLine_.empty(); }

    // What `burst` reads as at `receiver`: its bytes, or noise as long as them when it was
    // garbled or sent at a setting the receiver does not read. Kept until the next call.
    std::span<const std::uint8_t> readAt(const Burst& burst, const LineSetting& receiver);

private:
    std::deque<Burst> onLine_; // by start; a talker's bursts in the order written
    Burst arrived_;
    std::vector<std::uint8_t> read_;
    Noise noise_;
};

} // namespace simulator
