#include "vordctl/Options.h"

#include "Version.h"
#include "text/Failure.h"
#include "text/Integer.h"
#include "text/Number.h"
#include "vordctl/Utf8.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace vordctl {

namespace {

constexpr std::pair<std::string_view, Command> kCommands[] = {
    {"read", Command::Read},       {"write", Command::Write}, {"diff", Command::Diff},
    {"clone", Command::Clone},     {"scan", Command::Scan},   {"inputs", Command::Inputs},
    {"outputs", Command::Outputs}, {"ports", Command::Ports},
};

std::optional<Command> commandNamed(std::string_view name) {
    for (const auto& [text, command] : kCommands)
        if (text == name)
            return command;
    return std::nullopt;
}

// A bus address as the window takes it: the integer text rule.
std::optional<std::int32_t> addressOf(const std::string& text, std::string* problem) {
    const auto wide = fromUtf8(text);
    if (!wide) {
        *problem = "an address is not UTF-8 text";
        return std::nullopt;
    }
    try {
        return text::integerFromText(*wide);
    } catch (const text::Failure& failure) {
        *problem = toUtf8(failure.message());
        return std::nullopt;
    }
}

std::optional<int> milliseconds(const std::string& option, const std::string& text,
                                std::string* problem) {
    const auto value = text::boundedNumber(text, 1, std::numeric_limits<int>::max());
    if (!value) {
        *problem = "option '" + option + "' takes a whole number of milliseconds from 1, not '" +
                   text + "'";
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

struct OptionDefinition {
    std::string_view name;
    char shortName;
    bool takesValue;
    std::optional<Command> only; // the command it belongs to; nothing for a global option
    std::optional<Command> also = std::nullopt; // a second command that takes it
};

constexpr OptionDefinition kOptions[] = {
    {"--connection", 'c', true, std::nullopt},
    {"--address", 'a', true, std::nullopt},
    {"--timeout", 0, true, std::nullopt},
    {"--trace", 0, true, std::nullopt},
    {"--help", 'h', false, std::nullopt},
    {"--version", 0, false, std::nullopt},
    {"--output", 'o', true, Command::Read},
    {"--json", 0, false, Command::Read},
    {"--flash", 0, false, Command::Write, Command::Clone},
    {"--from", 0, true, Command::Scan},
    {"--to", 0, true, Command::Scan},
    {"--watch", 0, true, Command::Inputs},
    {"--csv", 0, false, Command::Inputs},
};

bool fail(std::string* problem, std::string reason) {
    *problem = std::move(reason);
    return false;
}

bool setOption(Options& options, const OptionDefinition& option, const std::string& value,
               std::string* problem) {
    const std::string name(option.name);
    if (name == "--connection") {
        if (!fromUtf8(value))
            return fail(problem, "the connection text is not UTF-8 text");
        options.connection = value;
    } else if (name == "--address") {
        const auto address = addressOf(value, problem);
        if (!address)
            return false;
        options.address = *address;
    } else if (name == "--timeout") {
        if (!(options.timeout = milliseconds(name, value, problem)))
            return false;
    } else if (name == "--trace") {
        if (value.empty())
            return fail(problem, "option '--trace' needs a file name");
        options.trace = value;
    } else if (name == "--help") {
        options.help = true;
    } else if (name == "--version") {
        options.version = true;
    } else if (name == "--output") {
        if (value.empty())
            return fail(problem, "option '--output' needs a file name");
        options.output = value;
    } else if (name == "--json") {
        options.json = true;
    } else if (name == "--flash") {
        options.flash = true;
    } else if (name == "--from" || name == "--to") {
        const auto address = addressOf(value, problem);
        if (!address)
            return false;
        (name == "--from" ? options.from : options.to) = *address;
    } else if (name == "--watch") {
        if (!(options.watch = milliseconds(name, value, problem)))
            return false;
    } else if (name == "--csv") {
        options.csv = true;
    }
    return true;
}

bool checkArguments(Options& options, const std::vector<std::string>& arguments,
                    std::string* problem) {
    const Command command = *options.command;
    const std::string name = commandName(command);
    auto count = [&](std::size_t least, std::size_t most, const char* what) {
        if (arguments.size() < least)
            return fail(problem, "'" + name + "' needs " + what);
        if (arguments.size() > most)
            return fail(problem, "unexpected argument '" + arguments[most] + "'");
        return true;
    };
    switch (command) {
    case Command::Read:
    case Command::Inputs:
    case Command::Ports:
        return count(0, 0, "");
    case Command::Scan:
        if (!count(0, 0, ""))
            return false;
        if (options.from < modbus::kLowestBusAddress || options.to > modbus::kHighestBusAddress ||
            options.from > options.to)
            return fail(problem, "scan covers addresses " +
                                     std::to_string(modbus::kLowestBusAddress) + " to " +
                                     std::to_string(modbus::kHighestBusAddress) +
                                     ", with --from not above --to");
        return true;
    case Command::Write:
        if (!count(1, 1, "a configuration file"))
            return false;
        options.files = arguments;
        return true;
    case Command::Diff:
        if (!count(1, 2, "one or two configuration files"))
            return false;
        options.files = arguments;
        return true;
    case Command::Clone:
        if (!count(2, arguments.size(), "a configuration file and at least one address"))
            return false;
        options.files = {arguments[0]};
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            const auto address = addressOf(arguments[i], problem);
            if (!address)
                return false;
            // Twice would write one module twice and count it twice in the summary.
            if (std::find(options.addresses.begin(), options.addresses.end(), *address) !=
                options.addresses.end())
                return fail(problem, "address " + std::to_string(*address) + " is given twice");
            options.addresses.push_back(*address);
        }
        return true;
    case Command::Outputs:
        if (!count(device::kOutputCount, device::kOutputCount, "six output values, DA0 to DA5"))
            return false;
        for (std::size_t k = 0; k < options.outputs.size(); ++k) {
            const auto value = addressOf(arguments[k], problem);
            if (!value) {
                *problem = "DA" + std::to_string(k) + ": " + *problem;
                return false;
            }
            // The window would keep the low 8 bits; a script's 200 is a mistake to report.
            if (*value < device::kLeastOutput || *value > device::kMostOutput)
                return fail(problem, "DA" + std::to_string(k) + ": " + std::to_string(*value) +
                                         " is outside its range " +
                                         std::to_string(device::kLeastOutput) + " to " +
                                         std::to_string(device::kMostOutput));
            options.outputs[k] = static_cast<std::int8_t>(*value);
        }
        return true;
    }
    return true;
}

} // namespace

std::optional<Options> parseOptions(std::span<const std::string> arguments,
                                    const char* environmentConnection, std::string* problem) {
    Options options;
    options.connection = environmentConnection && *environmentConnection
                             ? std::string(environmentConnection)
                             : std::string(kDefaultConnection);
    std::vector<std::string> positional;
    bool helpCommand = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A negative number is a value: no option is named by a digit.
        const bool isOption = !optionsEnded && argument.size() > 1 && argument[0] == '-' &&
                              !std::isdigit(static_cast<unsigned char>(argument[1]));
        if (!isOption) {
            if (!options.command && !helpCommand && positional.empty()) {
                if (argument == "help") {
                    helpCommand = true;
                    options.help = true;
                    continue;
                }
                options.command = commandNamed(argument);
                if (!options.command) {
                    *problem = "unknown command '" + argument + "'";
                    return std::nullopt;
                }
                continue;
            }
            if (helpCommand && !options.command) {
                if (!(options.command = commandNamed(argument))) {
                    *problem = "unknown command '" + argument + "'";
                    return std::nullopt;
                }
                continue;
            }
            positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = argument;
        std::optional<std::string> value;
        const OptionDefinition* option = nullptr;
        if (argument.starts_with("--")) {
            if (const auto equals = argument.find('='); equals != std::string::npos) {
                name = argument.substr(0, equals);
                value = argument.substr(equals + 1);
            }
            for (const auto& s : kOptions)
                if (s.name == name)
                    option = &s;
        } else {
            for (const auto& s : kOptions)
                if (s.shortName == argument[1])
                    option = &s;
            if (option && argument.size() > 2) {
                if (!option->takesValue) {
                    *problem = "unknown option '" + argument + "'";
                    return std::nullopt;
                }
                value = argument.substr(2);
            }
        }
        if (!option) {
            *problem = "unknown option '" + name + "'";
            return std::nullopt;
        }
        const bool belongs = !option->only || options.command == option->only ||
                             (option->also && options.command == option->also);
        if (!belongs && !options.help) {
            *problem = "option '" + name + "' belongs to '" + commandName(*option->only) + "'";
            return std::nullopt;
        }
        if (!option->takesValue && value) {
            *problem = "option '" + name + "' takes no value";
            return std::nullopt;
        }
        if (option->takesValue && !value) {
            if (++i == arguments.size()) {
                *problem = "option '" + name + "' needs a value";
                return std::nullopt;
            }
            value = arguments[i];
        }
        if (!setOption(options, *option, value.value_or(""), problem))
            return std::nullopt;
    }
    if (options.help || options.version)
        return options;
    if (!fromUtf8(options.connection)) { // as $VORD_CONNECTION may hold it
        *problem = "the connection text is not UTF-8 text";
        return std::nullopt;
    }
    if (!options.command) {
        *problem = "no command given";
        return std::nullopt;
    }
    if (!checkArguments(options, positional, problem))
        return std::nullopt;
    return options;
}

std::string commandName(Command command) {
    for (const auto& [text, c] : kCommands)
        if (c == command)
            return std::string(text);
    return {};
}

std::string usage() {
    return "Usage: vordctl [OPTION]... COMMAND [ARGUMENT]...\n"
           "Commission analog I/O modules from the command line: back up, compare, restore and\n"
           "clone their configuration, find them on a bus, read inputs and set outputs.\n"
           "\n"
           "Commands:\n"
           "  read [-o FILE] [--json]         the module's configuration as a file\n"
           "  write FILE [--flash]            write a configuration file and check it\n"
           "  diff FILE [FILE]                compare a file with the module, or two files\n"
           "  clone FILE ADDRESS... [--flash] write one file to several modules\n"
           "  scan [--from N] [--to N]        the addresses that answer\n"
           "  inputs [--watch MS] [--csv]     the twelve inputs\n"
           "  outputs V0 V1 V2 V3 V4 V5       set the six outputs\n"
           "  ports                           this machine's serial ports and port aliases\n"
           "\n"
           "Options:\n"
           "  -c, --connection TEXT  the link: serialPort:PORT/BAUD/DATA/STOP[/PARITY] or\n"
           "                         tcp:HOST:PORT (default: $VORD_CONNECTION, else\n"
           "                         " +
           std::string(kDefaultConnection) +
           ")\n"
           "  -a, --address N        the module's bus address (default 1)\n"
           "      --timeout MS       how long to wait for an answer (driver default 1000 ms;\n"
           "                         scan: " +
           std::to_string(kScanTimeoutMilliseconds) +
           " ms at each address)\n"
           "      --trace FILE       append every request and answer to FILE, timestamped\n"
           "  -h, --help             show this text, or a command's with COMMAND --help\n"
           "      --version          show the version\n"
           "\n"
           "Exit status: 0 done (diff: same), 1 a module or file failed (diff: different),\n"
           "2 a command line that cannot be run (diff: trouble). See vordctl(1).\n";
}

std::string commandUsage(Command command) {
    switch (command) {
    case Command::Read:
        return "Usage: vordctl [OPTION]... read [-o FILE] [--json]\n"
               "Reads the module's configuration and prints it as a configuration file, or\n"
               "writes it to FILE once the whole read has succeeded: '-' is standard output, a\n"
               "new or regular file is replaced atomically keeping its mode (through a symbolic\n"
               "link, its target), a FIFO or device is written in place; a directory, block\n"
               "device or socket is refused.\n"
               "\n"
               "  -o, --output FILE  write to FILE instead of standard output\n"
               "      --json         one JSON object instead, for programs\n";
    case Command::Write:
        return "Usage: vordctl [OPTION]... write FILE [--flash]\n"
               "Converts FILE by the window's rules, writes it to the module, reads it back\n"
               "and compares every byte but 4 to 7; any difference is a failure. Nothing is\n"
               "written when FILE has a fault; a value outside its field's range (ansdelay and\n"
               "comspeed 0 to 255, comtout and tflt 0 to 65535) is refused with status 2.\n"
               "\n"
               "  --flash  ask the module to keep the configuration in its flash memory\n";
    case Command::Diff:
        return "Usage: vordctl [OPTION]... diff FILE [FILE]\n"
               "Compares FILE with the module's configuration, or two files, by the values\n"
               "their texts stand for, and prints the fields that differ, or 'same'.\n"
               "Exit status 0 same, 1 different, 2 trouble.\n";
    case Command::Clone:
        return "Usage: vordctl [OPTION]... clone FILE ADDRESS... [--flash]\n"
               "Writes FILE to the module at each ADDRESS in turn, as 'write' does, printing\n"
               "each module's address, result and message as it finishes. Exit status 0 only\n"
               "when every module took it. Nothing is written when FILE has a fault, and an\n"
               "address given twice is refused. Interrupted (Ctrl-C, SIGTERM), it lets the\n"
               "exchange in flight end, then names the modules verified, the one in flight\n"
               "(read it back to be sure) and those not touched, and exits with status 130.\n"
               "\n"
               "  --flash  ask each module to keep the configuration in its flash memory\n";
    case Command::Scan:
        return "Usage: vordctl [OPTION]... scan [--from N] [--to N] [--timeout MS]\n"
               "Prints the addresses at which a module answers a one-register read, one a\n"
               "line, with a progress bar when standard error is a terminal. A Modbus\n"
               "exception counts as an answer; bytes that answer nothing are named on standard\n"
               "error and not counted. Each silent address costs its wait alone: an answer\n"
               "later than that arrives while the next address is asked, and is passed over\n"
               "as another unit's rather than counted for it. Exit status 0 when at least\n"
               "one answered, 1 when none did, 130 when interrupted (what was found is printed\n"
               "as it is found).\n"
               "\n"
               "  --from N      the first address (default " +
               std::to_string(modbus::kLowestBusAddress) +
               ")\n"
               "  --to N        the last address (default " +
               std::to_string(modbus::kHighestBusAddress) +
               ")\n"
               "  --timeout MS  the wait at each address (default " +
               std::to_string(kScanTimeoutMilliseconds) + " ms)\n";
    case Command::Inputs:
        return "Usage: vordctl [OPTION]... inputs [--watch MS] [--csv]\n"
               "Prints the twelve inputs AD0 to AD11 once, or every MS milliseconds until\n"
               "interrupted.\n"
               "\n"
               "  --watch MS  read again every MS milliseconds, one line a reading\n"
               "  --csv       comma-separated, with a header line\n";
    case Command::Outputs:
        return "Usage: vordctl [OPTION]... outputs V0 V1 V2 V3 V4 V5\n"
               "Sets the six outputs DA0 to DA5. Each value is an integer text as the window\n"
               "takes it (decimal, or $, x or 0x hexadecimal) from -128 to 127; any other is\n"
               "refused and nothing is sent.\n";
    case Command::Ports:
        return "Usage: vordctl ports\n"
               "Lists this machine's serial devices with their /dev/serial/by-id names and\n"
               "USB vendor and product where known, and the user's port aliases COMn.\n";
    }
    return usage();
}

std::string versionText() {
    return "vordctl " + std::string(kVordVersion) + "\n";
}

} // namespace vordctl
