// The links and faults a technician meets beyond a clean adapter, as a raw client sees them from
// outside the real process: RTU over TCP, a gateway, an unbiased line, faults that strike every
// Nth request, and the simulator's own counts of what it played.

#include "SimulatorProcess.h"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::RawLink;
using testing_support::SimulatorProcess;

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kReadComtout{0x03, 0x03, 0xE9, 0x00, 0x01}; // register 1001: 1000 by default
const Bytes kComtoutRead{0x03, 0x02, 0x03, 0xE8};

// Reads trace lines until one holds `text`; false when none does within a few seconds.
bool traced(SimulatorProcess& process, const std::string& text) {
    while (const auto line = process.nextLine(seconds(3)))
        if (line->find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(RtuOverTcp, ServesRtuFramesToTheSameModulesAndIgnoresModbusTcp) {
    SimulatorProcess process({"--tcp", "0", "--rtu-tcp", "0", "--address", "1,2", "--trace"});
    ASSERT_TRUE(process.ready()) << process.errors();
    // Scripts wait for the lines in this order, "ready" last.
    ASSERT_GE(process.startLines().size(), 2u);
    EXPECT_EQ(process.startLines().back().rfind("rtutcp: 127.0.0.1:", 0), 0u);
    EXPECT_EQ(process.startLines()[process.startLines().size() - 2].rfind("tcp: ", 0), 0u);
    ASSERT_GT(process.rtuTcpPort(), 0);
    EXPECT_NE(process.rtuTcpPort(), process.tcpPort());

    auto rtu = RawLink::tcp(process.rtuTcpPort());
    ASSERT_TRUE(rtu.open());
    // A write over RTU reaches the module that Modbus TCP reads.
    const Bytes write = testing_support::rtuFrame(2, {0x06, 0x03, 0xE9, 0x02, 0xBC});
    ASSERT_TRUE(rtu.send(write));
    EXPECT_EQ(rtu.receive(write.size(), seconds(3)).bytes, write);
    const auto client = testing_support::connectTcp(process.tcpPort(), 2);
    std::uint16_t value = 0;
    ASSERT_EQ(modbus_read_registers(client.get(), 1001, 1, &value), 1);
    EXPECT_EQ(value, 700);

    // Two requests in one write are two frames; no pause is needed between them on a stream.
    const Bytes both = [] {
        Bytes b = testing_support::rtuFrame(1, kReadComtout);
        const Bytes two = testing_support::rtuFrame(2, kReadComtout);
        b.insert(b.end(), two.begin(), two.end());
        return b;
    }();
    ASSERT_TRUE(rtu.send(both));
    Bytes answers = testing_support::rtuFrame(1, kComtoutRead);
    const Bytes second = testing_support::rtuFrame(2, {0x03, 0x02, 0x02, 0xBC});
    answers.insert(answers.end(), second.begin(), second.end());
    EXPECT_EQ(rtu.receive(answers.size(), seconds(3)).bytes, answers);

    // A Modbus TCP request is no RTU frame: silence, and the trace says why.
    ASSERT_TRUE(rtu.send(testing_support::tcpFrame(1, 1, kReadComtout)));
    EXPECT_TRUE(traced(process, "a Modbus TCP request, not RTU: no answer"));
    const Bytes good = testing_support::rtuFrame(1, kReadComtout);
    ASSERT_TRUE(rtu.send(good));
    // The first bytes that come back are the answer to the RTU request, nothing before it.
    EXPECT_EQ(rtu.receive(7, seconds(3)).bytes, testing_support::rtuFrame(1, kComtoutRead));
    EXPECT_FALSE(rtu.closed());
}

TEST(RtuOverTcp, PlaysTheFaultPlansAndClosesTheConnectionForClose) {
    SimulatorProcess process({"--rtu-tcp", "0", "--fault", "exception=6@2", "--fault", "close@3"});
    ASSERT_TRUE(process.ready()) << process.errors();
    auto rtu = RawLink::tcp(process.rtuTcpPort());
    const Bytes request = testing_support::rtuFrame(1, kReadComtout);
    const Bytes answer = testing_support::rtuFrame(1, kComtoutRead);
    const Bytes busy = testing_support::rtuFrame(1, {0x83, 0x06});
    ASSERT_TRUE(rtu.send(request));
    EXPECT_EQ(rtu.receive(answer.size(), seconds(3)).bytes, answer);
    ASSERT_TRUE(rtu.send(request));
    EXPECT_EQ(rtu.receive(busy.size(), seconds(3)).bytes, busy);
    ASSERT_TRUE(rtu.send(request));
    EXPECT_TRUE(rtu.receive(1, seconds(3)).bytes.empty());
    EXPECT_TRUE(rtu.closed());
    // A connection closed is not the port: the next client is served.
    auto next = RawLink::tcp(process.rtuTcpPort());
    ASSERT_TRUE(next.send(request));
    EXPECT_EQ(next.receive(answer.size(), seconds(3)).bytes, answer);
}

TEST(FaultPlans, EveryNthStrikesExactlyThoseRequestsAndTheReportCountsWhatWasPlayed) {
    SimulatorProcess process(
        {"--rtu-tcp", "0", "--fault", "flip@every=3", "--fault", "exception=6@every=4"});
    ASSERT_TRUE(process.ready()) << process.errors();
    auto rtu = RawLink::tcp(process.rtuTcpPort());
    const Bytes request = testing_support::rtuFrame(1, kReadComtout);
    const Bytes answer = testing_support::rtuFrame(1, kComtoutRead);
    Bytes flipped = answer;
    flipped[4] ^= 0xFF; // its last data byte
    const Bytes busy = testing_support::rtuFrame(1, {0x83, 0x06});
    for (int n = 1; n <= 12; ++n) {
        SCOPED_TRACE("request " + std::to_string(n));
        // The first plan that selects a request applies: 12 is flipped.
        const Bytes& expected = n % 3 == 0 ? flipped : n % 4 == 0 ? busy : answer;
        ASSERT_TRUE(rtu.send(request));
        EXPECT_EQ(rtu.receive(expected.size(), seconds(3)).bytes, expected);
    }
    const auto report = process.stopAndReport(SIGTERM);
    EXPECT_EQ(report.units, (std::map<int, std::map<std::string, long>>{{1,
                                                                         {{"requests", 12},
                                                                          {"answers", 12},
                                                                          {"exceptions", 2},
                                                                          {"flip", 4},
                                                                          {"exception", 2}}}}));
}

TEST(FaultPlans, APlanForOneUnitStrikesThatModuleAloneByItsOwnCount) {
    SimulatorProcess process(
        {"--rtu-tcp", "0", "--address", "3,9", "--fault", "flip@every=2,unit=9"});
    ASSERT_TRUE(process.ready()) << process.errors();
    auto rtu = RawLink::tcp(process.rtuTcpPort());
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE("request " + std::to_string(n));
        const int unit = n % 2 == 1 ? 3 : 9;
        Bytes expected = testing_support::rtuFrame(unit, kComtoutRead);
        // Unit 9's own second request is the whole bus's fourth.
        if (n == 4)
            expected[4] ^= 0xFF;
        ASSERT_TRUE(rtu.send(testing_support::rtuFrame(unit, kReadComtout)));
        EXPECT_EQ(rtu.receive(expected.size(), seconds(3)).bytes, expected);
    }
    const auto report = process.stopAndReport(SIGTERM);
    EXPECT_EQ(report.unit(3, "requests"), 3);
    EXPECT_EQ(report.unit(3, "flip"), 0);
    EXPECT_EQ(report.unit(9, "requests"), 3);
    EXPECT_EQ(report.unit(9, "flip"), 1);
}

TEST(FaultPlans, ZerosComeRightBeforeAnRtuAnswerAndNeverOnModbusTcp) {
    SimulatorProcess process(
        {"--pty", "--tcp", "0", "--rtu-tcp", "0", "--fault", "zeros=3@every=2"});
    ASSERT_TRUE(process.ready()) << process.errors();
    auto pty = RawLink::rtu(process.pty());
    auto rtuTcp = RawLink::tcp(process.rtuTcpPort());
    auto tcp = RawLink::tcp(process.tcpPort());
    const Bytes answer = testing_support::rtuFrame(1, kComtoutRead);
    Bytes zeros(3, 0x00);
    zeros.insert(zeros.end(), answer.begin(), answer.end());
    // The module's requests count across its links: each link sees a clean one, then the fault.
    const struct {
        const char* name;
        RawLink& link;
        Bytes request;
        Bytes expected;
    } cases[] = {
        {"pty, request 1", pty, testing_support::rtuFrame(1, kReadComtout), answer},
        {"pty, request 2", pty, testing_support::rtuFrame(1, kReadComtout), zeros},
        {"rtutcp, request 3", rtuTcp, testing_support::rtuFrame(1, kReadComtout), answer},
        {"rtutcp, request 4", rtuTcp, testing_support::rtuFrame(1, kReadComtout), zeros},
        {"tcp, request 5", tcp, testing_support::tcpFrame(5, 1, kReadComtout),
         testing_support::tcpFrame(5, 1, kComtoutRead)},
        {"tcp, request 6", tcp, testing_support::tcpFrame(6, 1, kReadComtout),
         testing_support::tcpFrame(6, 1, kComtoutRead)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.link.send(c.request));
        EXPECT_EQ(c.link.receive(c.expected.size(), seconds(3)).bytes, c.expected);
    }
    // Nothing more came after the Modbus TCP answer: no zero bytes behind it either.
    EXPECT_TRUE(tcp.receive(1, milliseconds(0)).bytes.empty());
    const auto report = process.stopAndReport(SIGTERM);
    EXPECT_EQ(
        report.units.at(1),
        (std::map<std::string, long>{
            {"requests", 6}, {"answers", 6}, {"exceptions", 0}, {"zeros", 2}, {"zero bytes", 6}}));
}

TEST(Gateway, AnswersExceptionElevenForAUnitThatGivesNoAnswer) {
    SimulatorProcess process({"--tcp", "0", "--gateway", "50", "--fault", "silent@every=2",
                              "--fault", "late=500@3", "--address", "1"});
    ASSERT_TRUE(process.ready()) << process.errors();
    auto tcp = RawLink::tcp(process.tcpPort());
    const auto failed = [](int id, int unit) {
        return testing_support::tcpFrame(id, unit, {0x83, 0x0B});
    };
    const struct {
        const char* name;
        int unit;
        Bytes expected;
    } cases[] = {
        {"an answer", 1, testing_support::tcpFrame(1, 1, kComtoutRead)},
        {"silenced by a fault", 1, failed(2, 1)},
        {"an answer later than the gateway waits", 1, failed(3, 1)},
        {"absent", 9, failed(4, 9)},
        {"silenced again", 1, failed(5, 1)},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(tcp.send(testing_support::tcpFrame(++id, c.unit, kReadComtout)));
        const auto got = tcp.receive(c.expected.size(), seconds(3));
        EXPECT_EQ(got.bytes, c.expected);
        // Only a bound that load cannot break: the gateway waited its time before it gave up.
        if (c.expected[7] == 0x83 && !got.times.empty()) {
            EXPECT_GE(got.times.back() - sent, milliseconds(50));
        }
    }
    // Unit 0 is a broadcast that the gateway passes on: no answer, and the next one is served.
    ASSERT_TRUE(tcp.send(testing_support::tcpFrame(6, 0, kReadComtout)));
    ASSERT_TRUE(tcp.send(testing_support::tcpFrame(7, 1, kReadComtout)));
    const Bytes seventh = testing_support::tcpFrame(7, 1, kComtoutRead);
    EXPECT_EQ(tcp.receive(seventh.size(), seconds(3)).bytes, seventh);
    const auto report = process.stopAndReport(SIGTERM);
    EXPECT_EQ(
        report.units,
        (std::map<int, std::map<std::string, long>>{
            {1,
             {{"requests", 5},
              {"answers", 3},
              {"exceptions", 0},
              {"silent", 2},
              {"late", 1},
              {"gateway exceptions", 3}}},
            {9, {{"requests", 0}, {"answers", 0}, {"exceptions", 0}, {"gateway exceptions", 1}}},
        }));
}

TEST(Gateway, DropsARequestThatFollowsAnAnswerTooClosely) {
    // Long enough that no stall of a busy machine lets the third request through.
    constexpr auto kGap = milliseconds(1000);
    SimulatorProcess process({"--tcp", "0", "--gateway-gap", std::to_string(kGap.count()),
                              "--fault", "late=100@1", "--trace"});
    ASSERT_TRUE(process.ready()) << process.errors();
    auto tcp = RawLink::tcp(process.tcpPort());
    const auto read = [](int id) { return testing_support::tcpFrame(id, 1, kReadComtout); };
    const auto answer = [](int id) { return testing_support::tcpFrame(id, 1, kComtoutRead); };
    // The second comes while the first's answer is still due, the third right after it.
    Bytes both = read(1);
    const Bytes second = read(2);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(tcp.send(both));
    EXPECT_TRUE(traced(process, "dropped unanswered"));
    EXPECT_EQ(tcp.receive(answer(1).size(), seconds(3)).bytes, answer(1));
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(tcp.send(read(3)));
    if (std::chrono::steady_clock::now() - answered >= kGap)
        GTEST_SKIP() << "this machine held the test back longer than the gap";
    EXPECT_TRUE(traced(process, "dropped unanswered"));
    // Once the gap has passed the gateway takes a request again; nothing of 2 or 3 comes.
    std::this_thread::sleep_for(kGap);
    ASSERT_TRUE(tcp.send(read(4)));
    EXPECT_EQ(tcp.receive(answer(4).size(), seconds(3)).bytes, answer(4));
    const auto report = process.stopAndReport(SIGTERM);
    EXPECT_EQ(report.units.at(1), (std::map<std::string, long>{{"requests", 2},
                                                               {"answers", 2},
                                                               {"exceptions", 0},
                                                               {"late", 1},
                                                               {"gateway drops", 2}}));
}
