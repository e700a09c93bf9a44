#include "simulator/Options.h"

#include "driver/PortAliases.h"

#include <arpa/inet.h>
#include <charconv>

namespace simulator {

namespace {

std::optional<int> number(const std::string& text, int lowest, int highest) {
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

} // namespace

std::string usage() {
    return "Usage: vord-module-sim [OPTION]...\n"
           "Emulates one analog I/O module as a Modbus slave, over a pseudo-terminal (RTU)\n"
           "and/or Modbus TCP. Without --pty or --tcp it runs the pseudo-terminal.\n"
           "\n"
           "  --pty             serve Modbus RTU on a new pseudo-terminal\n"
           "  --alias COMn      publish the pseudo-terminal as port alias COMn (implies --pty)\n"
           "  --tcp PORT        serve Modbus TCP on PORT; 0 picks a free port\n"
           "  --listen ADDRESS  IPv4 address to listen on for TCP (default 127.0.0.1)\n"
           "  --address N       the module's bus address, 1 to 247 (default 1)\n"
           "  --flash FILE      keep the configuration in FILE when asked to store it in\n"
           "                    flash, and load it from there at start\n"
           "  --live            let the inputs vary slowly with time\n"
           "  --trace           print every request and answer on standard output\n"
           "  --help            show this text and exit\n"
           "\n"
           "On start it prints 'pty: PATH', 'alias: LINK', 'tcp: ADDRESS:PORT' as they apply,\n"
           "then 'ready'. SIGINT or SIGTERM ends it.\n";
}

std::optional<Options> parseOptions(std::span<const std::string> arguments, std::string* error) {
    Options options;
    bool listenGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> inlineValue;
        if (const auto equals = name.find('='); name.rfind("--", 0) == 0 && equals != name.npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
        }
        const bool takesValue = name == "--tcp" || name == "--listen" || name == "--alias" ||
                                name == "--address" || name == "--flash";
        std::string value;
        if (takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < arguments.size()) {
                value = arguments[++i];
            } else {
                *error = name + " needs a value";
                return std::nullopt;
            }
        } else if (inlineValue) {
            *error = name + " takes no value";
            return std::nullopt;
        }

        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--pty") {
            options.pty = true;
        } else if (name == "--live") {
            options.live = true;
        } else if (name == "--trace") {
            options.trace = true;
        } else if (name == "--tcp") {
            options.tcpPort = number(value, 0, 65535);
            if (!options.tcpPort) {
                *error = "--tcp needs a port from 0 to 65535, not '" + value + "'";
                return std::nullopt;
            }
        } else if (name == "--listen") {
            in_addr parsed{};
            if (::inet_pton(AF_INET, value.c_str(), &parsed) != 1) {
                *error = "--listen needs an IPv4 address, not '" + value + "'";
                return std::nullopt;
            }
            options.listen = value;
            listenGiven = true;
        } else if (name == "--alias") {
            if (!driver::isComName(value)) {
                *error = "--alias needs a name COMn with n from 1, not '" + value + "'";
                return std::nullopt;
            }
            options.alias = value;
            options.pty = true;
        } else if (name == "--address") {
            const auto address = number(value, 1, 247);
            if (!address) {
                *error = "--address needs a number from 1 to 247, not '" + value + "'";
                return std::nullopt;
            }
            options.address = *address;
        } else if (name == "--flash") {
            if (value.empty()) {
                *error = "--flash needs a file name";
                return std::nullopt;
            }
            options.flash = value;
        } else {
            *error = "unknown option '" + arguments[i] + "'";
            return std::nullopt;
        }
    }
    if (listenGiven && !options.tcpPort) {
        *error = "--listen is for --tcp";
        return std::nullopt;
    }
    if (!options.pty && !options.tcpPort)
        options.pty = true;
    return options;
}

} // namespace simulator
