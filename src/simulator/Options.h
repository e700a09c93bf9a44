#pragma once
// The simulator's command line.

#include "com/Outcome.h"

#include "simulator/Fault.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace simulator {

inline constexpr int kDefaultIdleSeconds = 600;
inline constexpr int kDefaultMaxClients = 32;

struct Options {
    bool pty = false;
    std::optional<int> tcpPort; // 0 picks a free port
    std::string listen = "127.0.0.1";
    std::string alias;             // COMn, published for the pty
    std::vector<int> addresses{1}; // one module on the link for each, in the order given
    std::string flash;             // empty: no flash; a file for one module, else a directory
    std::vector<FaultPlan> faults; // the first that selects a request applies
    int idleSeconds = kDefaultIdleSeconds; // 0: never close an idle TCP connection
    int maxClients = kDefaultMaxClients;
    bool paced = false;
    char parity = 'N'; // what --paced counts: a pseudo-terminal does not keep the client's
    bool live = false;
    bool trace = false;
    bool help = false;
    bool version = false;
};

// The options, or the reason a command line cannot be run.
com::Outcome<Options> parseOptions(std::span<const std::string> arguments);

// The flash file of the module at `address`: with several modules, one per address in the
// --flash directory.
std::string flashFileOf(const Options& options, int address);

std::string usage();

} // namespace simulator
