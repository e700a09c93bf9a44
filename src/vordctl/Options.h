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
    Listen,
    Inputs,
    Outputs,
    Ports,
    Cabinet,
    Audit,
    Apply,
    Undo,
    Record,
    Health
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

// What every command takes.
struct GlobalOptions {
    std::string connection;               // UTF-8, the last -c
    std::vector<std::string> connections; // every -c given, in order
    std::int32_t address = 1;
    // -a as typed; health takes a list there ("1,2,9-11"), every other command one address.
    std::string addressText;
    std::optional<int> timeout; // milliseconds
    // How long a job listens on a serial line before it sends (--listen, else $VORD_LISTEN,
    // else 1000 ms); 0: not at all.
    std::optional<int> listen;
    std::chrono::milliseconds listenWindow{1000};
    std::string trace; // empty: none
    bool help = false;
    bool version = false;
};

struct ReadOptions {
    std::string output; // -o; empty: standard output
    bool json = false;
};

struct WriteOptions {
    std::vector<std::string> files; // the one file
    bool flash = false;
};

struct DiffOptions {
    std::vector<std::string> files; // one: against the module; two: with each other
};

struct CloneOptions {
    std::vector<std::string> files; // the one file
    bool flash = false;
    std::vector<std::int32_t> addresses;
};

struct ScanOptions {
    std::int32_t from = modbus::kLowestBusAddress;
    std::int32_t to = modbus::kHighestBusAddress;
};

// find's, and cabinet init's but for --json.
struct FindOptions {
    std::vector<std::string> connections; // the links: every -c, then cabinet init's LINKs
    bool ports = false;
    std::string units; // FROM-TO as typed; from and to hold it
    std::int32_t from = modbus::kLowestBusAddress;
    std::int32_t to = modbus::kHighestBusAddress;
    std::string settings;
    std::vector<device::LineSetting> lineSettings; // empty: every one
    bool thorough = false;
    bool quick = false;
    std::optional<int> answerDelay; // milliseconds
    std::string budget;
    std::optional<std::chrono::milliseconds> budgetTime;
    std::optional<int> expect;
    std::string likely;               // --likely as typed; likelyAddresses holds it
    std::vector<int> likelyAddresses; // asked first, before kLikelyAddresses
    std::string cabinet;              // find only: a cabinet file whose addresses go first
    bool json = false;                // find only
};

struct ListenOptions {
    std::string line;         // PORT, else the connection text: what is listened on
    std::string seconds;      // --seconds as typed; empty: until interrupted
    double listenSeconds = 0; // what it holds
    bool stats = false;       // the counts every second as well
    bool json = false;
    bool csv = false;
    std::string pcap; // --pcap FILE; empty: none
    bool detect = false;
    std::optional<int> dwell;                      // milliseconds at each setting
    std::string settings;                          // --settings as typed
    std::vector<device::LineSetting> lineSettings; // empty: find's order
};

struct CabinetInitOptions {
    FindOptions find;
    std::string output; // -o CABINET
};

struct InputsOptions {
    std::optional<int> watch; // milliseconds
    bool csv = false;
};

struct OutputsOptions {
    std::array<std::int8_t, device::kOutputCount> outputs{};
};

struct AuditOptions {
    std::string cabinet;    // the cabinet file
    bool scanAdded = false; // --scan: modules the file does not name
    bool json = false;
};

// apply's and undo's.
struct ApplyOptions {
    std::string cabinet; // the cabinet file
    bool flash = false;
    bool dryRun = false;
    std::vector<std::string> only; // --only TAG, each time given
    std::string journal;           // --journal DIR, --resume JOURNAL; undo's JOURNAL
    bool resume = false;
    bool allowLineChange = false; // a configuration may change comspeed
};

struct RecordOptions {
    std::string cabinet;        // the cabinet file, or with --verify the page
    std::string output;         // -o PAGE
    std::string jsonFile;       // --json FILE: the record alone
    std::string by;             // who makes the record; empty: the login name
    std::string seconds;        // --seconds as typed
    double recordSeconds = 5.0; // how long the inputs are sampled
    bool verify = false;        // --verify PAGE
};

struct HealthOptions {
    std::string cabinet;        // the cabinet file; empty: -c and -a
    std::vector<int> addresses; // -a's, when no cabinet file is given
    std::string seconds;        // --seconds as typed
    double healthSeconds = 60;  // how long each bus is read
    bool json = false;
};

// The global options and, for the command given, its own in the member of its name.
struct Options {
    GlobalOptions global;
    std::optional<Command> command;
    ReadOptions read;
    WriteOptions write;
    DiffOptions diff;
    CloneOptions clone;
    ScanOptions scan;
    FindOptions find;
    ListenOptions listen;
    CabinetInitOptions cabinet;
    InputsOptions inputs;
    OutputsOptions outputs;
    AuditOptions audit;
    ApplyOptions apply; // apply and undo
    RecordOptions record;
    HealthOptions health;
};

// The options, or the reason a command line cannot be run. The connection
// defaults to `environmentConnection` when it is set and not empty, the listening window to
// `environmentListen` ($VORD_LISTEN) when --listen is not given.
com::Outcome<Options> parseOptions(std::span<const std::string> arguments,
                                   const char* environmentConnection,
                                   const char* environmentListen = nullptr);

std::string commandName(Command command);
std::string usage();
std::string commandUsage(Command command);
std::string versionText();

} // namespace vordctl
