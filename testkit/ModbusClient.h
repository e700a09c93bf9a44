#pragma once
// The outside client the simulator and the driver are checked against: libmodbus, whose
// independence is the point, and a byte-level link for what libmodbus would not send or would
// hide. No program of the package links it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <modbus.h>
#include <string>
#include <vector>

namespace testing_support {

struct ModbusFree {
    void operator()(modbus_t* context) const;
};
using Modbus = std::unique_ptr<modbus_t, ModbusFree>;

// A connected client, or null.
Modbus connectTcp(int port, int unit = 1);
Modbus connectRtu(const std::string& device, int unit = 1);

class RawLink {
public:
    static RawLink tcp(int port);
    static RawLink rtu(const std::string& device); // raw mode, 38400 8N2
    ~RawLink();
    RawLink(RawLink&& other) noexcept;
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::vector<std::uint8_t>& bytes);
    // Up to `count` bytes, each with the time it arrived; fewer when `timeout` ends first or
    // the other side closes (closed() then tells).
    struct Received {
        std::vector<std::uint8_t> bytes;
        std::vector<std::chrono::steady_clock::time_point> times;
    };
    Received receive(std::size_t count, std::chrono::milliseconds timeout);
    bool closed() const { return closed_; }

private:
    explicit RawLink(int fd) : fd_(fd) {}
    int fd_ = -1;
    bool closed_ = false;
};

// The frame carrying `pdu` to `unit`: RTU with its checksum, or TCP with transaction `id`.
std::vector<std::uint8_t> rtuFrame(int unit, const std::vector<std::uint8_t>& pdu);
std::vector<std::uint8_t> tcpFrame(int id, int unit, const std::vector<std::uint8_t>& pdu);

} // namespace testing_support
