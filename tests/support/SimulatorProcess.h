#pragma once
// The real simulator as a child process for one test: started with a pipe on its standard
// output, waited for until it says "ready", and always stopped and reaped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <modbus.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// A private directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class SimulatorProcess {
public:
    // `environment` entries NAME=VALUE are added to (or replace) the test's own.
    explicit SimulatorProcess(const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment = {});
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // What it printed after "NAME: " before "ready", empty when it did not.
    std::string announced(const std::string& name) const;
    // Every line it printed before "ready" (or before it ended).
    const std::vector<std::string>& startLines() const { return startLines_; }
    int tcpPort() const;
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout);

    // Sends `signal` and reaps; the wait status, or -1 when it had to be killed.
    int stop(int signal);
    std::string errors() const; // its standard error so far

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::vector<std::string> startLines_;
    std::string errorsPath_;
    TempDir dir_;
    bool ready_ = false;
};

struct ModbusFree {
    void operator()(modbus_t* context) const;
};
using Modbus = std::unique_ptr<modbus_t, ModbusFree>;

// A byte-level client of either link, for what libmodbus would not send or would hide.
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

// A connected client, or null.
Modbus connectTcp(int port, int unit = 1);
Modbus connectRtu(const std::string& device, int unit = 1);

} // namespace testing_support
