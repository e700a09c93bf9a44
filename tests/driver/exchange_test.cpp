// The link's exchange discipline where the simulator cannot show it: the test plays the module,
// on a pseudo-terminal or a TCP socket, byte by byte.

#include "driver_test_support.h"
#include "modbus/Frame.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using driver_tests::Driver;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Reads one whole request frame from `fd` within two seconds; empty when none came.
Bytes readRequest(int fd, modbus::Framing framing) {
    Bytes request;
    pollfd waiting{fd, POLLIN, 0};
    for (;;) {
        const auto length = modbus::frameLength(framing, modbus::Direction::Request, request);
        if (length.state == modbus::FrameLength::State::Known && request.size() >= length.bytes)
            return request;
        if (length.state == modbus::FrameLength::State::Invalid || ::poll(&waiting, 1, 2000) <= 0)
            return {};
        std::uint8_t buffer[300];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return {};
        request.insert(request.end(), buffer, buffer + n);
    }
}

// A read answer to `request` carrying `value` in each register.
Bytes answerTo(const Bytes& request, modbus::Framing framing, std::uint16_t value) {
    const std::size_t header = framing == modbus::Framing::Tcp ? modbus::kMbapHeaderLength : 1;
    const int count = request[header + 3] << 8 | request[header + 4];
    Bytes pdu{modbus::kReadHoldingRegisters, static_cast<std::uint8_t>(2 * count)};
    for (int i = 0; i < count; ++i) {
        pdu.push_back(static_cast<std::uint8_t>(value >> 8));
        pdu.push_back(static_cast<std::uint8_t>(value));
    }
    const auto transaction = static_cast<std::uint16_t>(request[0] << 8 | request[1]);
    return modbus::frameAdu(framing, request[header - 1], pdu, transaction);
}

class ModuleOnATerminal : public ::testing::Test {
protected:
    void SetUp() override {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        port = ::ptsname(master);
        ASSERT_EQ(driver.connect("serialPort:" + port + "/38400/8/2"), "ok");
    }
    void TearDown() override {
        driver->Close();
        ::close(master);
    }
    int master = -1;
    std::string port;
    Driver driver;
};

} // namespace

TEST_F(ModuleOnATerminal, ALineThatKeepsSendingAfterAFailureGetsNoRequestAndSaysSo) {
    ASSERT_EQ(driver->SetTimeout(100), S_OK);
    std::atomic<bool> chattering{true};
    std::promise<void> failed;
    std::thread module([&] {
        EXPECT_FALSE(readRequest(master, modbus::Framing::Rtu).empty()); // left unanswered
        failed.get_future().wait();
        while (chattering) {
            const std::uint8_t noise = 0x55;
            [[maybe_unused]] const auto n = ::write(master, &noise, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::string failure;
    driver.read(1, 0, 2, &failure);
    EXPECT_EQ(failure, "Reading block 1, bytes 0 to 1: module 1 on " + port +
                           " did not answer within 100 ms");
    failed.set_value();
    driver.read(1, 0, 2, &failure);
    chattering = false;
    module.join();
    EXPECT_EQ(
        failure.find("Reading block 1, bytes 0 to 1: module 1 on " + port + " kept sending for "),
        0u)
        << failure;
    EXPECT_NE(failure.find(" ms after a failed exchange; nothing was sent"), std::string::npos);
    pollfd sent{master, POLLIN, 0};
    EXPECT_EQ(::poll(&sent, 1, 0), 0) << "a request went out on a busy line";

    // Once the line is quiet the next request goes out and its own answer counts.
    std::thread answering([&] {
        const Bytes request = readRequest(master, modbus::Framing::Rtu);
        const Bytes answer = answerTo(request, modbus::Framing::Rtu, 0x1234);
        [[maybe_unused]] const auto n = ::write(master, answer.data(), answer.size());
    });
    EXPECT_EQ(driver.read(1, 0, 2, &failure), (std::vector<int>{0x34, 0x12})) << failure;
    answering.join();
}

TEST(ModuleOverTcp, AFrameOfAnotherTransactionIsNotTheAnswer) {
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size), 0);

    std::thread module([listening] {
        const int client = ::accept(listening, nullptr, nullptr);
        for (std::uint16_t value : {0x1111, 0x2222}) {
            const Bytes request = readRequest(client, modbus::Framing::Tcp);
            ASSERT_FALSE(request.empty());
            // First an answer to the request before, as a late one would come, then its own.
            Bytes stale = answerTo(request, modbus::Framing::Tcp, 0xDEAD);
            stale[1] = static_cast<std::uint8_t>(stale[1] - 1);
            Bytes both = answerTo(request, modbus::Framing::Tcp, value);
            both.insert(both.begin(), stale.begin(), stale.end());
            [[maybe_unused]] const auto n = ::send(client, both.data(), both.size(), 0);
        }
        ::close(client);
    });
    Driver driver;
    ASSERT_EQ(driver.connect("tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port))), "ok");
    std::string failure;
    EXPECT_EQ(driver.read(1, 0, 2, &failure), (std::vector<int>{0x11, 0x11})) << failure;
    EXPECT_EQ(driver.read(1, 0, 2, &failure), (std::vector<int>{0x22, 0x22})) << failure;
    module.join();
    ::close(listening);
}
