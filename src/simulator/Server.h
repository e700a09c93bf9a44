#pragma once
// The modules on their link: Modbus RTU on a pseudo-terminal and/or Modbus TCP. One poll() loop
// serves every connection from buffers of its own, so a slow, dripping or stuck client never
// holds back another, and each answer leaves at the time its delay and its faults give it.

#include "modbus/Trace.h"
#include "simulator/LineWriter.h"
#include "simulator/ModuleMemory.h"
#include "simulator/Options.h"

#include <chrono>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace simulator {

struct Module {
    int address = 1;
    ModuleMemory memory;
    std::string flash; // empty: none
    long requests = 0; // received, for the fault plans' @N
};

class Server {
public:
    Server(const Options& options, std::span<Module> modules, std::ostream& out);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the links and prints where they are, then "ready".
    bool open(std::string* problem);
    // Serves until `stopFd` becomes readable.
    bool run(int stopFd, std::string* problem);

    struct Connection;
    using Clock = std::chrono::steady_clock;

private:
    bool openPty(std::string* problem);
    bool openTcp(std::string* problem);
    void replugPty();
    void acceptClients(Clock::time_point now);
    void refuse(int fd, const char* why);
    void receive(Connection& c, Clock::time_point now);
    void takeTcpFrames(Connection& c, Clock::time_point now);
    void takeRtuFrames(Connection& c, Clock::time_point now, Clock::time_point& wake);
    void serve(Connection& c, std::span<const std::uint8_t> frame, const modbus::Request& request,
               Clock::time_point now);
    void tend(Connection& c, Clock::time_point now, Clock::time_point& wake);
    void send(Connection& c, Clock::time_point now, Clock::time_point& wake);
    void queue(Connection& c, Clock::time_point start, int dripMilliseconds);
    void close(Connection& c, const char* why);
    Clock::duration characterTime() const;
    void store(Module& module);
    void print(std::string_view line);
    void trace(Connection& c, bool received, std::span<const std::uint8_t> frame, int unit);
    void flush();

    const Options& options_;
    std::span<Module> modules_;
    LineWriter writer_;
    Clock::time_point started_;
    std::vector<std::unique_ptr<Connection>> connections_; // the pseudo-terminal's first
    int slave_ = -1; // kept open so that the master never sees a hang-up
    int listen_ = -1;
    int spare_ = -1; // given up to refuse a client when descriptors run out
    Clock::time_point acceptPausedUntil_{};
    Clock::time_point lastRefusalReport_{};
    std::string ptyPath_;
    std::string aliasPath_;
    // Kept from one request to the next, so that serving allocates nothing.
    std::string output_;     // lines not yet handed to the writer
    bool announced_ = false; // among them a line that scripts wait for
    std::string meaning_;
    std::vector<std::uint8_t> pdu_;
    std::vector<std::uint8_t> answer_;
    modbus::TraceClock clock_;
};

} // namespace simulator
