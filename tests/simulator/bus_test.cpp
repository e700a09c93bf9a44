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

const Time t0 = Time{} + std::chrono::hours(1);
const Bytes kReadComtout{0x03, 0x03, 0xE9, 0x00, 0x01}; // 1000 by default
const Bytes kComtoutAnswer{0x03, 0x02, 0x03, 0xE8};
const Bytes kReadOutput{0x03, 0x0B, 0xD0, 0x00, 0x01};  // output 0 and 1
const Bytes kWriteOutput{0x06, 0x0B, 0xD0, 0x00, 0x05}; // output 0 = 5
// Bytes 4 to 7 "FLSH", the even byte of a register its low half.
const Bytes kStore{0x10, 0x03, 0xEA, 0x00, 0x02, 0x04, 'L', 'F', 'H', 'S'};

Bytes frameOf(Framing framing, int unit, const Bytes& pdu) {
    return framing == Framing::Rtu ? testing_support::rtuFrame(unit, pdu)
                                   : testing_support::tcpFrame(9, unit, pdu);
}

// What the bus made of a request, copied out of its buffers.
struct Result {
    Outcome outcome;
    Bytes answer;
    Time start;
    milliseconds drip;
    std::string requestWords, answerWords;
};

// A bus of modules at `addresses`, remembering which it was asked to keep in flash.
struct Link {
    explicit Link(std::vector<int> addresses, std::vector<std::string> plans = {},
                  bool trace = true)
        : modules(addresses.size()) {
        for (std::size_t i = 0; i < addresses.size(); ++i)
            modules[i].address = addresses[i];
        for (const auto& text : plans)
            faults.push_back(*simulator::parseFaultPlan(text));
        bus.emplace(modules, faults, trace, t0,
                    [this](const simulator::Module& m) { kept.push_back(m.address); });
    }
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

    std::vector<simulator::Module> modules;
    std::vector<simulator::FaultPlan> faults;
    std::optional<Bus> bus;
    std::vector<int> kept;
};

} // namespace

TEST(Bus, AnswersEachModuleAtItsOwnAddressAndNoOther) {
    for (const Framing framing : {Framing::Rtu, Framing::Tcp}) {
        SCOPED_TRACE(framing == Framing::Rtu ? "RTU" : "TCP");
        Link link({2, 7});
        const Result answered = link.serve(framing, 7, kReadComtout);
        EXPECT_EQ(answered.outcome, Outcome::Answer);
        EXPECT_EQ(answered.answer, frameOf(framing, 7, kComtoutAnswer));
        EXPECT_EQ(answered.start, t0);
        EXPECT_EQ(answered.drip, milliseconds(0));
        const std::string words = "03 read holding registers, block 1, offset 2, length 2";
        EXPECT_EQ(answered.requestWords, words);
        EXPECT_EQ(answered.answerWords, words);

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
        EXPECT_EQ(link.modules[0].requests + link.modules[1].requests, 1);

        // Without the trace the same answer, and no words.
        Link quiet({7}, {}, false);
        const Result untraced = quiet.serve(framing, 7, kReadComtout);
        EXPECT_EQ(untraced.answer, answered.answer);
        EXPECT_EQ(untraced.requestWords + untraced.answerWords, "");
    }
}

TEST(Bus, CarriesOutAnRtuBroadcastWriteOnEveryModuleUnanswered) {
    Link link({2, 7});
    const Result write = link.serve(Framing::Rtu, 0, kWriteOutput);
    EXPECT_EQ(write.outcome, Outcome::Ignored);
    EXPECT_NE(write.requestWords.find(", broadcast: no answer"), std::string::npos);
    EXPECT_EQ(link.modules[0].memory.output(0), 5);
    EXPECT_EQ(link.modules[1].memory.output(0), 5);
    EXPECT_EQ(link.serve(Framing::Rtu, 0, kReadComtout).outcome, Outcome::Ignored);
    EXPECT_EQ(link.modules[0].requests + link.modules[1].requests, 0); // no plan counts them

    // Over TCP unit 0 is no module's: nothing is carried out.
    Link tcp({2});
    EXPECT_EQ(tcp.serve(Framing::Tcp, 0, kWriteOutput).outcome, Outcome::Ignored);
    EXPECT_EQ(tcp.modules[0].memory.output(0), 0);
}

TEST(Bus, KeepsInFlashTheModulesThatAWriteAskedTo) {
    Link link({2, 7});
    link.serve(Framing::Tcp, 7, kWriteOutput);
    EXPECT_TRUE(link.kept.empty());
    EXPECT_EQ(link.serve(Framing::Tcp, 7, kStore).outcome, Outcome::Answer);
    EXPECT_EQ(link.kept, std::vector<int>{7});
    link.serve(Framing::Rtu, 0, kStore);
    EXPECT_EQ(link.kept, (std::vector<int>{7, 2, 7}));
    // Refused by a plan, a store is not carried out.
    Link refusing({2}, {"exception=6"});
    refusing.serve(Framing::Tcp, 2, kStore);
    EXPECT_TRUE(refusing.kept.empty());
}

TEST(Bus, DelaysByTheAnsdelayStoredWhenTheRequestArrives) {
    Link link({1});
    const Bytes setDelay{0x06, 0x03, 0xE8, 0x04, 0x78}; // ansdelay 120, comspeed 4
    const Bytes noDelay{0x06, 0x03, 0xE8, 0x04, 0x00};
    EXPECT_EQ(link.serve(Framing::Tcp, 1, setDelay).start, t0); // with the delay before it
    EXPECT_EQ(link.serve(Framing::Tcp, 1, kReadComtout).start, t0 + milliseconds(120));
    EXPECT_EQ(link.serve(Framing::Tcp, 1, noDelay).start, t0 + milliseconds(120));
    EXPECT_EQ(link.serve(Framing::Tcp, 1, kReadComtout).start, t0);

    // A late plan adds to it.
    Link late({1}, {"late=300"});
    late.serve(Framing::Tcp, 1, setDelay);
    EXPECT_EQ(late.serve(Framing::Tcp, 1, kReadComtout).start, t0 + milliseconds(420));
}

TEST(Bus, SchedulesDamagesOrWithholdsTheAnswerAsThePlanSays) {
    const Bytes rtu = frameOf(Framing::Rtu, 1, kComtoutAnswer);
    const std::string request = "03 read holding registers, block 1, offset 2, length 2";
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        Link link({1}, {c.plan});
        const Result served = link.serve(c.framing, 1, kReadComtout);
        EXPECT_EQ(served.outcome, c.outcome);
        EXPECT_EQ(served.answer, c.answer);
        EXPECT_EQ(served.start, t0 + c.late);
        EXPECT_EQ(served.drip, c.drip);
        EXPECT_EQ(served.requestWords, request);
        EXPECT_EQ(served.answerWords, request + c.words);
    }
}

TEST(Bus, TheFirstPlanThatSelectsARequestCountsEachModulesOwnRequests) {
    Link link({1, 2}, {"twice@block=3", "silent@2"});
    const auto outcome = [&](int unit, const Bytes& pdu) {
        return link.serve(Framing::Rtu, unit, pdu).outcome;
    };
    EXPECT_EQ(outcome(1, kReadComtout), Outcome::Answer);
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
    EXPECT_EQ(outcome(1, kReadComtout), Outcome::Answer);
}

TEST(Bus, AnExceptionPlanAnswersInsteadAndLeavesTheRequestUndone) {
    Link link({1}, {"exception=6@1"});
    EXPECT_EQ(link.serve(Framing::Tcp, 1, kWriteOutput).answer,
              frameOf(Framing::Tcp, 1, {0x86, 0x06}));
    EXPECT_EQ(link.modules[0].memory.output(0), 0);
    EXPECT_EQ(link.serve(Framing::Tcp, 1, kWriteOutput).answer,
              frameOf(Framing::Tcp, 1, kWriteOutput));
    EXPECT_EQ(link.modules[0].memory.output(0), 5);
}
