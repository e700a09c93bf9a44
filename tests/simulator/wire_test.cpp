// The shared line in time, as pure logic: when bursts cross, which collide, who reads them clean.

#include "modbus/Frame.h"
#include "simulator/Wire.h"

#include <gtest/gtest.h>

using simulator::Burst;
using simulator::characterTimeOf;
using simulator::Clock;
using simulator::LineSetting;
using simulator::Time;
using simulator::Wire;

namespace {

using Bytes = std::vector<std::uint8_t>;

// At 9600 baud this is about 1.04 ms per character.
constexpr LineSetting k9600{9600, 8, 1, 'N'}; // 10 bits a character

// No run of 4 bytes or more that a frame could be: it ends in the CRC of the bytes before it.
bool holdsNoFrame(const Bytes& bytes) {
    // Every run from `start` to `end` is tried, taking its last two bytes as a CRC stored low byte
    // first. The shortest run is 4 bytes: two bytes before the CRC.
    for (std::size_t start = 0; start < bytes.size(); ++start)
        for (std::size_t end = start + 4; end <= bytes.size(); ++end) {
            const auto crc = modbus::crc16(std::span(bytes).subspan(start, end - start - 2));
            if (bytes[end - 2] == (crc & 0xFF) && bytes[end - 1] == crc >> 8)
                return false;
        }
    return true;
}

} // namespace

TEST(Wire, CharacterTimesCountStartParityAndStopBits) {
    const struct {
        LineSetting line;
        int bits;
    } cases[] = {{k9600, 10}, {{9600, 8, 2, 'E'}, 12}, {{9600, 7, 1, 'O'}, 10}};
    // The bits per character are the start bit, the data bits, a parity bit if there is one, and
    // the stop bits: 1+8+1 = 10, 1+8+1+2 = 12 with even parity and two stop bits, and 1+7+1+1 =
    // 10.
    for (const auto& [line, bits] : cases) {
        SCOPED_TRACE(device::settingText(line));
        EXPECT_NEAR(std::chrono::duration<double>(characterTimeOf(line)).count(), bits / 9600.0,
                    1e-9);
    }
    // A speed of 0 gives a character time of zero.
    EXPECT_EQ(characterTimeOf({0, 8, 2, 'N'}), Clock::duration::zero());
}

TEST(Wire, ABurstArrivesOnceItHasCrossedAndOneTalkersBurstsQueueUp) {
    Wire wire;
    const Time t0 = Clock::now();
    const auto c = characterTimeOf(k9600);
    wire.send(0, Bytes{1, 2, 3, 4}, t0, k9600);
    wire.send(0, Bytes{5, 6}, t0 + c, k9600); // written while the first is on the line
    // The first burst of 4 characters starts at t0 and ends at t0 + 4c, which is the earliest time
    // anything arrives.
    EXPECT_EQ(wire.wake(), t0 + 4 * c);
    // One tick before that end, nothing has arrived yet; by t0 + 6c both bursts have, and they
    // come out one per call in the order they were sent.
    EXPECT_EQ(wire.arrived(t0 + 4 * c - Clock::duration(1)), nullptr);
    const Burst* first = wire.arrived(t0 + 6 * c);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->garbled); // its own bursts do not collide
    EXPECT_EQ(first->bytes, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(wire.wake(), t0 + 6 * c);
    const Burst* second = wire.arrived(t0 + 6 * c);
    ASSERT_TRUE(second);
    // The second burst waited for the line, so it starts where the first ended and ends at t0 +
    // 6c.
    EXPECT_EQ(second->start, t0 + 4 * c);
    EXPECT_EQ(second->bytes, (Bytes{5, 6}));
    EXPECT_FALSE(second->garbled);
    EXPECT_TRUE(wire.empty());
    // With nothing queued, the next wake is Time::max().
    EXPECT_EQ(wire.wake(), Time::max());
}

TEST(Wire, BurstsOfTwoTalkersThatOverlapAreBothGarbled) {
    const auto c = characterTimeOf(k9600);
    const struct {
        const char* name;
        Clock::duration secondAt; // after the first of 4 characters started
        LineSetting secondLine;
        bool garbled;
    } cases[] = {
        {"in the middle", 2 * c, k9600, true},
        {"on its last character", 4 * c - Clock::duration(1), k9600, true},
        {"right after it", 4 * c, k9600, false},
        {"at another rate", c, {19200, 8, 1, 'N'}, true},
        {"at no known speed", c, {0, 8, 1, 'N'}, false},
    };
    // The first burst occupies t0 to t0 + 4c. A second talker that starts before 4c, even by one
    // tick, garbles both bursts; one that starts at 4c garbles neither. A burst at another rate
    // overlaps and garbles, while the case at speed 0 expects no garbling.
    for (const auto& [name, secondAt, secondLine, garbled] : cases) {
        SCOPED_TRACE(name);
        Wire wire;
        const Time t0 = Clock::now();
        wire.send(0, Bytes{1, 2, 3, 4}, t0, k9600);
        wire.send(1, Bytes{5, 6}, t0 + secondAt, secondLine);
        // The loop takes both bursts by t0 + 10c without depending on which talker comes out
        // first.
        for (int i = 0; i < 2; ++i) {
            const Burst* burst = wire.arrived(t0 + 10 * c);
            ASSERT_TRUE(burst);
            EXPECT_EQ(burst->garbled, garbled) << "talker " << burst->talker;
        }
        EXPECT_TRUE(wire.empty());
    }
}

TEST(Wire, AReceiverReadsCleanOnlyAtTheSendersRateAndParityAndNothingGarbled) {
    const Bytes request{1, 3, 0x0B, 0xB8, 0, 2, 0x46, 0x0A};
    const struct {
        const char* name;
        LineSetting receiver;
        bool garbled;
        bool clean;
    } cases[] = {
        {"the same setting", k9600, false, true},
        {"two stop bits", {9600, 8, 2, 'N'}, false, true},
        {"another rate", {19200, 8, 1, 'N'}, false, false},
        {"even parity", {9600, 8, 1, 'E'}, false, false},
        {"a garbled burst", k9600, true, false},
    };
    for (const auto& [name, receiver, garbled, clean] : cases) {
        SCOPED_TRACE(name);
        Wire wire;
        // The burst is sent at 9600 8N1. The receiver's stop bits make no difference, but its rate
        // and parity do, and a garbled burst reads wrong at any setting.
        const Burst burst{0, request, k9600, {}, {}, garbled};
        const auto read = wire.readAt(burst, receiver);
        const Bytes got(read.begin(), read.end());
        // A wrong read keeps the burst's length. It must start above the highest bus address and
        // hold no run that checks as a frame, so no receiver can take it for a request.
        ASSERT_EQ(got.size(), request.size());
        if (clean) {
            EXPECT_EQ(got, request);
        } else {
            EXPECT_NE(got, request);
            EXPECT_GT(got[0], modbus::kHighestBusAddress); // no unit id
            EXPECT_TRUE(holdsNoFrame(got));
        }
    }
}

TEST(Wire, ALongGarbledBurstKeepsItsLengthAndHoldsNoFrame) {
    Bytes requests;
    const Bytes request{1, 3, 0x0B, 0xB8, 0, 2, 0x46, 0x0A};
    // The request is repeated until at least three of the longest RTU frames fit, so the noise
    // spans several frame lengths.
    while (requests.size() < 3 * modbus::kLongestRtuFrame)
        requests.insert(requests.end(), request.begin(), request.end());
    Wire wire;
    const Burst burst{0, requests, k9600, {}, {}, true};
    const auto read = wire.readAt(burst, k9600);
    const Bytes got(read.begin(), read.end());
    EXPECT_EQ(got.size(), requests.size());
    // Each frame's length of it, where noise is made whole.
    for (std::size_t at = 0; at < got.size(); at += modbus::kLongestRtuFrame) {
        SCOPED_TRACE(at);
        // Each chunk is checked on its own, and the last chunk may be shorter than a frame.
        EXPECT_TRUE(holdsNoFrame(Bytes(
            got.begin() + static_cast<long>(at),
            got.begin() + static_cast<long>(std::min(got.size(), at + modbus::kLongestRtuFrame)))));
    }
}
