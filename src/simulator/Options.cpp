#include "simulator/Options.h"

#include "modbus/Frame.h"
#include "serial/PortAliases.h"
#include "text/Number.h"

#include <algorithm>
#include <arpa/inet.h>

namespace simulator {

namespace {

constexpr std::string_view kValueOptions[] = {"--tcp",          "--listen",      "--alias",
                                              "--address",      "--flash",       "--fault",
                                              "--idle-timeout", "--max-clients", "--parity"};

bool isIpAddress(const std::string& text) {
    in6_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

std::optional<std::vector<int>> addressList(const std::string& text) {
    std::vector<int> addresses;
    std::string_view rest = text;
    for (;;) {
        const auto comma = rest.find(',');
        const auto address = text::boundedNumber(rest.substr(0, comma), modbus::kLowestBusAddress,
                                                 modbus::kHighestBusAddress);
        if (!address || std::find(addresses.begin(), addresses.end(), *address) != addresses.end())
            return std::nullopt;
        addresses.push_back(static_cast<int>(*address));
        if (comma == std::string_view::npos)
            return addresses;
        rest.remove_prefix(comma + 1);
    }
}

std::string addressRange() {
    return std::to_string(modbus::kLowestBusAddress) + " to " +
           std::to_string(modbus::kHighestBusAddress);
}

} // namespace

std::string usage() {
    return "Usage: vord-module-sim [OPTION]...\n"
           "Emulates the analog I/O module as a Modbus slave, over a pseudo-terminal (RTU)\n"
           "and/or Modbus TCP. Without --pty or --tcp it runs the pseudo-terminal.\n"
           "\n"
           "  --pty               serve Modbus RTU on a new pseudo-terminal\n"
           "  --alias COMn        publish the pseudo-terminal as port alias COMn (implies --pty)\n"
           "  --paced             the pseudo-terminal takes the time of the line it is set to\n"
           "  --parity N|E|O      the parity --paced counts (default N), which a\n"
           "                      pseudo-terminal does not keep\n"
           "  --tcp PORT          serve Modbus TCP on PORT; 0 picks a free port\n"
           "  --listen ADDRESS    IPv4 or IPv6 address to listen on for TCP (default 127.0.0.1)\n"
           "  --address N[,N...]  the modules' bus addresses, " +
           addressRange() +
           " (default 1); several\n"
           "                      share the link as on an RS-485 bus\n"
           "  --flash PATH        keep the configuration when asked to store it in flash, and\n"
           "                      load it at start: a file for one module, a directory holding\n"
           "                      module-N.bin for several\n"
           "  --fault PLAN        answer wrongly as PLAN says (repeatable, the first that\n"
           "                      selects a request applies): KIND[=ARG][+KIND[=ARG]...][@WHEN]\n"
           "                      KIND silent, late=MS, twice, flip[=N], truncate=N, extra,\n"
           "                      drip=MS, unit, function, exception=CODE, close;\n"
           "                      WHEN every (default), N (the Nth request), block=B\n"
           "  --idle-timeout S    close a TCP connection idle for S seconds (default 600;\n"
           "                      0 never)\n"
           "  --max-clients N     refuse TCP connections beyond N at once (default 32)\n"
           "  --live              let the inputs vary slowly with time\n"
           "  --trace             print every request and answer on standard output\n"
           "  --version           show the version and exit\n"
           "  --help              show this text and exit\n"
           "\n"
           "On start it prints 'pty: PATH', 'alias: LINK', 'tcp: ADDRESS:PORT' as they apply,\n"
           "then 'ready'. SIGINT or SIGTERM ends it.\n";
}

std::optional<Options> parseOptions(std::span<const std::string> arguments, std::string* error) {
    Options options;
    bool listenGiven = false;
    bool parityGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> inlineValue;
        if (const auto equals = name.find('='); name.rfind("--", 0) == 0 && equals != name.npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
        }
        const bool takesValue = std::find(std::begin(kValueOptions), std::end(kValueOptions),
                                          name) != std::end(kValueOptions);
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
        } else if (name == "--version") {
            options.version = true;
        } else if (name == "--pty") {
            options.pty = true;
        } else if (name == "--paced") {
            options.paced = true;
        } else if (name == "--live") {
            options.live = true;
        } else if (name == "--trace") {
            options.trace = true;
        } else if (name == "--tcp") {
            const auto port = text::boundedNumber(value, 0, 65535);
            if (!port) {
                *error = "--tcp needs a port from 0 to 65535, not '" + value + "'";
                return std::nullopt;
            }
            options.tcpPort = static_cast<int>(*port);
        } else if (name == "--listen") {
            if (!isIpAddress(value)) {
                *error = "--listen needs an IPv4 or IPv6 address, not '" + value + "'";
                return std::nullopt;
            }
            options.listen = value;
            listenGiven = true;
        } else if (name == "--alias") {
            if (!serial::isComName(value)) {
                *error = "--alias needs a name COMn with n from 1, not '" + value + "'";
                return std::nullopt;
            }
            options.alias = value;
            options.pty = true;
        } else if (name == "--address") {
            const auto addresses = addressList(value);
            if (!addresses) {
                *error = "--address needs numbers from " + addressRange() +
                         ", each once, separated by commas, not '" + value + "'";
                return std::nullopt;
            }
            options.addresses = *addresses;
        } else if (name == "--flash") {
            if (value.empty()) {
                *error = "--flash needs a file name";
                return std::nullopt;
            }
            options.flash = value;
        } else if (name == "--fault") {
            std::string problem;
            auto plan = parseFaultPlan(value, &problem);
            if (!plan) {
                *error = "--fault '" + value + "': " + problem;
                return std::nullopt;
            }
            options.faults.push_back(std::move(*plan));
        } else if (name == "--parity") {
            if (value != "N" && value != "E" && value != "O") {
                *error = "--parity needs N, E or O, not '" + value + "'";
                return std::nullopt;
            }
            options.parity = value[0];
            parityGiven = true;
        } else if (name == "--idle-timeout") {
            const auto seconds = text::boundedNumber(value, 0, 86400);
            if (!seconds) {
                *error = "--idle-timeout needs seconds from 0 to 86400, not '" + value + "'";
                return std::nullopt;
            }
            options.idleSeconds = static_cast<int>(*seconds);
        } else if (name == "--max-clients") {
            const auto clients = text::boundedNumber(value, 1, 1000);
            if (!clients) {
                *error = "--max-clients needs a number from 1 to 1000, not '" + value + "'";
                return std::nullopt;
            }
            options.maxClients = static_cast<int>(*clients);
        } else {
            *error = "unknown option '" + arguments[i] + "'";
            return std::nullopt;
        }
    }
    if (listenGiven && !options.tcpPort) {
        *error = "--listen is for --tcp";
        return std::nullopt;
    }
    if (parityGiven && !options.paced) {
        *error = "--parity is for --paced";
        return std::nullopt;
    }
    if (options.paced && !options.pty && options.tcpPort) {
        *error = "--paced is for the pseudo-terminal";
        return std::nullopt;
    }
    if (!options.pty && !options.tcpPort)
        options.pty = true;
    return options;
}

std::string flashFileOf(const Options& options, int address) {
    if (options.flash.empty() || options.addresses.size() == 1)
        return options.flash;
    return options.flash + "/module-" + std::to_string(address) + ".bin";
}

} // namespace simulator
