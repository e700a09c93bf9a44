// The modules on one link answering request frames, with the fault plans and the trace's words,
// at times made up: no link and no waiting.

#include "SimulatorProcess.h"
#include "simulator/Bus.h"

#include <gtest/gtest.h>

using modbus::Framing;
using simulator::Bus;
using simulator::Served;
using simulator::Time;
using std::chrono::milliseconds;
using Outcome = Served::Outcome;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each serve is handed this instant, so every start a test expects is exactly t0 plus the delays
// the module or its plans add.
const Time t0 = Time{} + std::chrono::hours(1);
const Bytes kReadComtout{0x03, 0x03, 0xE9, 0x00, 0x01}; // 1000 by default
// The answer PDU to kReadComtout at the default: function 3, a byte count of 2, then the one
// register, 0x03E8 or 1000.
const Bytes kComtoutAnswer{0x03, 0x02, 0x03, 0xE8};
const Bytes kReadOutput{0x03, 0x0B, 0xD0, 0x00, 0x01};  // output 0 and 1
const Bytes kWriteOutput{0x06, 0x0B, 0xD0, 0x00, 0x05}; // output 0 = 5
// Bytes 4 to 7 "FLSH", the even byte of a register its low half.
const Bytes kStore{0x10, 0x03, 0xEA, 0x00, 0x02, 0x04, 'L', 'F', 'H', 'S'};

// TCP frames always carry transaction 9. Expected answers are built the same way, so comparing
// them also checks that the bus echoes that transaction number.
Bytes frameOf(Framing framing, int unit, const Bytes& pdu) {
    return framing == Framing::Rtu ? testing_support::rtuFrame(unit, pdu)
                                   : testing_support::tcpFrame(9, unit, pdu);
}

// What the bus made of a request, copied out of its buffers.
struct Result {
    Outcome outcome;
    Bytes answer;
    // When the answer is due to begin: the request's arrival plus the module's stored answer delay
    // and any late plan.
    Time start;
    // Spacing between the answer's bytes asked for by a drip plan; zero when no plan drips.
    milliseconds drip;
    // Both are empty when the bus is built without tracing. Otherwise answerWords repeats the
    // request's words and adds what befell the answer.
    std::string requestWords, answerWords;
};

// A bus of modules at `addresses`, remembering which it was asked to keep in flash.
struct Link {
    // Modules are default-built and only given addresses. Plans keep their written order in
    // faults, and where several select a request the earlier one wins, as the first-plan test
    // shows.
    explicit Link(std::vector<int> addresses, std::vector<std::string> plans = {},
                  bool trace = true)
        : modules(addresses.size()) {
        // Addresses may repeat: two modules at 12 model a clash on one line.
        for (std::size_t i = 0; i < addresses.size(); ++i)
            modules[i].address = addresses[i];
        for (const auto& text : plans)
            faults.push_back(*simulator::parseFaultPlan(text));
        // The bus is built last, once modules and faults hold their final contents. Its store
        // callback records each module it keeps in flash, so kept shows order and repeats, such as
        // {7, 2, 7} after a store to 7 and then a broadcast store.
        bus.emplace(modules, faults, trace, t0,
                    [this](const simulator::Module& m) { kept.push_back(m.address); });
    }
    // Frames the PDU with frameOf, so over TCP the answer echoes transaction 9. `now` defaults to
    // t0, and the result is copied before the bus is used again.
    Result serve(Framing framing, int unit, const Bytes& pdu, Time now = t0) {
        const Bytes frame = frameOf(framing, unit, pdu);
        const Served s = bus->serve(framing, frame, now);
        return {s.outcome,
                Bytes(s.answer.begin(), s.answer.end()),
                s.start,
                s.drip,
                std::string(s.requestWords),
                std::string(s.answerWords)};
    }

    // The bus acts on these very modules. Tests read memory and request counts here after serving,
    // and change line or requests before serving to steer it.
    std::vector<simulator::Module> modules;
    std::vector<simulator::FaultPlan> faults;
    // Optional only so the bus can be built in the constructor body, after modules and faults are
    // filled.
    std::optional<Bus> bus;
    // Addresses in the order the bus asked to keep them in flash.
    std::vector<int> kept;
};

} // namespace

TEST(Bus, AnswersEachModuleAtItsOwnAddressAndNoOther) {
    for (const Framing framing : {Framing::Rtu, Framing::Tcp}) {
        SCOPED_TRACE(framing == Framing::Rtu ? "RTU" : "TCP");
        // Neither module sits at the units tried below, so any answer must come from module 7.
        Link link({2, 7});
        const Result answered = link.serve(framing, 7, kReadComtout);
        EXPECT_EQ(answered.outcome, Outcome::Answer);
        EXPECT_EQ(answered.answer, frameOf(framing, 7, kComtoutAnswer));
        EXPECT_EQ(answered.start, t0);
        EXPECT_EQ(answered.drip, milliseconds(0));
        // With no fault, the answer's words equal the request's: block 1 starts at register 1000,
        // so register 1001 lies 2 bytes in, and 2 bytes are read.
        const std::string words = "03 read holding registers, block 1, offset 2, length 2";
        EXPECT_EQ(answered.requestWords, words);
        EXPECT_EQ(answered.answerWords, words);

        // No module sits at these units, so the write is neither answered nor carried out, and the
        // words say why.
        for (const int unit : {1, 5, 247}) {
            const Result other = link.serve(framing, unit, kWriteOutput);
            EXPECT_EQ(other.outcome, Outcome::Ignored) << unit;
            EXPECT_EQ(other.requestWords,
                      "06 write single register, block 3, offset 48, length 2, not this module: "
                      "no answer");
            EXPECT_EQ(other.answerWords, "");
        }
        EXPECT_EQ(link.modules[0].memory.output(0), 0);
        EXPECT_EQ(link.modules[1].memory.output(0), 0);
        // Only module 7's read was counted; requests to absent units count for no module.
        EXPECT_EQ(link.modules[0].requests + link.modules[1].requests, 1);

        // Without the trace the same answer, and no words.
        Link quiet({7}, {}, false);
        // Turning tracing off changes only the words, never the bytes.
        const Result untraced = quiet.serve(framing, 7, kReadComtout);
        EXPECT_EQ(untraced.answer, answered.answer);
        EXPECT_EQ(untraced.requestWords + untraced.answerWords, "");
    }
}

TEST(Bus, CarriesOutAnRtuBroadcastWriteOnEveryModuleUnanswered) {
    Link link({2, 7});
    // Unit 0 over RTU is a broadcast: every module carries the write out and none answers.
    const Result write = link.serve(Framing::Rtu, 0, kWriteOutput);
    EXPECT_EQ(write.outcome, Outcome::Ignored);
    EXPECT_NE(write.requestWords.find(", broadcast: no answer"), std::string::npos);
    EXPECT_EQ(link.modules[0].memory.output(0), 5);
    EXPECT_EQ(link.modules[1].memory.output(0), 5);
    // A broadcast read is not answered either.
    EXPECT_EQ(link.serve(Framing::Rtu, 0, kReadComtout).outcome, Outcome::Ignored);
    EXPECT_EQ(link.modules[0].requests + link.modules[1].requests, 0); // no plan counts them

    // Over TCP unit 0 is no module's: nothing is carried out.
    Link tcp({2});
    EXPECT_EQ(tcp.serve(Framing::Tcp, 0, kWriteOutput).outcome, Outcome::Ignored);
    EXPECT_EQ(tcp.modules[0].memory.output(0), 0);
}

TEST(Bus, KeepsInFlashTheModulesThatAWriteAskedTo) {
    Link link({2, 7});
    // A plain write asks no module to store, so nothing is kept.
    link.serve(Framing::Tcp, 7, kWriteOutput);
    EXPECT_TRUE(link.kept.empty());
    EXPECT_EQ(link.serve(Framing::Tcp, 7, kStore).outcome, Outcome::Answer);
    EXPECT_EQ(link.kept, std::vector<int>{7});
    // The broadcast store reaches both modules. They are kept in their order on the bus, 2 then 7,
    // after the earlier 7.
    link.serve(Framing::Rtu, 0, kStore);
    EXPECT_EQ(link.kept, (std::vector<int>{7, 2, 7}));
    // Refused by a plan, a store is not carried out.
    Link refusing({2}, {"exception=6"});
    // With no @, exception=6 selects every request, so the store is refused before any module
    // keeps it.
    refusing.serve(Framing::Tcp, 2, kStore);
    EXPECT_TRUE(refusing.kept.empty());
}

TEST(Bus, DelaysByTheAnsdelayStoredWhenTheRequestArrives) {
    Link link({1});
    const Bytes setDelay{0x06, 0x03, 0xE8, 0x04, 0x78}; // ansdelay 120, comspeed 4
    const Bytes noDelay{0x06, 0x03, 0xE8, 0x04, 0x00};
    // The delay is read when a request arrives, before the request is carried out. So the write
    // that sets 120 ms still starts at t0, the next read at t0+120, the write clearing it at
    // t0+120, and the read after it at t0 again.
    EXPECT_EQ(link.serve(Framing::Tcp, 1, setDelay).start, t0); // with the delay before it
    EXPECT_EQ(link.serve(Framing::Tcp, 1, kReadComtout).start, t0 + milliseconds(120));
    EXPECT_EQ(link.serve(Framing::Tcp, 1, noDelay).start, t0 + milliseconds(120));
    EXPECT_EQ(link.serve(Framing::Tcp, 1, kReadComtout).start, t0);

    // A late plan adds to it.
    Link late({1}, {"late=300"});
    // late=300 adds to the stored 120 ms: 300 + 120 = 420 ms.
    late.serve(Framing::Tcp, 1, setDelay);
    EXPECT_EQ(late.serve(Framing::Tcp, 1, kReadComtout).start, t0 + milliseconds(420));
}

TEST(Bus, SchedulesDamagesOrWithholdsTheAnswerAsThePlanSays) {
    const Bytes rtu = frameOf(Framing::Rtu, 1, kComtoutAnswer);
    const std::string request = "03 read holding registers, block 1, offset 2, length 2";
    // Each row gives the plan, the link it is tried over, what the bus should do, the expected
    // answer bytes, how late the answer starts and the drip between its bytes. close opens a new
    // pseudo-terminal over RTU but closes the connection over TCP.
    const struct {
        const char* plan;
        Framing framing;
        Outcome outcome;
        Bytes answer;
        milliseconds late, drip;
        std::string words; // after the request's own
    } cases[] = {
        {"silent", Framing::Rtu, Outcome::Silent, {}, {}, {}, ", fault silent: no answer"},
        {"close",
         Framing::Rtu,
         Outcome::Close,
         {},
         {},
         {},
         ", fault close: a new pseudo-terminal instead of an answer"},
        {"close+late=50",
         Framing::Tcp,
         Outcome::Close,
         {},
         milliseconds(50),
         {},
         ", fault close+late=50: connection closed instead of an answer"},
        {"late=300+drip=40", Framing::Rtu, Outcome::Answer, rtu, milliseconds(300),
         milliseconds(40), ", fault late=300+drip=40"},
        {"twice",
         Framing::Rtu,
         Outcome::Answer,
         [&] {
             // twice sends the clean RTU answer two times, back to back.
             Bytes twice = rtu;
             twice.insert(twice.end(), rtu.begin(), rtu.end());
             return twice;
         }(),
         {},
         {},
         ", fault twice"},
        {"exception=4",
         Framing::Tcp,
         Outcome::Answer,
         frameOf(Framing::Tcp, 1, {0x83, 0x04}),
         {},
         {},
         ", exception 4 server device failure, fault exception=4"},
        {"function",
         Framing::Rtu,
         Outcome::Answer,
         frameOf(Framing::Rtu, 1, {0x04, 0x02, 0x03, 0xE8}),
         {},
         {},
         ", fault function"},
    };
    // Each row gets one module at 1 with that plan alone. Without damage its answer to the default
    // read would be rtu, or the TCP form of it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        Link link({1}, {c.plan});
        const Result served = link.serve(c.framing, 1, kReadComtout);
        EXPECT_EQ(served.outcome, c.outcome);
        EXPECT_EQ(served.answer, c.answer);
        EXPECT_EQ(served.start, t0 + c.late);
        EXPECT_EQ(served.drip, c.drip);
        // The request's words never carry the fault; only the answer's do.
        EXPECT_EQ(served.requestWords, request);
        EXPECT_EQ(served.answerWords, request + c.words);
    }
}

TEST(Bus, TheFirstPlanThatSelectsARequestCountsEachModulesOwnRequests) {
    // twice selects requests that touch block 3, and silent each module's second request. Where
    // both select, the earlier plan in the list wins.
    Link link({1, 2}, {"twice@block=3", "silent@2"});
    const auto outcome = [&](int unit, const Bytes& pdu) {
        return link.serve(Framing::Rtu, unit, pdu).outcome;
    };
    EXPECT_EQ(outcome(1, kReadComtout), Outcome::Answer);
    // Unit 3 and the broadcast count for no module, so they do not advance the @2 counts. The
    // broadcast still writes 5 to output 0 of both modules.
    EXPECT_EQ(outcome(3, kReadComtout), Outcome::Ignored);
    EXPECT_EQ(outcome(0, kWriteOutput), Outcome::Ignored);
    EXPECT_EQ(outcome(2, kReadComtout), Outcome::Answer);           // module 2's first
    EXPECT_EQ(outcome(1, kReadComtout), Outcome::Silent);           // module 1's second
    const Result block3 = link.serve(Framing::Rtu, 2, kReadOutput); // its second: twice first
    EXPECT_EQ(block3.outcome, Outcome::Answer);
    const Bytes once = frameOf(Framing::Rtu, 2, {0x03, 0x02, 0x00, 0x05}); // the broadcast's 5
    Bytes twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(block3.answer, twice);
    // Module 1's third request: no plan selects it.
    EXPECT_EQ(outcome(1, kReadComtout), Outcome::Answer);
}

TEST(Bus, AnExceptionPlanAnswersInsteadAndLeavesTheRequestUndone) {
    // exception=6 answers the first request only, in place of carrying it out. 0x86 is write
    // function 6 with its high bit set.
    Link link({1}, {"exception=6@1"});
    EXPECT_EQ(link.serve(Framing::Tcp, 1, kWriteOutput).answer,
              frameOf(Framing::Tcp, 1, {0x86, 0x06}));
    EXPECT_EQ(link.modules[0].memory.output(0), 0);
    // The second write is carried out and echoed back unchanged.
    EXPECT_EQ(link.serve(Framing::Tcp, 1, kWriteOutput).answer,
              frameOf(Framing::Tcp, 1, kWriteOutput));
    EXPECT_EQ(link.modules[0].memory.output(0), 5);
}

namespace {

using simulator::LineSetting;

// Baud, data bits, stop bits and parity, in the order the trace prints them, as in 38400/8/2/N.
const LineSetting k38400{38400, 8, 2, 'N'};
const LineSetting k9600{9600, 8, 2, 'N'};

// Whether `bytes` hold, anywhere, a run of 4 bytes or more that ends in its own CRC.
bool holdsAFrameWithAGoodCrc(const Bytes& bytes) {
    // Tries every start and every length from 4 to the end, so a 10-byte input checks 28 runs. One
    // fitting checksum anywhere returns true.
    for (std::size_t from = 0; from < bytes.size(); ++from)
        for (std::size_t length = 4; from + length <= bytes.size(); ++length)
            if (modbus::checksumFits(std::span(bytes).subspan(from, length)))
                return true;
    return false;
}

} // namespace

TEST(Bus, AModuleReadsOnlyRequestsSentAtItsOwnLineSetting) {
    enum class Heard { Answer, Silence, Noise };
    // The noise rows show that the fault only replaces answers to requests sent at the wrong
    // setting. At the module's own setting noise leaves the answer clean. On a request the plan
    // does not select, here the first one under noise@2, the module stays silent.
    const struct {
        const char* name;
        std::optional<LineSetting> module; // none: it reads any setting
        std::optional<LineSetting> sent;   // none: over TCP
        std::vector<std::string> plans;
        Heard heard;
        std::string words; // after the request's own
        milliseconds late{};
    } cases[] = {
        {"no setting of its own", std::nullopt, k9600, {}, Heard::Answer, ""},
        {"at its own", k38400, k38400, {}, Heard::Answer, ""},
        {"over TCP", k9600, std::nullopt, {}, Heard::Answer, ""},
        {"another speed",
         k9600,
         k38400,
         {},
         Heard::Silence,
         ", sent at 38400/8/2/N, module 9 is at 9600/8/2/N: no answer"},
        {"other stop bits",
         k9600,
         LineSetting{9600, 8, 1, 'N'},
         {},
         Heard::Silence,
         ", sent at 9600/8/1/N, module 9 is at 9600/8/2/N: no answer"},
        {"other data bits",
         k9600,
         LineSetting{9600, 7, 2, 'N'},
         {},
         Heard::Silence,
         ", sent at 9600/7/2/N, module 9 is at 9600/8/2/N: no answer"},
        {"another parity",
         k9600,
         LineSetting{9600, 8, 2, 'E'},
         {},
         Heard::Silence,
         ", sent at 9600/8/2/E, module 9 is at 9600/8/2/N: no answer"},
        {"noise at another",
         k9600,
         k38400,
         {"noise"},
         Heard::Noise,
         ", sent at 38400/8/2/N, module 9 is at 9600/8/2/N, fault noise: noise instead of an "
         "answer"},
        {"noise, late",
         k9600,
         k38400,
         {"noise+late=50"},
         Heard::Noise,
         ", sent at 38400/8/2/N, module 9 is at 9600/8/2/N, fault noise+late=50: noise instead "
         "of an answer",
         milliseconds(50)},
        {"noise at its own", k9600, k9600, {"noise"}, Heard::Answer, ", fault noise"},
        {"noise on a later request",
         k9600,
         k38400,
         {"noise@2"},
         Heard::Silence,
         ", sent at 38400/8/2/N, module 9 is at 9600/8/2/N: no answer"},
    };
    const std::string request = "03 read holding registers, block 1, offset 2, length 2";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A sent setting means RTU; without one the request comes over TCP, where line settings do
        // not apply.
        const Framing framing = c.sent ? Framing::Rtu : Framing::Tcp;
        Link link({9}, c.plans);
        // Set after the bus is built; the bus reads the module's line when it serves.
        link.modules[0].line = c.module;
        const Bytes frame = frameOf(framing, 9, kReadComtout);
        // The fourth argument is the setting the request was sent at.
        const Served served = link.bus->serve(framing, frame, t0, c.sent);
        const Bytes answer(served.answer.begin(), served.answer.end());
        EXPECT_EQ(served.answerWords, request + c.words);
        EXPECT_EQ(served.start, t0 + c.late);
        EXPECT_EQ(link.modules[0].requests, 1); // counted at any setting, for @N
        const Bytes clean = frameOf(framing, 9, kComtoutAnswer);
        switch (c.heard) {
        case Heard::Answer:
            EXPECT_EQ(served.outcome, Outcome::Answer);
            EXPECT_EQ(answer, clean);
            break;
        case Heard::Silence:
            EXPECT_EQ(served.outcome, Outcome::Silent);
            EXPECT_TRUE(answer.empty());
            break;
        // Noise keeps the clean answer's length, but a client reads it as another unit's frame.
        case Heard::Noise: {
            EXPECT_EQ(served.outcome, Outcome::Answer);
            EXPECT_EQ(answer.size(), clean.size());
            const auto check = modbus::checkAnswer(framing, frame, answer);
            EXPECT_EQ(check.outcome, modbus::AnswerCheck::Outcome::Fault);
            EXPECT_EQ(check.fault, modbus::FrameFault::OtherUnit);
            break;
        }
        }
    }
}

TEST(Bus, NoiseMakesNoFrameOfAnAnswerAndCarriesNothingOut) {
    const Bytes kReadMany{0x03, 0x07, 0xD0, 0x00, 0x18}; // the 24 input registers
    const Bytes kReadOutside{0x03, 0x13, 0x88, 0x00, 0x01};
    const Bytes kWriteOutputs{0x10, 0x0B, 0xD0, 0x00, 0x02, 0x04, 0x00, 0x07, 0x00, 0x08};
    // Across units and functions, including two writes, the noise is checked against the clean
    // answer from an identical link without the plan.
    for (const int unit : {1, 0x7F, 0xF8 & 0x7F, 200, 247}) {
        for (const Bytes& pdu :
             {kReadComtout, kReadMany, kReadOutside, kWriteOutput, kWriteOutputs}) {
            SCOPED_TRACE("unit " + std::to_string(unit) + ", function " + std::to_string(pdu[0]));
            // The link with the module at 9600, hearing a request sent at 38400, is the one that
            // produces noise.
            Link link({unit}, {"noise"});
            link.modules[0].line = k9600;
            Link clean({unit});
            const Bytes frame = frameOf(Framing::Rtu, unit, pdu);
            const Bytes answer = clean.serve(Framing::Rtu, unit, pdu).answer;
            const Served served = link.bus->serve(Framing::Rtu, frame, t0, k38400);
            const Bytes noise(served.answer.begin(), served.answer.end());
            ASSERT_EQ(noise.size(), answer.size());
            // The first byte lies above any bus address, no byte equals the unit, no run anywhere
            // has a good checksum, and no length can be read from it.
            EXPECT_GT(noise[0], modbus::kHighestBusAddress);
            EXPECT_EQ(std::count(noise.begin(), noise.end(), unit), 0);
            EXPECT_FALSE(holdsAFrameWithAGoodCrc(noise));
            EXPECT_EQ(modbus::frameLength(Framing::Rtu, modbus::Direction::Answer, noise).state,
                      modbus::FrameLength::State::Invalid);
            EXPECT_EQ(modbus::checkAnswer(Framing::Rtu, frame, noise).fault,
                      modbus::FrameFault::OtherUnit);
            // The module that misheard the write did not carry it out.
            EXPECT_EQ(link.modules[0].memory.output(0), 0);
        }
    }
    // Nor is a broadcast carried out by a module that reads it at another setting.
    Link link({2, 7});
    // Module 7 at 9600 misses the broadcast sent at 38400; module 2, with no setting, reads any.
    link.modules[1].line = k9600;
    EXPECT_EQ(
        link.bus->serve(Framing::Rtu, frameOf(Framing::Rtu, 0, kWriteOutput), t0, k38400).outcome,
        Outcome::Ignored);
    EXPECT_EQ(link.modules[0].memory.output(0), 5);
    EXPECT_EQ(link.modules[1].memory.output(0), 0);
}

TEST(Bus, TwoModulesAtOneAddressAnswerAFrameThatFailsItsChecksum) {
    const Bytes single = frameOf(Framing::Rtu, 12, kComtoutAnswer);
    // Keeps only the bytes a client would read as one RTU answer, with the length taken from the
    // frame itself, and drops what follows.
    const auto cutFromStart = [](const Bytes& bytes) {
        const auto length = modbus::frameLength(Framing::Rtu, modbus::Direction::Answer, bytes);
        EXPECT_EQ(length.state, modbus::FrameLength::State::Known);
        return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(length.bytes));
    };
    const Bytes request = frameOf(Framing::Rtu, 12, kReadComtout);
    const auto checkOf = [&](const Bytes& answer) {
        return modbus::checkAnswer(Framing::Rtu, request, cutFromStart(answer));
    };

    // Identical answers: the same bytes, only the checksum does not fit.
    Link link({12, 3, 12});
    const Result both = link.serve(Framing::Rtu, 12, kReadComtout);
    EXPECT_EQ(both.outcome, Outcome::Answer);
    ASSERT_EQ(both.answer.size(), single.size());
    // All but the last two bytes match the single answer.
    EXPECT_TRUE(std::equal(single.begin(), single.end() - 2, both.answer.begin()));
    EXPECT_EQ(checkOf(both.answer).fault, modbus::FrameFault::BadChecksum);
    EXPECT_EQ(both.answerWords,
              "03 read holding registers, block 1, offset 2, length 2; module 12 #1; module 12 "
              "#2; 2 answers at once: they overlap, the checksum does not fit");

    // Different ones: the dominant level where they differ, and still the checksum only.
    for (const std::uint16_t other : {0x0000, 0x0F0F, 0xFFFF, 0x03E9, 0x8001}) {
        SCOPED_TRACE(other);
        // write gives an empty result on success, so negating it asserts that the write went in.
        ASSERT_TRUE(!link.modules[2].memory.write(1001, std::array{other}));
        const Result overlapped = link.serve(Framing::Rtu, 12, kReadComtout);
        const auto check = checkOf(overlapped.answer);
        EXPECT_EQ(check.fault, modbus::FrameFault::BadChecksum);
        EXPECT_EQ(overlapped.answer[3], (0x03 & other >> 8));
        EXPECT_EQ(overlapped.answer[4], (0xE8 & other & 0xFF));
    }

    // A write reaches both.
    EXPECT_EQ(checkOf(link.serve(Framing::Rtu, 12, kWriteOutput).answer).fault,
              modbus::FrameFault::BadChecksum);
    EXPECT_EQ(link.modules[0].memory.output(0), 5);
    EXPECT_EQ(link.modules[2].memory.output(0), 5);
    EXPECT_EQ(link.modules[1].memory.output(0), 0);

    // Whatever the plans do to the two answers, the frame read from the start fails.
    for (const char* plan : {"twice", "exception=4@1", "extra", "unit", "function", "flip=1"}) {
        SCOPED_TRACE(plan);
        Link planned({12, 12}, {plan});
        planned.modules[1].requests = 1; // a plan @1 picks only the first module
        const Result served = planned.serve(Framing::Rtu, 12, kReadComtout);
        ASSERT_EQ(served.outcome, Outcome::Answer);
        EXPECT_FALSE(modbus::checksumFits(cutFromStart(served.answer)));
        EXPECT_NE(checkOf(served.answer).outcome, modbus::AnswerCheck::Outcome::Registers);
    }

    // One silent, or at another setting: the other's answer goes alone.
    Link silent({12, 12}, {"silent@2"});
    // Module 0 has already counted one request, so this one is its second and silent@2 silences it
    // alone. Module 1 answers clean.
    silent.modules[0].requests = 1;
    EXPECT_EQ(silent.serve(Framing::Rtu, 12, kReadComtout).answer, single);
    Link apart({12, 12});
    apart.modules[1].line = k9600;
    // Module 1, at 9600, does not hear a request sent at 38400 and stays silent, leaving module
    // 0's answer unmixed.
    const Served alone = apart.bus->serve(Framing::Rtu, request, t0, k38400);
    EXPECT_EQ(Bytes(alone.answer.begin(), alone.answer.end()), single);
    // Noise from the other garbles it.
    Link noisy({12, 12}, {"noise"});
    noisy.modules[1].line = k9600;
    const Served garbled = noisy.bus->serve(Framing::Rtu, request, t0, k38400);
    EXPECT_EQ(garbled.outcome, Outcome::Answer);
    EXPECT_NE(modbus::checkAnswer(Framing::Rtu, request,
                                  Bytes(garbled.answer.begin(), garbled.answer.end()))
                  .outcome,
              modbus::AnswerCheck::Outcome::Registers);

    // A gateway drops the garbled frame: over TCP, no answer.
    Link tcp({12, 12});
    const Result dropped = tcp.serve(Framing::Tcp, 12, kWriteOutput);
    EXPECT_EQ(dropped.outcome, Outcome::Silent);
    EXPECT_NE(dropped.answerWords.find(
                  "2 answers at once: the gateway takes no answer from the line, no answer"),
              std::string::npos);
    EXPECT_EQ(tcp.modules[1].memory.output(0), 5);
}

TEST(Noise, NoRunOfItEndsInItsOwnChecksumWhateverTheAnswer) {
    // Answers of every length, from made-up bytes: with this many runs some would fit by chance.
    simulator::Noise noise;
    // A fixed seed makes the made-up bytes the same on each run.
    std::uint32_t state = 12345;
    const auto next = [&state] {
        // Linear congruential step; its top byte becomes the next byte.
        state = state * 1664525 + 1013904223;
        return static_cast<std::uint8_t>(state >> 24);
    };
    // Lengths 5, 26, 47 and so on, up to the longest RTU frame.
    for (std::size_t length = 5; length <= modbus::kLongestRtuFrame; length += 21) {
        for (const int unit : {1, 0x7F, 247}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, unit " + std::to_string(unit));
            Bytes frame(length);
            std::generate(frame.begin(), frame.end(), next);
            // Overwrites the frame in place for the given unit and keeps its length.
            noise.replace(frame, unit);
            ASSERT_EQ(frame.size(), length);
            EXPECT_EQ(std::count(frame.begin(), frame.end(), unit), 0);
            EXPECT_GT(frame[0], modbus::kHighestBusAddress);
            EXPECT_FALSE(holdsAFrameWithAGoodCrc(frame));
        }
    }
}
