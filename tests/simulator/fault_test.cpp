/*
 * Checks the fault plans, the text that tells the simulator which answers to damage and how. The
 * first tests call the parser, the request selection and the frame damage directly on fixed
 * frames. The later ones start the simulator as a separate process with --fault, over a
 * pseudo-terminal or a TCP port, and compare the raw bytes, their timing and the trace lines it
 * prints. The expected bytes in those later tests come from damageAnswer itself, so the two halves
 * must agree.
 */
#include "SimulatorProcess.h"
#include "simulator/Fault.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <vector>

using modbus::Framing;
using simulator::FaultKind;
using simulator::parseFaultPlan;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A bad text fails the test but yields an empty plan, so the case goes on to report its other
// checks.
simulator::FaultPlan plan(const std::string& text) {
    auto parsed = parseFaultPlan(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.problem();
    return parsed ? std::move(*parsed) : simulator::FaultPlan{};
}

// A read-holding-registers request with only its register range set, enough for selects.
modbus::Request read(int first, int count) {
    modbus::Request request;
    request.function = modbus::kReadHoldingRegisters;
    request.first = first;
    request.count = count;
    return request;
}

// The answer to reading registers 1000-1001 (0x0400, 0x03E8) from unit 1.
const Bytes kRtuAnswer{0x01, 0x03, 0x04, 0x04, 0x00, 0x03, 0xE8, 0xFB, 0xBD};
// The same answer over TCP: transaction 1, protocol 0, then a length of 7 that counts the unit
// byte and the six PDU bytes.
const Bytes kTcpAnswer{0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x01,
                       0x03, 0x04, 0x04, 0x00, 0x03, 0xE8};

// Appends two bytes and lets resealRtu fill them with the frame's checksum.
Bytes sealed(Bytes frame) {
    frame.resize(frame.size() + 2);
    simulator::resealRtu(frame);
    return frame;
}

} // namespace

TEST(FaultPlan, ReadsKindsArgumentsAndWhen) {
    const auto one = plan("late=1500");
    ASSERT_EQ(one.faults.size(), 1u);
    EXPECT_EQ(one.faults[0].kind, FaultKind::Late);
    EXPECT_EQ(one.faults[0].argument, 1500);
    // With no @, a plan applies to every request.
    EXPECT_EQ(one.when, simulator::FaultWhen::Every);
    EXPECT_EQ(one.text, "late=1500");

    // Faults join with +, the selector follows @, and a fault written without =N has no argument.
    const auto several = plan("flip+twice+exception=4@3");
    ASSERT_EQ(several.faults.size(), 3u);
    EXPECT_EQ(several.faults[0].kind, FaultKind::Flip);
    EXPECT_FALSE(several.faults[0].argument);
    EXPECT_EQ(several.faults[2].argument, 4);
    EXPECT_EQ(several.when, simulator::FaultWhen::Nth);
    EXPECT_EQ(several.at, 3);

    const auto period = plan("zeros=4@every=7");
    EXPECT_EQ(period.faults[0].kind, FaultKind::Zeros);
    EXPECT_EQ(period.faults[0].argument, 4);
    EXPECT_EQ(period.when, simulator::FaultWhen::EveryNth);
    EXPECT_EQ(period.at, 7);

    // unit= restricts a plan to one module and combines with a selector in either order. Alone, as
    // in silent@unit=247, it leaves the plan on every request.
    const auto ofUnit = plan("flip@every=3,unit=9");
    EXPECT_EQ(ofUnit.when, simulator::FaultWhen::EveryNth);
    EXPECT_EQ(ofUnit.unit, 9);
    const auto unitFirst = plan("silent@unit=4,block=2");
    EXPECT_EQ(unitFirst.when, simulator::FaultWhen::Block);
    EXPECT_EQ(unitFirst.unit, 4);
    EXPECT_EQ(plan("silent@unit=247").when, simulator::FaultWhen::Every);
    EXPECT_TRUE(simulator::reaches(unitFirst, 4));
    EXPECT_FALSE(simulator::reaches(unitFirst, 9));
    // A plan without unit= reaches any unit.
    EXPECT_TRUE(simulator::reaches(plan("silent@2"), 9));
    EXPECT_FALSE(plan("silent@2").unit);

    const auto block = plan("close+late=10@block=3");
    EXPECT_EQ(block.when, simulator::FaultWhen::Block);
    EXPECT_EQ(block.at, 3);
    EXPECT_EQ(plan("silent@every").when, simulator::FaultWhen::Every);
    // Every known kind parses, given its lowest argument where one is required.
    for (const auto& rule : simulator::kFaultKinds) {
        const bool needed = rule.argument == simulator::FaultArgument::Required;
        EXPECT_EQ(plan(std::string(rule.name) + (needed ? "=" + std::to_string(rule.lowest) : ""))
                      .faults.at(0)
                      .kind,
                  rule.kind);
    }
}

TEST(FaultPlan, RefusesPlansThatCannotRun) {
    // The refusals include missing, negative or non-integer numbers, an argument on a kind that
    // takes none, zero or out-of-range values, a kind given twice, silent or close joined with
    // damage to the bytes, and empty, zero or repeated selectors.
    for (const char* text : {"",
                             "slow",
                             "late",
                             "late=",
                             "late=-1",
                             "late=1e3",
                             "twice=2",
                             "truncate=0",
                             "exception=0",
                             "exception=256",
                             "drip=0",
                             "late=1+late=2",
                             "silent+twice",
                             "close+flip",
                             "twice@",
                             "twice@0",
                             "twice@first",
                             "twice@block=",
                             "twice@block=66",
                             "twice+",
                             "+twice",
                             "twice@3@4",
                             "zeros=0",
                             "zeros=17",
                             "silent+zeros",
                             "twice@every=",
                             "twice@every=0",
                             "twice@every=x"}) {
        const auto parsed = parseFaultPlan(text);
        ASSERT_FALSE(parsed) << "'" << text << "'";
        EXPECT_FALSE(parsed.problem().empty()) << "'" << text << "'";
    }
}

TEST(FaultPlan, SelectsByNumberOrByTheBlockARequestTouches) {
    // The second argument to selects is the request's number, counted from 1.
    const auto third = plan("silent@3");
    EXPECT_FALSE(selects(third, 2, read(1000, 1)));
    EXPECT_TRUE(selects(third, 3, read(1000, 1)));
    EXPECT_FALSE(selects(third, 4, read(1000, 1)));
    const auto everyThird = plan("silent@every=3");
    for (long n = 1; n <= 10; ++n)
        EXPECT_EQ(selects(everyThird, n, read(1000, 1)), n % 3 == 0) << n;
    // A read lies in block 3 when any register it covers does: 2990 with 20 registers ends at 3009
    // and reaches in, while 2000 to 2023 does not.
    const auto outputs = plan("silent@block=3");
    EXPECT_TRUE(selects(outputs, 1, read(3024, 3)));
    EXPECT_TRUE(selects(outputs, 1, read(2990, 20))); // reaches into block 3
    EXPECT_FALSE(selects(outputs, 1, read(2000, 24)));
    // A function with no register range lies in no block, yet a plan without @ still selects it.
    modbus::Request unserved;
    unserved.function = 0x2B;
    EXPECT_FALSE(selects(outputs, 1, unserved));
    EXPECT_TRUE(selects(plan("silent"), 99, unserved));
}

TEST(FaultPlan, DamagesTheAnswerFrameAsWritten) {
    // Confirms that the last two bytes of kRtuAnswer are its own checksum, so sealed can build the
    // expected frames.
    ASSERT_EQ(kRtuAnswer, sealed({0x01, 0x03, 0x04, 0x04, 0x00, 0x03, 0xE8}));
    // unit and function change one byte and reseal. flip inverts one byte, the last unless
    // numbered, so 0xE8 becomes 0x17, and leaves the checksum as it was. truncate drops bytes from
    // the end. twice+truncate=8 shows truncate acting before twice whatever the written order: 9
    // bytes less 8 leaves 0x01, which is then sent twice.
    const struct {
        const char* plan;
        Framing framing;
        Bytes expected;
    } cases[] = {
        {"unit", Framing::Rtu, sealed({0x02, 0x03, 0x04, 0x04, 0x00, 0x03, 0xE8})},
        {"function", Framing::Rtu, sealed({0x01, 0x04, 0x04, 0x04, 0x00, 0x03, 0xE8})},
        {"flip", Framing::Rtu, {0x01, 0x03, 0x04, 0x04, 0x00, 0x03, 0x17, 0xFB, 0xBD}},
        {"flip=0", Framing::Rtu, {0xFE, 0x03, 0x04, 0x04, 0x00, 0x03, 0xE8, 0xFB, 0xBD}},
        {"flip=9", Framing::Rtu, kRtuAnswer}, // past the end
        {"truncate=2", Framing::Rtu, {0x01, 0x03, 0x04, 0x04, 0x00, 0x03, 0xE8}},
        {"truncate=99", Framing::Rtu, {}},
        {"extra", Framing::Rtu, {0x01, 0x03, 0x04, 0x04, 0x00, 0x03, 0xE8, 0xFB, 0xBD, 0x00}},
        {"twice+truncate=8", Framing::Rtu, {0x01, 0x01}},
        {"late=5+drip=1", Framing::Rtu, kRtuAnswer},
        // Before the answer's own first byte, which byte numbers still count from.
        {"zeros", Framing::Rtu, {0x00, 0x01, 0x03, 0x04, 0x04, 0x00, 0x03, 0xE8, 0xFB, 0xBD}},
        {"zeros=3+flip=0+twice", Framing::Rtu, {0x00, 0x00, 0x00, 0xFE, 0x03, 0x04, 0x04,
                                                0x00, 0x03, 0xE8, 0xFB, 0xBD, 0xFE, 0x03,
                                                0x04, 0x04, 0x00, 0x03, 0xE8, 0xFB, 0xBD}},
        {"zeros=16", Framing::Tcp, kTcpAnswer},
        {"unit",
         Framing::Tcp,
         {0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x02, 0x03, 0x04, 0x04, 0x00, 0x03, 0xE8}},
        {"flip",
         Framing::Tcp,
         {0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x01, 0x03, 0x04, 0x04, 0x00, 0x03, 0x17}},
        {"function+twice", Framing::Tcp, {0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x01, 0x04, 0x04,
                                          0x04, 0x00, 0x03, 0xE8, 0x00, 0x01, 0x00, 0x00, 0x00,
                                          0x07, 0x01, 0x04, 0x04, 0x04, 0x00, 0x03, 0xE8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.plan) + (c.framing == Framing::Rtu ? " on RTU" : " on TCP"));
        // TCP frames carry no checksum, and zeros=16 leaves a TCP answer unchanged.
        Bytes frame = c.framing == Framing::Rtu ? kRtuAnswer : kTcpAnswer;
        simulator::damageAnswer(plan(c.plan), c.framing, frame);
        EXPECT_EQ(frame, c.expected);
    }
}

TEST(FaultPlan, AnotherFunctionKeepsAnExceptionAnException) {
    Bytes frame = sealed({0x01, 0x83, 0x02});
    // The exception bit stays: 0x83 becomes 0x84, not 0x04.
    simulator::damageAnswer(plan("function"), Framing::Rtu, frame);
    EXPECT_EQ(frame, sealed({0x01, 0x84, 0x02}));
}

// ---- The plans applied by the running simulator, over both links

namespace {

using testing_support::RawLink;
using testing_support::SimulatorProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Bytes kReadConfiguration{0x03, 0x03, 0xE8, 0x00, 0x02}; // answered 0x0400 0x03E8
const Bytes kReadOutput{0x03, 0x0B, 0xD0, 0x00, 0x01};        // answered 0

// Starts the simulator with tracing and either a pseudo-terminal or a TCP port the system picks,
// then opens a raw link to what it announced. link is initialized from process, so their
// declaration order matters.
struct Module {
    Module(Framing framing, std::vector<std::string> arguments)
        : framing(framing), process([&] {
              arguments.push_back("--trace");
              if (framing == Framing::Rtu)
                  arguments.push_back("--pty");
              else
                  arguments.insert(arguments.end(), {"--tcp", "0"});
              return arguments;
          }()),
          link(framing == Framing::Rtu ? RawLink::rtu(process.announced("pty"))
                                       : RawLink::tcp(process.tcpPort())) {}

    // RTU frames carry no transaction number, so id only matters over TCP; the unit is always 1.
    Bytes request(int id, const Bytes& pdu) const {
        return framing == Framing::Rtu ? testing_support::rtuFrame(1, pdu)
                                       : testing_support::tcpFrame(id, 1, pdu);
    }
    // The trace line of the next answer, or nothing.
    std::string answerLine() {
        // Skips trace lines until one contains " tx ", waiting up to three seconds for each line.
        while (const auto line = process.nextLine(std::chrono::seconds(3)))
            if (line->find(" tx ") != std::string::npos)
                return *line;
        return {};
    }

    Framing framing;
    SimulatorProcess process;
    RawLink link;
};

const char* nameOf(Framing framing) {
    return framing == Framing::Rtu ? "RTU" : "TCP";
}

} // namespace

TEST(FaultPlans, DamageOnlyTheSelectedAnswerOnEitherLink) {
    // Each plan selects only the first request. The block=1 row fits too, because the second
    // request reads output 0 in block 3.
    const struct {
        const char* plan;
        milliseconds late, drip;
    } cases[] = {
        {"silent@1", {}, {}},
        {"twice@1", {}, {}},
        {"flip@1", {}, {}},
        {"flip=0@1", {}, {}},
        {"truncate=3@1", {}, {}},
        {"extra@1", {}, {}},
        {"unit@1", {}, {}},
        {"function@1", {}, {}},
        {"exception=4@1", {}, {}},
        {"late=300@1", milliseconds(300), {}},
        {"drip=40@1", {}, milliseconds(40)},
        {"late=100+drip=20+flip@block=1", milliseconds(100), milliseconds(20)},
    };
    for (const Framing framing : {Framing::Tcp, Framing::Rtu}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.plan) + " on " + nameOf(framing));
            Module module(framing, {"--fault", c.plan});
            ASSERT_TRUE(module.process.ready()) << module.process.errors();
            ASSERT_TRUE(module.link.open());
            // The expected first answer follows the simulator's own rules: an exception replaces
            // the answer, silent empties it, and damageAnswer applies the rest.
            Bytes expected = framing == Framing::Rtu ? kRtuAnswer : kTcpAnswer;
            const auto plan = parseFaultPlan(c.plan);
            if (faultOf(*plan, FaultKind::Exception))
                expected = framing == Framing::Rtu
                               ? sealed({0x01, 0x83, 0x04})
                               : Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x04};
            if (faultOf(*plan, FaultKind::Silent))
                expected.clear();
            damageAnswer(*plan, framing, expected);
            // The second answer, the value 0 of output 0, must arrive undamaged; over TCP it
            // carries transaction 2.
            const Bytes second = framing == Framing::Rtu ? sealed({0x01, 0x03, 0x02, 0x00, 0x00})
                                                         : Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x05,
                                                                 0x01, 0x03, 0x02, 0x00, 0x00};

            const auto sent = Clock::now();
            ASSERT_TRUE(module.link.send(module.request(1, kReadConfiguration)));
            ASSERT_TRUE(module.link.send(module.request(2, kReadOutput)));
            // Reads until both answers' bytes are in, or three seconds pass.
            const auto got =
                module.link.receive(expected.size() + second.size(), std::chrono::seconds(3));
            Bytes whole = expected;
            whole.insert(whole.end(), second.begin(), second.end());
            ASSERT_EQ(got.bytes, whole);
            if (!expected.empty()) {
                // Reading may be late, never early: each byte is there no sooner than planned.
                EXPECT_GE(got.times.front() - sent, c.late);
                // The damaged answer's last byte waits for every drip. With drip=40 on a 9-byte
                // RTU answer, it comes at least 8 × 40 = 320 ms after sending.
                EXPECT_GE(got.times[expected.size() - 1] - sent,
                          c.late + c.drip * static_cast<long>(expected.size() - 1));
            }
            // The trace names the plan that acted on the answer.
            EXPECT_NE(module.answerLine().find(std::string(", fault ") + c.plan),
                      std::string::npos);
        }
    }
}

TEST(FaultPlans, AnExceptionPlanRefusesTheRequestUndone) {
    SimulatorProcess process({"--tcp", "0", "--fault", "exception=6@1"});
    ASSERT_TRUE(process.ready()) << process.errors();
    const auto client = testing_support::connectTcp(process.tcpPort());
    ASSERT_TRUE(client);
    // Exception 6 reaches the client as the busy error, and the register, read back, is still 0.
    EXPECT_EQ(modbus_write_register(client.get(), 3024, 5), -1);
    EXPECT_EQ(errno, EMBXSBUSY);
    std::uint16_t value = 99;
    ASSERT_EQ(modbus_read_registers(client.get(), 3024, 1, &value), 1);
    EXPECT_EQ(value, 0);
}

TEST(FaultPlans, CloseEndsTheTcpConnectionAndTheNextOneIsServed) {
    Module module(Framing::Tcp, {"--fault", "close@1"});
    ASSERT_TRUE(module.process.ready()) << module.process.errors();
    ASSERT_TRUE(module.link.send(module.request(1, kReadConfiguration)));
    // close@1 closes at the first request, so nothing arrives and the link sees the close.
    const auto got = module.link.receive(1, std::chrono::seconds(3));
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_TRUE(module.link.closed());
    const auto again = testing_support::connectTcp(module.process.tcpPort());
    std::uint16_t values[2] = {};
    // A new connection is served normally: register 1001 reads 1000.
    ASSERT_EQ(modbus_read_registers(again.get(), 1000, 2, values), 2) << modbus_strerror(errno);
    EXPECT_EQ(values[1], 1000);
}

TEST(FaultPlans, CloseReplugsThePseudoTerminalUnderTheSameAlias) {
    testing_support::TempDir runtime;
    // The alias is made under a temporary runtime directory.
    SimulatorProcess process({"--alias", "COM4", "--fault", "close@2"},
                             {"XDG_RUNTIME_DIR=" + runtime.path()});
    ASSERT_TRUE(process.ready()) << process.errors();
    const std::string first = process.announced("pty");
    const std::string alias = process.announced("alias");
    auto client = testing_support::connectRtu(alias);
    ASSERT_TRUE(client);
    std::uint16_t value = 0;
    ASSERT_EQ(modbus_read_registers(client.get(), 1001, 1, &value), 1); // the first request
    // The simulator closes on the second request, so the client gives up after 300 ms rather than
    // its default.
    modbus_set_response_timeout(client.get(), 0, 300000);
    EXPECT_EQ(modbus_read_registers(client.get(), 1001, 1, &value), -1);

    // The simulator announces the new pseudo-terminal, then the alias again, now pointing to it.
    const auto line = process.nextLine(std::chrono::seconds(3));
    ASSERT_TRUE(line);
    ASSERT_EQ(line->rfind("pty: ", 0), 0u) << *line;
    const std::string second = line->substr(5);
    EXPECT_NE(second, first);
    EXPECT_EQ(process.nextLine(std::chrono::seconds(3)), "alias: " + alias);
    EXPECT_EQ(std::filesystem::read_symlink(alias), second);
    client = testing_support::connectRtu(alias);
    ASSERT_TRUE(client);
    ASSERT_EQ(modbus_read_registers(client.get(), 1001, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 1000);
}

TEST(FaultPlans, ALateOrDrippingAnswerHoldsBackNoOtherClient) {
    SimulatorProcess process({"--tcp", "0", "--fault", "drip=100@block=3"});
    ASSERT_TRUE(process.ready()) << process.errors();
    auto dripping = RawLink::tcp(process.tcpPort());
    // 27 registers from 3000 lie in block 3, so the drip applies, and the answer is 63 bytes.
    ASSERT_TRUE(dripping.send(testing_support::tcpFrame(1, 1, {0x03, 0x0B, 0xB8, 0x00, 0x1B})));
    const auto other = testing_support::connectTcp(process.tcpPort());
    ASSERT_TRUE(other);
    // 63 bytes at 100 ms each: the dripping answer takes six seconds; the other is not in it.
    const auto start = Clock::now();
    std::uint16_t values[65];
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(modbus_read_registers(other.get(), 1000, 65, values), 65)
            << modbus_strerror(errno);
    // Five reads of 65 registers by the other client finish in under two seconds while the drip is
    // still running.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // With no waiting, the dripping client still lacks part of its answer.
    EXPECT_LT(dripping.receive(63, milliseconds(0)).bytes.size(), 63u);
}

TEST(FaultPlans, ABadPlanIsACommandLineError) {
    // The first plan is valid; the second one's non-numeric argument alone fails the command line.
    SimulatorProcess process({"--tcp", "0", "--fault", "twice", "--fault", "late=soon"});
    EXPECT_FALSE(process.ready());
    const int status = process.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    // The expected exit status for a command-line error is 2.
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(process.errors().find("option '--fault': 'late=soon': late= needs a number"),
              std::string::npos)
        << process.errors();
}
