#pragma once
// vord-trend's command line, read before anything of the window exists.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace trend {

inline constexpr const char* kDefaultConnection = "serialPort:COM3/38400/8/2";

struct Options {
    bool help = false;
    bool version = false;
    std::string connection;                 // -c, else $VORD_CONNECTION, else kDefaultConnection
    std::vector<std::int32_t> addresses{1}; // -a, in the order given
    std::chrono::milliseconds interval{0};  // --interval; 0 reads as fast as the link allows
    std::chrono::seconds span{600};         // --span: the time each plot holds
    // A cabinet file in place of -c and -a: its modules of these tags (all when none), each on
    // its own bus.
    std::optional<std::string> cabinet;
    std::vector<std::string> tags; // in the order given
    // How long each bus's line is listened to before the first request of each connect:
    // $VORD_LISTEN, else 1000 ms.
    std::chrono::milliseconds listen{1000};
};

// The options `arguments` (without the program's name) ask for, or nothing with the mistake in
// `problem`. The first of --help and --version decides; Qt's -platform NAME and -display NAME
// are passed over for Qt to read. The first other argument is a cabinet file, the rest its tags.
std::optional<Options> parseOptions(std::span<const std::string> arguments,
                                    const char* environmentConnection, std::string* problem);

// A list of bus addresses as -a and the window's address field take it: "1", "7,2,30".
inline constexpr const char* kAddressesTaken = "addresses from 1 to 247, parted by commas";
std::optional<std::vector<std::int32_t>> parseAddresses(const std::string& text);

std::string usage();
std::string versionText();

// Answers --help and --version on standard output and a bad command line on standard error;
// the exit status then, or nothing with the options in `options` when the window is to run.
std::optional<int> answerCommandLine(int argc, char** argv, Options& options);

} // namespace trend
