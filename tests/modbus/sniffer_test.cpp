// Frames cut from a line heard as reads gave it, and requests paired with their answers.

#include "modbus/Sniffer.h"

#include <gtest/gtest.h>

#include "CountedAllocations.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace modbus;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr auto kFrameGap = 2ms; // so that bytes are given up after 50 ms
// The epoch; every time in these tests is an offset from it.
const HeardClock::time_point kT0{};

Bytes rtu(int unit, const Bytes& pdu) {
    return frameAdu(Framing::Rtu, unit, pdu);
}
// Concatenation by value, used to build streams and to gather fed and cut bytes.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The frames of an afternoon on a line: the module's three functions, an exception, and a
// foreign master's function 04.
const Bytes kRead = rtu(3, readRegistersPdu(3000, 2));
// Byte count 4 with the values 0x002A and 0xFFFE: 9 bytes on the wire, where kRead has 8.
const Bytes kReadAnswer = rtu(3, {0x03, 0x04, 0x00, 0x2A, 0xFF, 0xFE});
// At 7 bytes, until a gap it could still be the first 7 bytes of an 8-byte request.
const Bytes kShortAnswer = rtu(3, {0x03, 0x02, 0x00, 0x2A}); // shorter than a read request
// A write of one register (0x1234 at 3024): 11 bytes, answered by an 8-byte echo of start and
// quantity.
const Bytes kWrite = rtu(7, {0x10, 0x0B, 0xD0, 0x00, 0x01, 0x02, 0x12, 0x34});
const Bytes kWriteAnswer = rtu(7, {0x10, 0x0B, 0xD0, 0x00, 0x01});
const Bytes kException = rtu(3, {0x83, 0x02});
// A function 06 answer repeats the request byte for byte, so the same bytes serve as both.
const Bytes kWriteOne = rtu(5, {0x06, 0x0B, 0xD0, 0x02, 0xFE});
// Unit 9 with function 04, which the sniffer is expected to cut by length all the same.
const Bytes kForeign = rtu(9, {0x04, 0x00, 0x10, 0x00, 0x01});
const Bytes kForeignAnswer = rtu(9, {0x04, 0x02, 0x01, 0x02});

// "?" is returned only for a value outside the four kinds.
std::string kindName(HeardFrame::Kind kind) {
    switch (kind) {
    case HeardFrame::Kind::Request:
        return "request";
    case HeardFrame::Kind::Answer:
        return "answer";
    case HeardFrame::Kind::Exception:
        return "exception";
    case HeardFrame::Kind::Undecoded:
        return "undecoded";
    }
    return "?";
}

// A frame as the tables spell it: "request 3/03 8", "undecoded 1: bytes between frames".
std::string spelled(const HeardFrame& frame) {
    std::string out = kindName(frame.kind);
    if (frame.kind != HeardFrame::Kind::Undecoded) {
        char unitAndFunction[16];
        std::snprintf(unitAndFunction, sizeof unitAndFunction, " %d/%02X", frame.unit,
                      static_cast<unsigned>(frame.function));
        out += unitAndFunction;
    }
    out += " " + std::to_string(frame.bytes.size());
    if (frame.kind == HeardFrame::Kind::Undecoded)
        out += ": " + frame.why;
    return out;
}

// A read's bytes and its time, in milliseconds after kT0.
struct Read {
    Bytes bytes;
    int atMs = 0;
};

// Every byte fed comes out in one frame, in order, and the counts agree.
void expectAllAccounted(const std::vector<Read>& reads, const std::vector<HeardFrame>& frames,
                        const FrameSniffer& sniffer) {
    // Compares the concatenated frames with the concatenated reads, so that a byte lost, doubled
    // or moved fails.
    Bytes fed, cut;
    for (const Read& read : reads)
        fed = fed + read.bytes;
    std::size_t framed = 0;
    for (const HeardFrame& frame : frames) {
        cut = cut + frame.bytes;
        if (frame.kind != HeardFrame::Kind::Undecoded)
            framed += frame.bytes.size();
    }
    EXPECT_EQ(cut, fed);
    EXPECT_EQ(sniffer.bytesHeard(), fed.size());
    EXPECT_EQ(sniffer.bytesFramed(), framed);
}

// Feeds each read at its time with no idle calls, then finishes, so gaps show only as the time
// between reads.
std::vector<std::string> cutAll(const std::vector<Read>& reads) {
    FrameSniffer sniffer(kFrameGap);
    std::vector<HeardFrame> frames;
    for (const Read& read : reads)
        sniffer.feed(read.bytes, kT0 + std::chrono::milliseconds(read.atMs), frames);
    sniffer.finish(frames);
    expectAllAccounted(reads, frames, sniffer);
    std::vector<std::string> spelledFrames;
    for (const HeardFrame& frame : frames)
        spelledFrames.push_back(spelled(frame));
    return spelledFrames;
}

// One byte a read, all at once.
std::vector<Read> byteByByte(const Bytes& bytes) {
    std::vector<Read> reads;
    for (const std::uint8_t b : bytes)
        reads.push_back({{b}, 0});
    return reads;
}

// Inserts rather than replaces, so the frame is one byte longer and its CRC no longer fits.
Bytes withByteAt(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes.insert(bytes.begin() + static_cast<long>(at), value);
    return bytes;
}

} // namespace

// badCrc flips the lowest bit of the CRC's last byte; badRead flips data byte 5 of the request and
// leaves its CRC as it was.
TEST(FrameSniffer, CutsFramesByLengthAndCrcWhateverTheReads) {
    Bytes badCrc = kReadAnswer;
    badCrc.back() ^= 0x01;
    Bytes badRead = kRead;
    badRead[5] ^= 0x01;
    struct Case {
        const char* name;
        std::vector<Read> reads;
        std::vector<std::string> frames;
    };
    // From the middle, the 6 bytes after byte 3 of the answer go out undecoded. A byte inserted
    // into the answer spoils that 10-byte frame alone. Three 06 echoes alternate request, answer,
    // request. A repeated read has byte count 0x03, odd, so it cannot be an answer. 600 noise
    // bytes go out as 256 + 256 + 88. The 7 answer bytes left at finish are cut short.
    const Case cases[] = {
        {"back-to-back pairs in one read",
         {{kRead + kReadAnswer + kWrite + kWriteAnswer}},
         {"request 3/03 8", "answer 3/03 9", "request 7/10 11", "answer 7/10 8"}},
        {"every byte its own read",
         byteByByte(kRead + kReadAnswer + kWrite + kWriteAnswer),
         {"request 3/03 8", "answer 3/03 9", "request 7/10 11", "answer 7/10 8"}},
        {"reads that split frames anywhere",
         {{Bytes(kRead.begin(), kRead.begin() + 3)},
          {Bytes(kRead.begin() + 3, kRead.end()) +
           Bytes(kReadAnswer.begin(), kReadAnswer.end() - 1)},
          {Bytes(kReadAnswer.end() - 1, kReadAnswer.end()) + kRead}},
         {"request 3/03 8", "answer 3/03 9", "request 3/03 8"}},
        {"heard from the middle of a frame",
         {{Bytes(kReadAnswer.begin() + 3, kReadAnswer.end()) + kRead}},
         {"undecoded 6: the end of a frame begun before listening", "request 3/03 8"}},
        {"a stray byte between frames",
         {{kRead + kReadAnswer + Bytes{0x55} + kRead + kReadAnswer}},
         {"request 3/03 8", "answer 3/03 9", "undecoded 1: bytes between frames", "request 3/03 8",
          "answer 3/03 9"}},
        {"a stray byte inside a frame costs that frame only",
         {{kRead + withByteAt(kReadAnswer, 4, 0x77) + kRead + kReadAnswer}},
         {"request 3/03 8", "undecoded 10: CRC does not fit", "request 3/03 8", "answer 3/03 9"}},
        {"a bad CRC",
         {{kRead + badCrc + kWrite}},
         {"request 3/03 8", "undecoded 9: CRC does not fit", "request 7/10 11"}},
        {"a bad CRC in the last frame heard",
         {{kReadAnswer + badRead}},
         {"answer 3/03 9", "undecoded 8: CRC does not fit"}},
        {"an exception answer",
         {{kRead + kException + kRead}},
         {"request 3/03 8", "exception 3/83 5", "request 3/03 8"}},
        {"a foreign master's function 04",
         {{kForeign + kForeignAnswer + kForeign}},
         {"request 9/04 8", "answer 9/04 7", "request 9/04 8"}},
        {"function 06: the echo after the request is its answer",
         {{kWriteOne + kWriteOne + kWriteOne}},
         {"request 5/06 8", "answer 5/06 8", "request 5/06 8"}},
        {"a read asked again of a module that did not answer, its byte count no answer's",
         {{rtu(3, {0x03, 0x03, 0xE8, 0x00, 0x04}) + rtu(3, {0x03, 0x03, 0xE8, 0x00, 0x04})}},
         {"request 3/03 8", "request 3/03 8"}},
        {"an unknown function code",
         {{kReadAnswer + rtu(3, {0x41, 0x00}) + kRead}},
         {"answer 3/03 9", "undecoded 5: unknown function code 0x41", "request 3/03 8"}},
        {"unit 0 does not answer",
         {{kReadAnswer + rtu(0, {0x83, 0x02}) + kRead}},
         {"answer 3/03 9", "undecoded 5: an answer from unit 0, which no module sends",
          "request 3/03 8"}},
        {"a read of no registers is a frame but no request",
         {{rtu(3, readRegistersPdu(0, 0)) + kRead}},
         {"undecoded 8: a request whose quantity or byte count is out of bounds",
          "request 3/03 8"}},
        {"noise goes out in pieces no longer than a frame",
         {{Bytes(600, 0x41)}},
         {"undecoded 256: unknown function code 0x41", "undecoded 256: unknown function code 0x41",
          "undecoded 88: unknown function code 0x41"}},
        {"the line left inside a frame",
         {{kRead + Bytes(kReadAnswer.begin(), kReadAnswer.end() - 2)}},
         {"request 3/03 8", "undecoded 7: a frame cut short"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cutAll(c.reads), c.frames);
    }
}

TEST(FrameSniffer, GapsLetWholeFramesOutAndGiveUpOnlyAfterALongOne) {
    // Heard from the middle: an answer alone could still be the start of a longer request.
    FrameSniffer sniffer(kFrameGap);
    std::vector<HeardFrame> frames;
    // Seven bytes could still begin an 8-byte request, so nothing comes out yet.
    sniffer.feed(kShortAnswer, kT0, frames);
    // 1 ms is shorter than the 2 ms gap.
    sniffer.idle(kT0 + 1ms, frames);
    EXPECT_TRUE(frames.empty());
    // At exactly the gap the bytes go out as an answer, timed from the read that brought them.
    sniffer.idle(kT0 + kFrameGap, frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(spelled(frames[0]), "answer 3/03 7");
    EXPECT_EQ(frames[0].start, kT0);

    // A pause of 20 ms inside a frame, as an adapter's burst makes, keeps it whole.
    const Bytes head(kRead.begin(), kRead.begin() + 4), tail(kRead.begin() + 4, kRead.end());
    // A 20 ms pause is far longer than the 2 ms gap, yet the head of 4 bytes is held, since the
    // length says the frame is not yet whole.
    frames.clear();
    sniffer.feed(head, kT0 + 100ms, frames);
    sniffer.idle(kT0 + 120ms, frames);
    EXPECT_TRUE(frames.empty());
    // The frame starts at its first read and ends at the read that completed it.
    sniffer.feed(tail, kT0 + 120ms, frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(spelled(frames[0]), "request 3/03 8");
    EXPECT_EQ(frames[0].start, kT0 + 100ms);
    EXPECT_EQ(frames[0].end, kT0 + 120ms);

    // After 50 ms the head is given up, by time passing or by the next read.
    for (const bool byIdle : {true, false}) {
        SCOPED_TRACE(byIdle ? "by idle" : "by the next read");
        FrameSniffer line(kFrameGap);
        frames.clear();
        line.feed(head, kT0, frames);
        if (byIdle) {
            // At 49 ms the head is still held.
            line.idle(kT0 + 49ms, frames);
            EXPECT_TRUE(frames.empty());
            line.idle(kT0 + 50ms, frames);
            ASSERT_EQ(frames.size(), 1u);
        }
        // By the next read at 60 ms the stale head goes out first, so the undecoded 4 bytes come
        // before the request; in the idle pass it already went out at 50 ms.
        line.feed(kRead, kT0 + 60ms, frames);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(spelled(frames[0]), "undecoded 4: a frame cut short");
        EXPECT_EQ(spelled(frames[1]), "request 3/03 8");
    }
}

// Four warm-up rounds let the buffers grow before counting; 4000 reserved frames outnumber the 20
// + 2500 frames, so the vector never grows.
TEST(FrameSniffer, AllocatesForTheFramesItLetsOutNotForTheBytes) {
    const Bytes round = kRead + kReadAnswer + Bytes{0x55} + kWrite + kWriteAnswer;
    // Reads of 1 byte and of 32 bytes, so that reads that split frames and reads that hold several
    // are both counted.
    for (const std::size_t readSize : {std::size_t(1), std::size_t(32)}) {
        SCOPED_TRACE("reads of " + std::to_string(readSize));
        FrameSniffer sniffer(kFrameGap);
        std::vector<HeardFrame> frames;
        frames.reserve(4000);
        const auto hear = [&](int rounds) {
            Bytes stream;
            for (int r = 0; r < rounds; ++r)
                stream = stream + round;
            for (std::size_t at = 0; at < stream.size(); at += readSize)
                sniffer.feed(std::span(stream).subspan(at, std::min(readSize, stream.size() - at)),
                             kT0, frames);
            return stream.size();
        };
        hear(4); // the buffers grow
        const std::size_t grown = frames.size();
        const long before = allocationsSoFar();
        const std::size_t bytes = hear(500);
        const long allocations = allocationsSoFar() - before;
        const auto framesOut = static_cast<long>(frames.size() - grown);
        // Each round is 5 frames, the stray byte included; 5 * 500 - 1 = 2499 allows for the last
        // one still held.
        EXPECT_GE(framesOut, 5 * 500 - 1); // the last frame may wait for what follows
        // A frame's bytes, and the reason and the buffer for undecoded ones.
        EXPECT_LE(allocations, 2 * framesOut) << bytes << " bytes fed";
    }
}

namespace {

// Needs at least two bytes; unit and function are taken from them, and start and end are the same
// time, so answer times are differences of atMs.
HeardFrame heard(const Bytes& bytes, HeardFrame::Kind kind, int atMs) {
    HeardFrame frame;
    frame.kind = kind;
    frame.bytes = bytes;
    frame.unit = bytes[0];
    frame.function = bytes[1];
    frame.start = frame.end = kT0 + std::chrono::milliseconds(atMs);
    return frame;
}

// An exchange as the table spells it: "03 -> 03 in 12 ms", "03 -> none", "none -> 83".
std::string spelled(const HeardExchange& exchange) {
    // An absent frame prints as "none"; the 00 formatted for it is never used.
    const auto function = [](const std::optional<HeardFrame>& frame) {
        char code[8];
        std::snprintf(code, sizeof code, "%02X",
                      frame ? static_cast<unsigned>(frame->function) : 0);
        return frame ? std::string(code) : std::string("none");
    };
    std::string out = function(exchange.request) + " -> " + function(exchange.answer);
    if (exchange.request && exchange.answer)
        out += " in " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(exchange.answerTime)
                       .count()) +
               " ms";
    return out;
}

} // namespace

// The pairer allows 100 ms for an answer; each case takes its frames in order, then either idles
// at a given time or finishes.
TEST(ExchangePairer, PairsAnswersThatFitTheirRequests) {
    using Kind = HeardFrame::Kind;
    struct Step {
        Bytes bytes;
        Kind kind;
        int atMs;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int idleAtMs; // -1: the line is left instead
        std::vector<std::string> exchanges;
    };
    // Idle at 101 ms closes the request unanswered, while idle at 100 ms leaves it open with no
    // exchange out. An answer at 150 ms stands alone. An answer that fits nothing goes out at
    // once, ahead of the request that stays open until finish. Byte count 2 does not fit a read of
    // 2 registers.
    const Case cases[] = {
        {"a read and its answer",
         {{kRead, Kind::Request, 0}, {kReadAnswer, Kind::Answer, 12}},
         -1,
         {"03 -> 03 in 12 ms"}},
        {"a write, an exception, a 06 and its echo, a foreign 04",
         {{kWrite, Kind::Request, 0},
          {kWriteAnswer, Kind::Answer, 5},
          {kRead, Kind::Request, 10},
          {kException, Kind::Exception, 14},
          {kWriteOne, Kind::Request, 20},
          {kWriteOne, Kind::Answer, 21},
          {kForeign, Kind::Request, 30},
          {kForeignAnswer, Kind::Answer, 33}},
         -1,
         {"10 -> 10 in 5 ms", "03 -> 83 in 4 ms", "06 -> 06 in 1 ms", "04 -> 04 in 3 ms"}},
        {"no answer before the next request",
         {{kRead, Kind::Request, 0}, {kWrite, Kind::Request, 10}, {kWriteAnswer, Kind::Answer, 15}},
         -1,
         {"03 -> none", "10 -> 10 in 5 ms"}},
        {"no answer in time, told by idle", {{kRead, Kind::Request, 0}}, 101, {"03 -> none"}},
        {"still in time", {{kRead, Kind::Request, 0}}, 100, {}},
        {"an answer too late stands alone",
         {{kRead, Kind::Request, 0}, {kReadAnswer, Kind::Answer, 150}},
         -1,
         {"03 -> none", "none -> 03"}},
        {"an answer from another unit fits nothing",
         {{kRead, Kind::Request, 0}, {kWriteAnswer, Kind::Answer, 5}},
         -1,
         {"none -> 10", "03 -> none"}},
        {"an answer for the wrong registers fits nothing",
         {{kRead, Kind::Request, 0}, {rtu(3, {0x03, 0x02, 0x00, 0x01}), Kind::Answer, 5}},
         -1,
         {"none -> 03", "03 -> none"}},
        {"undecoded bytes are not taken",
         {{kRead, Kind::Request, 0},
          {Bytes{0x55, 0x66}, Kind::Undecoded, 3},
          {kReadAnswer, Kind::Answer, 5}},
         -1,
         {"03 -> 03 in 5 ms"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangePairer pairer(100ms);
        std::vector<HeardExchange> exchanges;
        for (const Step& step : c.steps)
            pairer.take(heard(step.bytes, step.kind, step.atMs), exchanges);
        // -1 stands for finish, which closes whatever is still open.
        if (c.idleAtMs >= 0)
            pairer.idle(kT0 + std::chrono::milliseconds(c.idleAtMs), exchanges);
        else
            pairer.finish(exchanges);
        std::vector<std::string> spelledExchanges;
        for (const HeardExchange& exchange : exchanges)
            spelledExchanges.push_back(spelled(exchange));
        EXPECT_EQ(spelledExchanges, c.exchanges);
    }
}
