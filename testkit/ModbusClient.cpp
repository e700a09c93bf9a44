/*
 * Wraps libmodbus contexts in a unique_ptr whose deleter closes and frees them, and gives tests a
 * raw byte link to a loopback TCP port or a serial device. connected sets the unit and a
 * one-second response timeout before connecting. RawLink owns one descriptor, sends whole buffers
 * and receives bytes stamped with the time they arrived. The frame helpers pass straight to
 * modbus::frameAdu.
 */
#include "ModbusClient.h"

#include "modbus/Frame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

void ModbusFree::operator()(modbus_t* context) const {
    modbus_close(context);
    modbus_free(context);
}

namespace {

Modbus connected(modbus_t* context, int unit) {
    // Ownership is taken first, so a context that fails set-up or connection is closed and freed
    // on return; a null context from modbus_new_* gives null.
    Modbus client(context);
    if (!client || modbus_set_slave(client.get(), unit) != 0 ||
        modbus_set_response_timeout(client.get(), 1, 0) != 0 || modbus_connect(client.get()) != 0)
        return nullptr;
    return client;
}

} // namespace

RawLink RawLink::tcp(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket leaves fd at -1 and passes through as a closed link; a failed connect closes
    // the socket.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return RawLink(-1);
    }
    return RawLink(fd);
}

RawLink RawLink::rtu(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (fd < 0 || ::tcgetattr(fd, &settings) != 0) {
        if (fd >= 0)
            ::close(fd);
        return RawLink(-1);
    }
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B38400);
    // cfmakeraw already sets 8 data bits and no parity; CSTOPB adds the second stop bit for 8N2.
    settings.c_cflag |= CSTOPB;
    ::tcsetattr(fd, TCSANOW, &settings);
    ::tcflush(fd, TCIOFLUSH);
    return RawLink(fd);
}

RawLink::~RawLink() {
    if (fd_ >= 0)
        ::close(fd_);
}

RawLink::RawLink(RawLink&& other) noexcept : fd_(other.fd_), closed_(other.closed_) {
    // The source keeps -1 so only one object closes the descriptor.
    other.fd_ = -1;
}

bool RawLink::send(const std::vector<std::uint8_t>& bytes) {
    if (fd_ < 0)
        return false;
    // A socket the other side has closed must fail the call, not end the test with SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A serial device is no socket, so send fails with ENOTSOCK and write is used instead; a short
    // write counts as failure.
    if (n < 0 && errno == ENOTSOCK)
        n = ::write(fd_, bytes.data(), bytes.size());
    return n == static_cast<ssize_t>(bytes.size());
}

RawLink::Received RawLink::receive(std::size_t count, std::chrono::milliseconds timeout) {
    Received got;
    const auto deadline = Clock::now() + timeout;
    while (got.bytes.size() < count && fd_ >= 0 && !closed_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            continue;
        std::uint8_t buffer[512];
        // Never reads past `count`, so later bytes stay for the next call.
        const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.bytes.size()));
        if (n <= 0) {
            // A 0 read or any error except EAGAIN marks the link closed and ends the loop; EAGAIN
            // just polls again.
            closed_ = n == 0 || errno != EAGAIN;
            continue;
        }
        const auto now = Clock::now();
        got.bytes.insert(got.bytes.end(), buffer, buffer + n);
        // Every byte of one read gets the same arrival time.
        got.times.insert(got.times.end(), static_cast<std::size_t>(n), now);
    }
    return got;
}

std::vector<std::uint8_t> rtuFrame(int unit, const std::vector<std::uint8_t>& pdu) {
    return modbus::frameAdu(modbus::Framing::Rtu, unit, pdu);
}

std::vector<std::uint8_t> tcpFrame(int id, int unit, const std::vector<std::uint8_t>& pdu) {
    return modbus::frameAdu(modbus::Framing::Tcp, unit, pdu, static_cast<std::uint16_t>(id));
}

Modbus connectTcp(int port, int unit) {
    return connected(modbus_new_tcp("127.0.0.1", port), unit);
}

Modbus connectRtu(const std::string& device, int unit) {
    // 38400 baud, no parity, 8 data bits, 2 stop bits, the same settings RawLink::rtu uses.
    return connected(modbus_new_rtu(device.c_str(), 38400, 'N', 8, 2), unit);
}

} // namespace testing_support
