#pragma once
// The modules on their link: Modbus RTU on a pseudo-terminal, Modbus TCP and/or RTU frames over
// TCP. One poll() loop
// serves every connection from buffers of its own, so a slow, dripping or stuck client never
// holds back another, and each answer leaves at the time its delay and its faults give it. The
// loop only glues: the cutters frame what arrives, the bus answers, the queues time what leaves.

#include "com/Outcome.h"
#include "modbus/Trace.h"
#include "simulator/AnswerQueue.h"
#include "simulator/Bus.h"
#include "simulator/FrameCutter.h"
#include "simulator/LineWriter.h"
#include "simulator/Options.h"
#include "simulator/Poller.h"
#include "simulator/PseudoTerminal.h"
#include "simulator/TcpListener.h"
#include "simulator/Wire.h"

#include <array>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace simulator {

class Server {
public:
    Server(const Options& options, std::span<Module> modules, std::ostream& out);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the links and prints where they are, then "ready".
    com::Outcome<void> open();
    // Serves until `stopFd` becomes readable.
    com::Outcome<void> run(int stopFd);

    struct Connection;

private:
    void replug(Connection& c, Time now);
    void acceptClients(TcpListener& listener, Time now);
    void receive(Connection& c, Time now);
    void cut(Connection& c, Time now, Time& wake);
    void serve(Connection& c, std::span<const std::uint8_t> frame, Time now);
    bool gatewayDrops(Connection& c, std::span<const std::uint8_t> frame, Time now);
    void gatewayAnswers(Connection& c, std::span<const std::uint8_t> frame, int unit, Time now);
    void tend(Connection& c, Time now, Time& wake);
    void send(Connection& c, Time now, Time& wake);
    void close(Connection& c, const char* why);
    Clock::duration characterTime(const Connection& c) const;
    void print(std::string_view line);
    void trace(const Connection& c, bool received, std::span<const std::uint8_t> frame, int unit,
               std::string_view words);
    void flush();

    // The shared line (Options::wired): endpoints write onto the wire, the wire delivers.
    com::Outcome<void> openEndpoint(int endpoint, Time now);
    com::Outcome<void> announce(int endpoint);
    PseudoTerminal& terminalOf(int endpoint);
    const std::string& aliasOf(int endpoint) const;
    LineSetting settingOf(int endpoint);
    void hear(Connection& c, std::span<const std::uint8_t> bytes, Time now);
    void talk(int talker, std::span<const std::uint8_t> bytes, Time now, const LineSetting& line);
    void tendWire(Time now, Time& wake);
    void deliver(const Burst& burst, Time now);
    void cutHeard(Time now, Time& wake);
    void serveHeard(std::span<const std::uint8_t> frame, Time now);
    void report();
    void reportUnits();
    std::span<const std::uint8_t> echoOf(int endpoint, std::span<const std::uint8_t> bytes);

    const Options& options_;
    std::span<const Module> modules_;
    LineWriter writer_;
    Bus bus_;
    PseudoTerminal pty_;
    TcpListener listener_;
    TcpListener rtuListener_;                              // --rtu-tcp
    std::vector<std::unique_ptr<Connection>> connections_; // the pseudo-terminal's first
    // Kept from one request to the next, so that serving allocates nothing.
    std::string output_;     // lines not yet handed to the writer
    bool announced_ = false; // among them a line that scripts wait for
    modbus::TraceClock clock_;

    struct Talker {
        long bytes = 0;
        long writes = 0;
        long echoes = 0; // --echo: what it read back of its own
        long damagedEchoes = 0;
    };
    std::vector<std::unique_ptr<PseudoTerminal>> hub_; // endpoint k at k - 1
    std::vector<Talker> talkers_; // the endpoints 0 to N, the modules, the poller
    int modulesTalker_ = 1;
    int pollerTalker_ = 2;
    std::optional<Poller> poller_;
    Wire wire_;
    RtuFrameCutter heard_; // what the modules read of the line
    LineSetting heardAt_;  // the setting of the burst they read last
    int heardFrom_ = -1;   // and its talker
    AnswerQueue answers_;  // the modules' answers, before they go on the line
    LineSetting answerAt_; // the setting they answer at: their request's
    Time chunkEpoch_{};
    std::vector<std::uint8_t> damaged_; // an echo as --echo-damage changes it

    // --gateway and --gateway-gap, by unit id, for the exit report.
    struct GatewayCounts {
        long exceptions = 0;
        long drops = 0;
    };
    std::array<GatewayCounts, 256> gateway_{};
    std::vector<std::uint8_t> gatewayAnswer_;
    std::string reportLine_;
};

} // namespace simulator
