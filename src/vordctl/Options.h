#pragma once
// The command line: global options, one command and its own options and arguments.

#include "com/Outcome.h"
#include "device/Blocks.h"
#include "device/LineSettings.h"
#include "modbus/Frame.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vordctl {

enum class Command {
    Read,
    Write,
    Diff,
    Clone,
    Scan,
    Find,
    Inputs,
    Outputs,
    Ports,
    Cabinet,
    Audit,
    Apply,
    Undo,
    Record
};

inline constexpr std::string_view kDefaultConnection = "serialPort:COM3/38400/8/2";
// How long scan waits at each address unless told: what only a module can take. The driver
// already adds to every wait the frames' own time at the line's speed; beyond it a module holds
// its answer back by its answer delay (ansdelay, one byte of milliseconds), and a USB serial
// adapter may pass on what it received up to its latency timer (16 ms by default) later.
inline constexpr int kLongestAnswerDelayMilliseconds = std::numeric_limits<std::uint8_t>::max();
inline constexpr int kAdapterLatencyMilliseconds = 16;
inline constexpr int kScanTimeoutMilliseconds =
    kLongestAnswerDelayMilliseconds + kAdapterLatencyMilliseconds;

struct Options {
    std::string connection;               // UTF-8, the last -c
    std::vector<std::string> connections; // every -c given, in order
    std::int32_t address = 1;
    std::optional<int> timeout; // milliseconds
    std::string trace;          // empty: none
    bool help = false;
    bool version = false;
    std::optional<Command> command;

    std::string output; // read -o; empty: standard output
    bool json = false;
    std::vector<std::string> files; // write, diff, clone
    bool flash = false;
    std::vector<std::int32_t> addresses;           // clone
    std::int32_t from = modbus::kLowestBusAddress; // scan
    std::int32_t to = modbus::kHighestBusAddress;
    // find
    bool ports = false;
    std::string units; // FROM-TO as typed; from and to hold it
    std::string settings;
    std::vector<device::LineSetting> lineSettings; // empty: every one
    bool thorough = false;
    bool quick = false;
    std::optional<int> answerDelay; // milliseconds
    std::string budget;
    std::optional<std::chrono::milliseconds> budgetTime;
    std::optional<int> expect;
    // the cabinet commands
    std::string cabinet;            // audit, apply: the cabinet file
    bool scanAdded = false;         // audit --scan: modules the file does not name
    bool dryRun = false;            // apply
    std::vector<std::string> only;  // apply --only TAG, each time given
    std::string journal;            // apply --journal DIR, --resume JOURNAL; undo's JOURNAL
    bool resume = false;            // apply --resume
    bool allowLineChange = false;   // apply: a configuration may change comspeed
    std::vector<std::string> links; // cabinet init: the links to find modules on
    // record
    std::string jsonFile;       // --json FILE: the record alone
    std::string by;             // who makes the record; empty: the login name
    std::string seconds;        // --seconds as typed
    double recordSeconds = 5.0; // how long the inputs are sampled
    bool verify = false;        // --verify PAGE
    std::optional<int> watch;   // inputs, milliseconds
    bool csv = false;
    std::array<std::int8_t, device::kOutputCount> outputs{};
};

// The options, or the reason a command line cannot be run. The connection
// defaults to `environmentConnection` when it is set and not empty.
com::Outcome<Options> parseOptions(std::span<const std::string> arguments,
                                   const char* environmentConnection);

std::string commandName(Command command);
std::string usage();
std::string commandUsage(Command command);
std::string versionText();

} // namespace vordctl
