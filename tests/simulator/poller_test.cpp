/*
 * Tests the poll plan parser and the Poller that plays a foreign master on the simulated bus.
 * parsePollPlan turns text such as "read 2@3,7 every 100ms" into PollStep values or a worded
 * problem. A Poller is driven by two calls. due(now, wake) returns the next request frame when one
 * is due and sets wake to when it next needs asking. heard(bytes, now) feeds it whatever arrived
 * on the line. Answers come from a real ModuleMemory through answerFrom, and summary() counts
 * requests, answers, timeouts and exceptions as text the tests compare exactly.
 */
#include "simulator/Poller.h"

#include "modbus/Frame.h"
#include "modbus/Request.h"
#include "simulator/ModuleMemory.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using simulator::Poller;
using simulator::PollStep;
using simulator::Time;

namespace simulator {
// Writes a step back in the plan's own syntax, with the units as a list and the period in
// milliseconds, for failed comparisons.
void PrintTo(const PollStep& step, std::ostream* out) {
    *out << (step.write ? "write " : "read ") << step.block << "@"
         << testing::PrintToString(step.units) << " every " << step.every.count() << "ms";
}
} // namespace simulator

namespace {

// Time's default value is each test's zero. at() offsets it in microseconds so half-milliseconds
// such as 73500us can be written.
const Time kStart{};

Time at(std::chrono::microseconds offset) {
    return kStart + offset;
}

// Copies due()'s optional view into an owned vector, empty when nothing is due. The frame can then
// be kept and compared after further calls.
std::vector<std::uint8_t> copied(std::optional<std::span<const std::uint8_t>> request) {
    return request ? std::vector<std::uint8_t>(request->begin(), request->end())
                   : std::vector<std::uint8_t>{};
}

// The answer a module at the request's unit gives from `memory`, as the simulator frames it.
std::vector<std::uint8_t> answerFrom(simulator::ModuleMemory& memory,
                                     std::span<const std::uint8_t> request) {
    // Strips the RTU framing, lets the module build the answer PDU, then frames that answer under
    // request[0], the unit the request was addressed to.
    const auto pdu = modbus::pduOf(modbus::Framing::Rtu, request);
    std::vector<std::uint8_t> answer;
    memory.answer(modbus::parseRequest(pdu), 0, answer);
    return modbus::frameAdu(modbus::Framing::Rtu, request[0], answer);
}

// An RTU exception answer from unit for function with the given exception code, built the way a
// module would send it.
std::vector<std::uint8_t> exceptionFrame(int unit, int function, int code) {
    std::vector<std::uint8_t> pdu;
    modbus::appendExceptionPdu(pdu, function, code);
    return modbus::frameAdu(modbus::Framing::Rtu, unit, pdu);
}

} // namespace

TEST(PollPlan, ReadsStepsAndWordsEachMistake) {
    // Each valid text paired with the steps it must yield: the write flag, the block, the units in
    // order and the period.
    const struct {
        std::string text;
        std::vector<PollStep> plan;
    } good[] = {
        {"read 2@3,7 every 100ms; write 3@7 every 1s",
         {{false, 2, {3, 7}, 100ms}, {true, 3, {7}, 1000ms}}},
        {"read 1@1 every 0ms", {{false, 1, {1}, 0ms}}},
        {"  read\t3@3-5,9,247-247   every 3600s ;read 2@1 every 2s  ",
         {{false, 3, {3, 4, 5, 9, 247}, 3600s}, {false, 2, {1}, 2000ms}}},
    };
    // The third text shows that spaces and tabs around words and steps are skipped. A range such
    // as 3-5 expands to each unit, and seconds become milliseconds, so 2s compares equal to
    // 2000ms.
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        const auto plan = simulator::parsePollPlan(c.text);
        ASSERT_TRUE(plan) << plan.problem();
        EXPECT_EQ(*plan, c.plan);
    }

    // Endings shared by several messages. Every message quotes the whole step, or the part that is
    // wrong within it.
    const std::string form = " is not read|write BLOCK@UNITS every PERIOD";
    const std::string blocks =
        " is none of the module's: 1 (the configuration), 2 (the inputs) or 3 (the outputs)";
    const std::string units = " is not from 1 to 247 nor a range of them such as 3-5";
    const std::string periods = " is not a time from 0ms to 3600s in ms or s, such as 100ms or 1s";
    // The rules these mistakes mark out are as follows. Only lowercase read or write is accepted,
    // and only blocks 1 to 3. A write is allowed only to block 3. Units run from 1 to 247, with
    // ascending low-high ranges. A period runs from 0ms to 3600s and needs its ms or s. A trailing
    // ';' leaves an empty second step.
    const std::pair<std::string, std::string> mistakes[] = {
        {"", "a plan is one or more steps read|write BLOCK@UNITS every PERIOD separated by ';'"},
        {"read 2@3 every 1s;",
         "step 2 is empty: steps are read|write BLOCK@UNITS every PERIOD, separated by ';'"},
        {"poll 2@3 every 1s", "'poll' in 'poll 2@3 every 1s' is neither read nor write"},
        {"Read 2@3 every 1s", "'Read' in 'Read 2@3 every 1s' is neither read nor write"},
        {"read", "'read'" + form},
        {"read 2 every 1s", "'read 2 every 1s'" + form},
        {"read 2@3 each 1s", "'read 2@3 each 1s'" + form},
        {"read 2@3", "'read 2@3' has no period: end it in every PERIOD, such as every 100ms"},
        {"read 2@3 every", "'read 2@3 every' has no period: end it in every PERIOD, such as every "
                           "100ms"},
        {"read 2@3 every 1s twice", "'read 2@3 every 1s twice' goes on after its period with "
                                    "'twice'"},
        {"read 4@3 every 1s", "block '4' in 'read 4@3 every 1s'" + blocks},
        {"read 0@3 every 1s", "block '0' in 'read 0@3 every 1s'" + blocks},
        {"read @3 every 1s", "block '' in 'read @3 every 1s'" + blocks},
        {"write 2@3 every 1s", "'write 2@3 every 1s' writes the inputs, which are read only: read "
                               "block 2, or write block 3 (the outputs)"},
        {"write 1@3 every 1s", "'write 1@3 every 1s' would change the configuration: a foreign "
                               "master writes only block 3 (the outputs)"},
        {"read 2@0 every 1s", "unit '0' in 'read 2@0 every 1s'" + units},
        {"read 2@248 every 1s", "unit '248' in 'read 2@248 every 1s'" + units},
        {"read 2@3,,7 every 1s", "unit '' in 'read 2@3,,7 every 1s'" + units},
        {"read 2@ every 1s", "unit '' in 'read 2@ every 1s'" + units},
        {"read 2@3-x every 1s", "unit '3-x' in 'read 2@3-x every 1s'" + units},
        {"read 2@5-3 every 1s",
         "units '5-3' in 'read 2@5-3 every 1s' run backwards: write the lower first"},
        {"read 2@3 every 100", "period '100' in 'read 2@3 every 100'" + periods},
        {"read 2@3 every 1h", "period '1h' in 'read 2@3 every 1h'" + periods},
        {"read 2@3 every -1ms", "period '-1ms' in 'read 2@3 every -1ms'" + periods},
        {"read 2@3 every 3601s", "period '3601s' in 'read 2@3 every 3601s'" + periods},
        {"read 2@3 every ms", "period 'ms' in 'read 2@3 every ms'" + periods},
    };
    for (const auto& [text, message] : mistakes) {
        SCOPED_TRACE(text);
        const auto plan = simulator::parsePollPlan(text);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.problem(), message);
    }
}

TEST(Poller, AsksForTheModulesBlocksAndWritesOutputsThatGoBy) {
    // Every request is one the module takes, for the registers of its block.
    const struct {
        std::string plan;
        int function;
        int first;
        int count;
    } cases[] = {
        {"read 1@5 every 0ms", modbus::kReadHoldingRegisters, 1000, 65},
        {"read 2@5 every 0ms", modbus::kReadHoldingRegisters, 2000, 24},
        {"read 3@5 every 0ms", modbus::kReadHoldingRegisters, 3000, 27},
        {"write 3@5 every 0ms", modbus::kWriteMultipleRegisters, 3024, 3},
    };
    // Each plan asks unit 5. Block 1 is read as 65 registers from 1000, block 2 as 24 from 2000
    // and block 3 as 27 from 3000, while writing block 3 sets 3 registers from 3024.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        // The second argument is the time one character takes on the line and the third is how
        // long an answer is awaited. With no character time, the first request is due at once.
        Poller poller(*simulator::parsePollPlan(c.plan), 0s, 100ms);
        Time wake = Time::max();
        const auto request = copied(poller.due(kStart, wake));
        ASSERT_FALSE(request.empty());
        EXPECT_EQ(request[0], 5);
        EXPECT_TRUE(modbus::checksumFits(request));
        const auto parsed = modbus::parseRequest(modbus::pduOf(modbus::Framing::Rtu, request));
        EXPECT_EQ(parsed.function, c.function);
        EXPECT_EQ(parsed.first, c.first);
        EXPECT_EQ(parsed.count, c.count);
        EXPECT_FALSE(simulator::ModuleMemory().check(parsed));
    }

    // Each round writes new values to every unit it names.
    Poller poller(*simulator::parsePollPlan("write 3@3,7 every 0ms"), 0s, 100ms);
    std::map<int, simulator::ModuleMemory> modules;
    for (int round = 0; round < 3; ++round)
        for (const int unit : {3, 7}) {
            Time wake = Time::max();
            const auto request = copied(poller.due(at(round * 10ms), wake));
            ASSERT_FALSE(request.empty());
            ASSERT_EQ(request[0], unit);
            poller.heard(answerFrom(modules[unit], request), at(round * 10ms));
            // Round r leaves output k at r + 16k, cut to a signed byte, so after round 2 output 1
            // holds 18.
            for (int k = 0; k < device::kOutputCount; ++k)
                EXPECT_EQ(modules[unit].output(k), static_cast<std::int8_t>(round + 16 * k))
                    << "round " << round << ", unit " << unit << ", output " << k;
        }
    // Three rounds of two units make 6 requests, each answered.
    EXPECT_EQ(poller.summary(), "poller: 6 requests, 6 answers, 0 no answers, 0 exceptions");
}

TEST(Poller, KeepsEachStepsPeriodWithOneRequestOutstanding) {
    // A module that answers 5 ms after a request, asked every millisecond what is due.
    Poller poller(*simulator::parsePollPlan("read 2@3,7 every 100ms; write 3@7 every 1s"), 0s,
                  50ms);
    std::map<int, simulator::ModuleMemory> modules;
    std::vector<std::string> sent;
    // pending holds the simulated answer and when it will arrive. promised is the latest time the
    // caller was told it could sleep until, which checks that wake never skips past a due request.
    std::optional<std::pair<Time, std::vector<std::uint8_t>>> pending;
    Time promised = kStart;
    // A 1 ms clock over two seconds, with each answer delivered 5 ms after its request.
    for (Time now = kStart; now <= at(2000ms); now += 1ms) {
        if (pending && pending->first == now) {
            poller.heard(pending->second, now);
            pending.reset();
            promised = now; // bytes wake the caller as well
        }
        Time wake = Time::max();
        const auto request = copied(poller.due(now, wake));
        if (request.empty()) {
            ASSERT_GT(wake, now);
            promised = wake;
            continue;
        }
        // Only one request may be outstanding: a second one while an answer is pending fails the
        // test.
        ASSERT_FALSE(pending) << "a second request while one is awaited";
        ASSERT_LE(promised, now) << "the caller was told to sleep past a request";
        ASSERT_GT(wake, now);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - kStart);
        sent.push_back(std::to_string(ms.count()) + (request[1] == 0x10 ? " write " : " read ") +
                       std::to_string(request[0]));
        pending.emplace(now + 5ms, answerFrom(modules[request[0]], request));
    }
    // A round starts its period after the last began; the write, due at the same time, waits
    // for the reads that come first in the plan.
    std::vector<std::string> expected;
    // Each 100 ms round reads unit 3 at its start and unit 7 once 3 has answered 5 ms later. On
    // every tenth round the 1 s write to 7 follows at +10 ms.
    for (int round = 0; round < 20; ++round) {
        const int start = round * 100;
        expected.push_back(std::to_string(start) + " read 3");
        expected.push_back(std::to_string(start + 5) + " read 7");
        if (round % 10 == 0)
            expected.push_back(std::to_string(start + 10) + " write 7");
    }
    expected.push_back("2000 read 3"); // its answer is still on its way
    EXPECT_EQ(sent, expected);
    // 43 requests are 20 rounds of two reads, the writes of rounds 0 and 10, and the read sent at
    // 2000 ms. The answer to that last read arrives after the loop ends, hence 42 answers.
    EXPECT_EQ(poller.summary(), "poller: 43 requests, 42 answers, 0 no answers, 0 exceptions");
}

TEST(Poller, TimesOutFromTheRequestsEndAndGoesBackToBack) {
    // 1 ms a character: the 8-byte request ends at 8 ms and its answer is given up at 58 ms.
    Poller poller(*simulator::parsePollPlan("read 2@3 every 0ms"), 1ms, 50ms);
    simulator::ModuleMemory module;
    Time wake = Time::max();
    ASSERT_FALSE(copied(poller.due(kStart, wake)).empty());
    EXPECT_EQ(wake, at(58ms));
    wake = Time::max();
    // Before the timeout nothing is due, and wake still points at 58 ms.
    EXPECT_FALSE(poller.due(at(57ms), wake));
    EXPECT_EQ(wake, at(58ms));
    EXPECT_EQ(poller.summary(), "poller: 1 request, 0 answers, 0 no answers, 0 exceptions");

    // At 58 ms the first request is counted as unanswered, and under a 0 ms period the next one
    // goes out at once.
    const auto second = copied(poller.due(at(58ms), wake));
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(poller.summary(), "poller: 2 requests, 0 answers, 1 no answer, 0 exceptions");
    // Whole at 70 ms: the next request follows three and a half characters of silence.
    poller.heard(answerFrom(module, second), at(70ms));
    wake = Time::max();
    // At 73 ms the required silence after the answer has not yet passed, so nothing is sent.
    EXPECT_FALSE(poller.due(at(73ms), wake));
    EXPECT_EQ(wake, at(73500us));
    EXPECT_FALSE(copied(poller.due(at(73500us), wake)).empty());
    EXPECT_EQ(poller.summary(), "poller: 3 requests, 1 answer, 1 no answer, 0 exceptions");
}

TEST(Poller, TakesOnlyAWholeAnswerFromTheUnitAsked) {
    simulator::ModuleMemory module;
    Poller probe(*simulator::parsePollPlan("read 2@3 every 1s"), 0s, 100ms);
    Time ignored = Time::max();
    // The probe only supplies the request every poller below will send, so the expected answer is
    // built once from a fresh module.
    const auto request = copied(probe.due(kStart, ignored));
    const auto answer = answerFrom(module, request);
    // Puts the answer's PDU under another unit address with a checksum valid for that unit, so
    // only the address tells it apart.
    auto fromUnit = [&](int unit) {
        return modbus::frameAdu(modbus::Framing::Rtu, unit,
                                modbus::pduOf(modbus::Framing::Rtu, answer));
    };
    // Another master's write to unit 7 whose values are, byte for byte, the answer from 3.
    std::vector<std::uint16_t> values;
    // Packs the answer's bytes big-endian into 16-bit words, padding an odd last byte with 0, so
    // the write's register values carry the answer's bytes inside another unit's frame.
    for (std::size_t i = 0; i < answer.size(); i += 2)
        values.push_back(static_cast<std::uint16_t>(answer[i] << 8 |
                                                    (i + 1 < answer.size() ? answer[i + 1] : 0)));
    const auto carrier =
        modbus::frameAdu(modbus::Framing::Rtu, 7, modbus::writeRegistersPdu(3024, values));
    auto head = [](const std::vector<std::uint8_t>& bytes, std::size_t n) {
        return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n));
    };
    auto tail = [](const std::vector<std::uint8_t>& bytes, std::size_t n) {
        return std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(n), bytes.end());
    };
    // Flipping one bit of a middle byte leaves the length and unit intact but breaks the checksum.
    auto damaged = answer;
    damaged[10] ^= 0x01;

    const struct {
        std::string what;
        std::vector<std::vector<std::uint8_t>> chunks; // each heard at once
        std::string summary;
    } cases[] = {
        {"the answer", {answer}, "1 answer, 0 no answers, 0 exceptions"},
        {"the answer in two pieces",
         {head(answer, 20), tail(answer, 20)},
         "1 answer, 0 no answers, 0 exceptions"},
        {"noise, then the answer", {{0xFF, 0x00}, answer}, "1 answer, 0 no answers, 0 exceptions"},
        {"another unit's answer, then the answer",
         {fromUnit(7), answer},
         "1 answer, 0 no answers, 0 exceptions"},
        {"an exception",
         {exceptionFrame(3, modbus::kReadHoldingRegisters, 2)},
         "0 answers, 0 no answers, 1 exception"},
        {"half the answer", {head(answer, 20)}, "0 answers, 1 no answer, 0 exceptions"},
        {"another unit's answer", {fromUnit(7)}, "0 answers, 1 no answer, 0 exceptions"},
        {"the answer inside another unit's frame",
         {carrier},
         "0 answers, 1 no answer, 0 exceptions"},
        {"the answer with a bad checksum", {damaged}, "0 answers, 1 no answer, 0 exceptions"},
        {"an exception from another unit",
         {exceptionFrame(7, modbus::kReadHoldingRegisters, 2)},
         "0 answers, 1 no answer, 0 exceptions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh poller per case, so the counts in each summary start from zero.
        Poller poller(*simulator::parsePollPlan("read 2@3 every 1s"), 0s, 100ms);
        Time wake = Time::max();
        ASSERT_EQ(copied(poller.due(kStart, wake)), request);
        // All chunks arrive at 1 ms, well within the 100 ms timeout, so only their content decides
        // the outcome.
        for (const auto& chunk : c.chunks)
            poller.heard(chunk, at(1ms));
        // Past the timeout, before the next round.
        EXPECT_FALSE(poller.due(at(500ms), wake));
        EXPECT_EQ(poller.summary(), "poller: 1 request, " + c.summary);
    }

    // Nothing heard while no answer is awaited is kept for the next request.
    Poller poller(*simulator::parsePollPlan("read 2@3 every 1s"), 0s, 100ms);
    Time wake = Time::max();
    ASSERT_FALSE(copied(poller.due(kStart, wake)).empty());
    // At 200 ms the 100 ms timeout has passed, and the first request is counted as unanswered
    // before any bytes arrive.
    EXPECT_FALSE(poller.due(at(200ms), wake));
    poller.heard(head(answer, 20), at(300ms));
    // The half heard at 300 ms is not joined to the other half heard after the second request, so
    // that request also times out, giving 2 no answers.
    ASSERT_FALSE(copied(poller.due(at(1000ms), wake)).empty());
    poller.heard(tail(answer, 20), at(1001ms));
    EXPECT_FALSE(poller.due(at(1200ms), wake));
    EXPECT_EQ(poller.summary(), "poller: 2 requests, 0 answers, 2 no answers, 0 exceptions");
}
