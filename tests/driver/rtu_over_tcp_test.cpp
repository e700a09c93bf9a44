// RTU frames over TCP against the simulator's --rtu-tcp port, and a link of one framing at a
// peer of the other, which is named.

#include "SimulatorProcess.h"
#include "driver_test_support.h"
#include "modbus/Frame.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using driver_tests::Driver;
using testing_support::SimulatorProcess;

namespace {

std::string at(const char* kind, int port) {
    return std::string(kind) + "127.0.0.1:" + std::to_string(port);
}

// Reads comtout (configuration bytes 2 and 3).
int comtoutOf(Driver& driver, std::string* failure = nullptr) {
    // The whole 130-byte configuration block is read. Bytes 2 and 3 are joined low byte first, so
    // 0xDC, 0x05 gives 0x05DC = 1500. Any shorter result, as on a failed read, gives -1.
    const std::vector<int> block = driver.read(1, 0, 130, failure);
    return block.size() == 130 ? block[2] | block[3] << 8 : -1;
}

// The inputs the simulator's loopback makes of `outputs`: 1000 times the output, plus the
// channel.
void expectInputsOf(Driver& driver, const int (&outputs)[6]) {
    // The 48 input bytes are twelve four-byte values. Each is read as VT_I4 at offset 4k from the
    // block just read.
    ASSERT_EQ(driver.read(2, 0, 48).size(), 48u);
    // The twelve inputs follow the six outputs twice over: input 7 is 1000 × outputs[1] + 7. With
    // outputs[1] = -128, that is -127993.
    for (LONG k = 0; k < 12; ++k) {
        com::Variant v;
        ASSERT_EQ(driver->GetValue(4 * k, VT_I4, v.put()), S_OK);
        EXPECT_EQ(v.lVal, 1000 * outputs[k % 6] + k) << "input " << k;
    }
}

// A peer on the loopback that answers the first request it gets with `answer`, whatever it
// was: a device of the other framing than the link's.
class FixedPeer {
public:
    // Port 0 in the bound address lets the system pick a free port, and `getsockname` reads it
    // back. If any step fails, `port_` stays 0 and no thread starts.
    explicit FixedPeer(std::vector<std::uint8_t> answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Serves exactly one connection: one read takes the request, whatever its length up to 300
        // bytes, and then the fixed answer is written.
        thread_ = std::thread([this] {
            const int s = ::accept(listener_, nullptr, nullptr);
            if (s < 0)
                return;
            std::uint8_t request[300];
            if (::read(s, request, sizeof request) > 0) [[maybe_unused]]
                const auto sent = ::write(s, answer_.data(), answer_.size());
            // Until the link lets go.
            while (::read(s, request, sizeof request) > 0) {
            }
            ::close(s);
        });
    }
    // The listener is shut down and closed before the join, so the thread is not left waiting in
    // `accept` when no link connected. A thread in its drain loop returns once the link's side
    // closes.
    ~FixedPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable())
            thread_.join();
    }
    int port() const { return port_; }

private:
    // Sent back as is, whatever the request was.
    std::vector<std::uint8_t> answer_;
    int listener_ = -1;
    // Zero until the listener is bound and listening. The tests treat zero as the peer not being
    // set up.
    int port_ = 0;
    std::thread thread_;
};

} // namespace

TEST(RtuOverTcp, ReadsAndWritesTheConfigurationTheInputsAndTheOutputsOfEachUnit) {
    // Port 0 lets the simulator choose its RTU-over-TCP port. Two unit addresses share the one
    // link.
    SimulatorProcess module({"--rtu-tcp", "0", "--address", "1,2"});
    ASSERT_TRUE(module.ready());
    Driver driver;
    ASSERT_EQ(driver.connect(at("rtutcp:", module.rtuTcpPort())), "ok");
    EXPECT_EQ(comtoutOf(driver), 1000); // the factory settings
    // Bytes 0xDC, 0x05 at offset 2 store comtout as 1500, read back below.
    ASSERT_EQ(driver.write(1, 2, {0xDC, 0x05}), "ok");
    EXPECT_EQ(comtoutOf(driver), 1500);
    // Written as signed bytes: 0x80, 0xFF and 0xC8 read back raw as 128, 255 and 200, and drive
    // the outputs as -128, -1 and -56.
    ASSERT_EQ(driver.write(3, 48, {127, 0x80, 0xFF, 0, 5, 0xC8}, VT_I1), "ok");
    EXPECT_EQ(driver.read(3, 48, 6), (std::vector<int>{127, 0x80, 0xFF, 0, 5, 0xC8}));
    expectInputsOf(driver, {127, -128, -1, 0, 5, -56});

    // The other unit on the same link keeps its own memory.
    ASSERT_EQ(driver_tests::outcome(driver->SetAddress(2)), "ok");
    // Unit 2 still shows the factory comtout, so unit 1's write did not touch it.
    EXPECT_EQ(comtoutOf(driver), 1000);
    expectInputsOf(driver, {0, 0, 0, 0, 0, 0});
}

TEST(RtuOverTcp, PassesOverAnotherUnitsFrameAndALateAnswerAndTakesTheTrueDataAfter) {
    // The first answer carries unit 2; the second comes after the link gave up on it.
    SimulatorProcess module({"--rtu-tcp", "0", "--fault", "unit@1", "--fault", "late=400@2"});
    ASSERT_TRUE(module.ready());
    Driver driver;
    ASSERT_EQ(driver.connect(at("rtutcp:", module.rtuTcpPort())), "ok");
    ASSERT_EQ(driver->SetTimeout(150), S_OK);
    const std::string where = "module 1 on " + at("", module.rtuTcpPort());
    std::string failure;
    // Unit 2's frame is passed over as not an answer, so the read times out, and the message adds
    // that unit 2 answered.
    EXPECT_EQ(comtoutOf(driver, &failure), -1);
    EXPECT_EQ(failure, "Reading block 1, bytes 0 to 129: " + where +
                           " did not answer within 150 ms; module 2 answered in that time");
    // The delayed answer has not come within 150 ms, so this read fails as plain silence.
    EXPECT_EQ(comtoutOf(driver, &failure), -1);
    EXPECT_EQ(failure,
              "Reading block 1, bytes 0 to 129: " + where + " did not answer within 150 ms");
    // The late configuration is taken for no answer of these.
    ASSERT_EQ(driver.write(3, 48, {1, 2, 3, 4, 5, 6}), "ok");
    // The delayed configuration answer arrived before or during the write's exchange and was not
    // taken as the write's answer, so the inputs show the new outputs.
    expectInputsOf(driver, {1, 2, 3, 4, 5, 6});
    // Once the stale frame has been passed over, the link reads correctly again.
    EXPECT_EQ(comtoutOf(driver), 1000);
}

TEST(RtuOverTcp, OpensTheConnectionAgainAfterTheServerClosedIt) {
    // The server closes the connection on the second request, which is the write below.
    SimulatorProcess module({"--rtu-tcp", "0", "--fault", "close@2"});
    ASSERT_TRUE(module.ready());
    Driver driver;
    ASSERT_EQ(driver.connect(at("rtutcp:", module.rtuTcpPort())), "ok");
    EXPECT_EQ(comtoutOf(driver), 1000);
    EXPECT_EQ(driver.write(3, 48, {9, 9, 9, 9, 9, 9}),
              "Writing block 3, bytes 48 to 53: the link to module 1 on " +
                  at("", module.rtuTcpPort()) + " broke (the connection was closed)");
    // The write was carried out before its answer was lost; the link is open again.
    ASSERT_EQ(driver.write(3, 48, {1, 2, 3, 4, 5, 6}), "ok");
    // The inputs show the write made after the reopen, so the link carried it over a new
    // connection.
    expectInputsOf(driver, {1, 2, 3, 4, 5, 6});
}

TEST(RtuOverTcp, ALinkOfTheOtherFramingIsToldWhichFormToUse) {
    SimulatorProcess module({"--tcp", "0", "--rtu-tcp", "0"});
    ASSERT_TRUE(module.ready());
    const std::string rtuPort = at("", module.rtuTcpPort()), tcpPort = at("", module.tcpPort());
    struct Case {
        std::string connection;
        // Whether the first request is a write. The expected message is the same kind of refusal,
        // and the check after the loop shows no write reached the module.
        bool write; // the first action, never sent in the other framing itself
        std::string message;
    };
    // The hint keeps the suffixes valid for the suggested kind: /gap=50 carries over to rtutcp:,
    // but /echo=off is dropped for tcp:, since echo is accepted only on serialPort: and rtutcp:.
    const Case cases[] = {
        {"tcp:" + rtuPort, false,
         "Reading block 1, bytes 0 to 129: " + rtuPort +
             " answers in RTU framing: use rtutcp:" + rtuPort},
        {"tcp:" + rtuPort + "/gap=50", true,
         "Writing block 3, bytes 48 to 53: " + rtuPort +
             " answers in RTU framing: use rtutcp:" + rtuPort + "/gap=50"},
        {"rtutcp:" + tcpPort, false,
         "Reading block 1, bytes 0 to 129: " + tcpPort +
             " answers in Modbus TCP framing: use tcp:" + tcpPort},
        {"rtutcp:" + tcpPort + "/echo=off", true,
         "Writing block 3, bytes 48 to 53: " + tcpPort +
             " answers in Modbus TCP framing: use tcp:" + tcpPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        Driver driver;
        ASSERT_EQ(driver.connect(c.connection), "ok");
        // A short timeout keeps each case quick if the peer gives no framed answer.
        ASSERT_EQ(driver->SetTimeout(200), S_OK);
        std::string failure;
        if (c.write)
            failure = driver.write(3, 48, {7, 7, 7, 7, 7, 7});
        else
            comtoutOf(driver, &failure);
        EXPECT_EQ(failure, c.message);
    }
    // Neither write reached the module.
    Driver right;
    // A link of the right framing reads the output bytes still at zero, so neither mismatched
    // write was carried out.
    ASSERT_EQ(right.connect("tcp:" + tcpPort), "ok");
    EXPECT_EQ(right.read(3, 48, 6), (std::vector<int>{0, 0, 0, 0, 0, 0}));
}

TEST(RtuOverTcp, APeerOfTheRightFramingThatStaysSilentIsNoAnswer) {
    // The simulator does not answer the first request.
    SimulatorProcess module({"--rtu-tcp", "0", "--fault", "silent@1"});
    ASSERT_TRUE(module.ready());
    Driver driver;
    ASSERT_EQ(driver.connect(at("rtutcp:", module.rtuTcpPort())), "ok");
    ASSERT_EQ(driver->SetTimeout(150), S_OK);
    std::string failure;
    EXPECT_EQ(comtoutOf(driver, &failure), -1);
    EXPECT_EQ(failure, "Reading block 1, bytes 0 to 129: module 1 on " +
                           at("", module.rtuTcpPort()) + " did not answer within 150 ms");
    // The next request is answered, so one timeout leaves the link usable.
    EXPECT_EQ(comtoutOf(driver), 1000);
}

TEST(RtuOverTcp, AnAnswerInTheOtherFramingIsNamedAtOnce) {
    // A function 3 answer with byte count 130, filled to 130 data bytes of 0x11, so it matches the
    // configuration read in size.
    std::vector<std::uint8_t> answer = {0x03, 130};
    answer.resize(2 + 130, 0x11);
    // Function 3 with its high bit set, and exception code 2, so an exception answer in the wrong
    // framing is named too.
    const std::vector<std::uint8_t> exception = {0x83, 0x02};
    struct Case {
        const char* kind;
        std::vector<std::uint8_t> peerSends;
        const char* named;
    };
    const Case cases[] = {
        {"tcp:", modbus::frameAdu(modbus::Framing::Rtu, 1, answer), "RTU framing: use rtutcp:"},
        {"tcp:", modbus::frameAdu(modbus::Framing::Rtu, 1, exception), "RTU framing: use rtutcp:"},
        // The header echoes the transaction the peer took from the RTU bytes: the unit and
        // the function.
        {"rtutcp:", modbus::frameAdu(modbus::Framing::Tcp, 1, answer, 0x0103),
         "Modbus TCP framing: use tcp:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        // The peer is declared before the driver, so the driver is destroyed first, its connection
        // closes, and the peer's drain loop ends before the join.
        FixedPeer peer(c.peerSends);
        ASSERT_GT(peer.port(), 0);
        Driver driver;
        ASSERT_EQ(driver.connect(at(c.kind, peer.port())), "ok");
        std::string failure;
        // The mismatched frame is named as soon as it arrives, without a retry after it.
        EXPECT_EQ(comtoutOf(driver, &failure), -1);
        EXPECT_EQ(failure, "Reading block 1, bytes 0 to 129: " + at("", peer.port()) +
                               " answers in " + c.named + at("", peer.port()));
    }
}
