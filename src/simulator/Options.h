#pragma once
// The simulator's command line.

#include <optional>
#include <span>
#include <string>

namespace simulator {

struct Options {
    bool pty = false;
    std::optional<int> tcpPort; // 0 picks a free port
    std::string listen = "127.0.0.1";
    std::string alias; // COMn, published for the pty
    int address = 1;
    std::string flash; // empty: no flash file
    bool live = false;
    bool trace = false;
    bool help = false;
};

// Nothing, with the reason in `error`, for a command line that cannot be run.
std::optional<Options> parseOptions(std::span<const std::string> arguments, std::string* error);

std::string usage();

} // namespace simulator
