// The links and faults a technician meets beyond a clean adapter, as a raw client sees them from
// outside the real process: RTU over TCP, a gateway, an unbiased line, faults that strike every
// Nth request, and the simulator's own counts of what it played.

#include "SimulatorProcess.h"

#include <gtest/gtest.h>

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
