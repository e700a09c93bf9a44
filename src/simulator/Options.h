#pragma once
// The simulator's command line.

#include "com/Outcome.h"

#include "simulator/Fault.h"
#include "simulator/LineSetting.h"
#include "simulator/Poller.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace simulator {

inline constexpr int kDefaultIdleSeconds = 600;
inline constexpr int kDefaultMaxClients = 32;

// One module of --address: its bus address and the line setting of its own, if it has one.
struct ModuleAt {
    int address = 1;
    std::optional<LineSetting> line;
    bool operator==(const ModuleAt&) const = default;
};

struct Options {
    bool pty = false;
    std::optional<int> tcpPort;    // 0 picks a free port
    std::optional<int> rtuTcpPort; // raw RTU frames over TCP, as a serial device server carries
    std::string listen = "127.0.0.1";
    std::string alias; // COMn, published for the pty
    // --hub: more endpoints on the pty's line, and their aliases (the second --alias on).
    std::optional<int> hub;
    std::vector<std::string> hubAliases;
    bool echo = false;  // each endpoint reads back what it writes
    int echoDamage = 0; // N: every Nth echo of a writer comes back with its last byte inverted
    int chunkMs = 0;    // 0: an endpoint receives bytes as they arrive, else in bursts each MS
    std::vector<ModuleAt> modules{{}}; // one on the link for each, in the order given
    std::optional<LineSetting> line;   // --line; none: a module without its own reads any
    std::string flash;                 // empty: no flash; a file for one module, else a directory
    std::vector<FaultPlan> faults;     // the first that selects a request applies
    std::vector<PollStep> poll;        // --poll: a foreign master's plan; empty: none
    int idleSeconds = kDefaultIdleSeconds; // 0: never close an idle TCP connection
    int maxClients = kDefaultMaxClients;
    // --gateway: the TCP port answers for a unit that gives no answer with exception 11 after MS.
    std::optional<int> gatewayMs;
    int gatewayGapMs = 0; // a request sooner than this after an answer is dropped; 0: none
    bool paced = false;
    char parity = 'N'; // --line's, else --parity's: a pseudo-terminal keeps no parity
    bool live = false;
    // Bytes 128 and 129 of every module; none: the module's own (ModuleMemory.h).
    std::optional<int> type;
    std::optional<int> revision;
    bool trace = false;
    bool help = false;
    bool version = false;

    // The pty's line as one shared pair, in time: with --hub, --echo, --chunk or --poll.
    bool wired() const { return hub || echo || chunkMs > 0 || !poll.empty(); }
};

inline constexpr int kMostHubEndpoints = 32;

// The options, or the reason a command line cannot be run.
com::Outcome<Options> parseOptions(std::span<const std::string> arguments);

// The setting of a request that a client sent at `baud` and `stopBits`, which a pseudo-terminal
// keeps: with the bus's data bits (--line's, else 8) and parity, which it does not.
LineSetting sentAt(const Options& options, int baud, int stopBits);
// The setting of the bus itself, at which a foreign master sends: --line, else 38400 8N2 with
// --parity.
LineSetting busSetting(const Options& options);
// What the module `at` reads requests at; none: any.
std::optional<LineSetting> lineOf(const Options& options, const ModuleAt& at);

// The flash file of the module at `address`: with several modules, one per address in the
// --flash directory.
std::string flashFileOf(const Options& options, int address);

std::string usage();

} // namespace simulator
