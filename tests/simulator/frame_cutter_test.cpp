// Cutting what a link receives into requests, with times made up: no link and no waiting.

#include "SimulatorProcess.h"
#include "simulator/FrameCutter.h"

#include <gtest/gtest.h>

using simulator::Cut;
using simulator::RtuFrameCutter;
using simulator::TcpFrameCutter;
using simulator::Time;
using std::chrono::milliseconds;
using Kind = Cut::Kind;

namespace {

using Bytes = std::vector<std::uint8_t>;

const Time t0 = Time{} + std::chrono::hours(1);
const Bytes kRead{0x03, 0x03, 0xE8, 0x00, 0x01};
// 0x2B: a function code whose frame does not tell its length, so only a pause ends it.
const Bytes kUnknown{0x2B, 0x0E, 0x01, 0x00};

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What one cut gives, its bytes copied out of the cutter.
struct Seen {
    Kind kind;
    Bytes bytes;
    Time at;
    std::string why;
};

template <typename Cutter> Seen next(Cutter& cutter, Time now) {
    const Cut cut = cutter.next(now);
    return {cut.kind, Bytes(cut.bytes.begin(), cut.bytes.end()), cut.at, cut.why ? cut.why : ""};
}

// Hands all of `bytes` over as the server does, cutting before each part that did not fit.
template <typename Cutter> std::vector<Seen> feed(Cutter& cutter, const Bytes& bytes, Time now) {
    std::vector<Seen> seen;
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
        const std::size_t taken = cutter.receive(rest, now);
        EXPECT_GT(taken, 0u);
        rest = rest.subspan(taken);
        for (Seen s = next(cutter, now); s.kind != Kind::Nothing; s = next(cutter, now)) {
            seen.push_back(s);
            if (s.kind == Kind::Closed)
                return seen;
        }
    }
    return seen;
}

} // namespace

TEST(RtuFrameCutter, CutsFramesWhereTheirFunctionSaysAndAtAPauseWhereItCannot) {
    RtuFrameCutter cutter;
    const Bytes read = testing_support::rtuFrame(1, kRead);
    const Bytes write =
        testing_support::rtuFrame(2, {0x10, 0x0B, 0xD0, 0x00, 0x01, 0x02, 0x00, 0x05});
    const Bytes unknown = testing_support::rtuFrame(1, kUnknown);
    const auto seen = feed(cutter, joined({read, write, unknown}), t0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, Kind::Frame);
    EXPECT_EQ(seen[0].bytes, read);
    EXPECT_EQ(seen[0].at, t0);
    EXPECT_EQ(seen[1].bytes, write);

    // The last may still grow until 20 ms have passed without a byte.
    EXPECT_EQ(next(cutter, t0 + milliseconds(19)).at, t0 + RtuFrameCutter::kShortestPause);
    const Seen ended = next(cutter, t0 + milliseconds(20));
    EXPECT_EQ(ended.kind, Kind::Frame);
    EXPECT_EQ(ended.bytes, unknown);
    const Seen after = next(cutter, t0 + milliseconds(20));
    EXPECT_EQ(after.kind, Kind::Nothing);
    EXPECT_EQ(after.at, Time::max());
    EXPECT_TRUE(cutter.empty());
}

TEST(RtuFrameCutter, DropsADamagedOrIncompleteFrameWithAllThatCameWithIt) {
    const Bytes good = testing_support::rtuFrame(1, kRead);
    Bytes damaged = good;
    damaged[3] ^= 0x01;
    const struct {
        const char* name;
        Bytes sent;
        const char* why;
    } cases[] = {
        {"a bad checksum, a good frame after it", joined({damaged, good}),
         "checksum error: no answer"},
        {"half a frame", Bytes(good.begin(), good.begin() + 4), "incomplete frame: dropped"},
        {"one byte", {0x01}, "incomplete frame: dropped"},
        {"an unknown function with a bad checksum", joined({{0x01}, kUnknown, {0x00, 0x00}}),
         "checksum error: no answer"},
        // The CRC of nothing is FF FF: too short to be a frame whatever its checksum says.
        {"two bytes that are the checksum of none", {0xFF, 0xFF}, "checksum error: no answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtuFrameCutter cutter;
        // A frame whose length is known is judged at once, any other after the pause.
        const auto at = feed(cutter, c.sent, t0);
        const auto seen = at.empty() ? std::vector{next(cutter, t0 + milliseconds(20))} : at;
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, Kind::Dropped);
        EXPECT_EQ(seen[0].bytes, c.sent);
        EXPECT_EQ(seen[0].why, c.why);
        EXPECT_TRUE(cutter.empty());
    }
}

TEST(RtuFrameCutter, APacedFrameIsThereOnceItAndItsSilenceHaveCrossedTheLine) {
    const Bytes read = testing_support::rtuFrame(1, kRead); // 8 characters
    const Bytes unknown = testing_support::rtuFrame(1, kUnknown);
    const simulator::Clock::duration character = std::chrono::microseconds(1146); // 9600 8E1
    RtuFrameCutter cutter;
    cutter.setCharacterTime(character);
    // Written in two parts: the first byte's arrival counts.
    ASSERT_EQ(cutter.receive(std::span(read).first(3), t0), 3u);
    ASSERT_EQ(cutter.receive(std::span(read).subspan(3), t0 + milliseconds(2)), 5u);
    const Time ready = t0 + character * 8 + character * 7 / 2;
    EXPECT_EQ(next(cutter, t0 + milliseconds(2)).at, ready);
    const Seen cut = next(cutter, ready);
    EXPECT_EQ(cut.kind, Kind::Frame);
    EXPECT_EQ(cut.at, ready);

    // On a line so slow that 3.5 characters outlast 20 ms, they are the pause.
    RtuFrameCutter slow;
    const simulator::Clock::duration slowCharacter = std::chrono::microseconds(36667); // 300
    slow.setCharacterTime(slowCharacter);
    ASSERT_EQ(slow.receive(unknown, t0), unknown.size());
    EXPECT_EQ(next(slow, t0).at, t0 + slowCharacter * 7 / 2);
}

TEST(RtuFrameCutter, ABufferFullOfNoFrameIsDroppedToTakeWhatFollows) {
    RtuFrameCutter cutter;
    Bytes flood = joined({{0x01}, kUnknown});
    flood.resize(simulator::kMostBufferedBytes + 80, 0x55);
    EXPECT_TRUE(feed(cutter, flood, t0).empty()); // the unknown function waits for a pause
    const Seen dropped = next(cutter, t0 + milliseconds(20));
    EXPECT_EQ(dropped.kind, Kind::Dropped);
    EXPECT_EQ(dropped.bytes, Bytes(80, 0x55));
}

TEST(TcpFrameCutter, CutsFramesByTheirHeaderAcrossReceives) {
    TcpFrameCutter cutter;
    const Bytes first = testing_support::tcpFrame(1, 1, kRead);
    const Bytes second = testing_support::tcpFrame(2, 1, kRead);
    const Bytes both = joined({first, second});
    auto seen = feed(cutter, Bytes(both.begin(), both.begin() + 15), t0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, Kind::Frame);
    EXPECT_EQ(seen[0].bytes, first);
    // The rest of the second must come within a second of the bytes of it that are here.
    EXPECT_EQ(next(cutter, t0).at, t0 + TcpFrameCutter::kFrameTimeout);
    seen = feed(cutter, Bytes(both.begin() + 15, both.end()), t0 + milliseconds(900));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes, second);
    EXPECT_EQ(seen[0].at, t0 + milliseconds(900));
    EXPECT_TRUE(cutter.empty());
    EXPECT_EQ(next(cutter, t0 + std::chrono::hours(1)).kind, Kind::Nothing);
}

TEST(TcpFrameCutter, ClosesAStreamThatCannotBeReadInStepAgain) {
    const Bytes read = testing_support::tcpFrame(1, 1, kRead);
    Bytes otherProtocol = read;
    otherProtocol[3] = 1;
    Bytes noFunction = read;
    noFunction[5] = 1; // the unit alone
    const struct {
        const char* name;
        Bytes sent;
        milliseconds later;
        const char* why;
    } cases[] = {
        {"a protocol id other than 0", otherProtocol, {}, "a frame that is not Modbus TCP"},
        {"a length below 2", noFunction, {}, "a frame that is not Modbus TCP"},
        {"a request incomplete for a second", Bytes(read.begin(), read.end() - 1),
         milliseconds(1000), "an incomplete request timed out"},
        {"a header incomplete for a second",
         {0x00},
         milliseconds(1000),
         "an incomplete request timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpFrameCutter cutter;
        const bool waits = c.later > milliseconds(0);
        EXPECT_EQ(feed(cutter, c.sent, t0).empty(), waits);
        const Seen seen = next(cutter, t0 + c.later);
        EXPECT_EQ(seen.kind, Kind::Closed);
        EXPECT_EQ(seen.why, std::string(c.why) + ": connection closed");
    }
}

TEST(TcpFrameCutter, AnswersAFrameTooLongFromItsHeaderAndSkipsTheRest) {
    Bytes tooLong{0x00, 0x07, 0x00, 0x00, 0x01, 0x2C, 0x01, 0x10}; // 300 bytes follow the length
    tooLong.resize(6 + 300, 0x03);
    const Bytes following = testing_support::tcpFrame(8, 1, kRead);
    const Bytes all = joined({tooLong, following});
    TcpFrameCutter cutter;
    // In three parts, the first not even its whole header and function code.
    EXPECT_TRUE(feed(cutter, Bytes(all.begin(), all.begin() + 7), t0).empty());
    auto seen = feed(cutter, Bytes(all.begin() + 7, all.begin() + 100), t0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, Kind::Frame);
    EXPECT_EQ(seen[0].bytes, Bytes(tooLong.begin(), tooLong.begin() + 8));
    EXPECT_FALSE(cutter.empty());
    seen = feed(cutter, Bytes(all.begin() + 100, all.end()), t0 + milliseconds(10));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes, following);

    // What is skipped must come within the second too.
    TcpFrameCutter cut;
    ASSERT_EQ(feed(cut, Bytes(tooLong.begin(), tooLong.begin() + 50), t0).size(), 1u);
    EXPECT_EQ(next(cut, t0 + milliseconds(999)).kind, Kind::Nothing);
    EXPECT_EQ(next(cut, t0 + milliseconds(1000)).kind, Kind::Closed);
}

TEST(RtuFrameCutter, OnAStreamCutsByLengthAndChecksumAndDropsWhatIsNoRtuFrame) {
    const Bytes read = testing_support::rtuFrame(1, kRead);
    const Bytes unknown = testing_support::rtuFrame(1, kUnknown);
    Bytes damaged = read;
    damaged[3] ^= 0x01;
    // A Modbus TCP read whose header reads as a broadcast of function 0x01 in RTU, and one as
    // unit 1 with no known function.
    const Bytes mbap = testing_support::tcpFrame(1, 1, kRead);
    const Bytes mbapUnknown = testing_support::tcpFrame(0x0100, 1, kRead);
    const struct {
        const char* name;
        Bytes sent;
        std::vector<Bytes> frames; // cut at once, no pause needed
        const char* why;           // the drop that follows, at once or after the timeout
        bool waits;                // the drop comes only once nothing came for the timeout
    } cases[] = {
        {"two frames and one whose function tells no length",
         joined({read, unknown, read}),
         {read, unknown, read},
         nullptr,
         false},
        {"a bad checksum, a good frame after it",
         joined({damaged, read}),
         {},
         "checksum error: no answer",
         false},
        {"a Modbus TCP request", mbap, {}, "a Modbus TCP request, not RTU: no answer", false},
        {"a Modbus TCP request of no RTU function",
         mbapUnknown,
         {},
         "a Modbus TCP request, not RTU: no answer",
         false},
        {"half a frame",
         Bytes(read.begin(), read.begin() + 4),
         {},
         "incomplete frame: dropped",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtuFrameCutter cutter;
        cutter.streamed();
        auto seen = feed(cutter, c.sent, t0);
        if (c.waits) {
            ASSERT_TRUE(seen.empty());
            // No pause ends a frame on a stream: only a second without a byte.
            EXPECT_EQ(next(cutter, t0 + milliseconds(999)).kind, Kind::Nothing);
            seen.push_back(next(cutter, t0 + RtuFrameCutter::kStreamTimeout));
        }
        ASSERT_EQ(seen.size(), c.frames.size() + (c.why ? 1u : 0u));
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(seen[i].kind, Kind::Frame);
            EXPECT_EQ(seen[i].bytes, c.frames[i]);
            EXPECT_EQ(seen[i].at, t0);
        }
        if (c.why) {
            EXPECT_EQ(seen.back().kind, Kind::Dropped);
            EXPECT_EQ(seen.back().bytes, c.sent);
            EXPECT_EQ(seen.back().why, c.why);
        }
        EXPECT_TRUE(cutter.empty());
    }
}
