/*
 * Turns vord-trend's arguments and environment into an Options value, or into a message and an
 * exit status. parseOptions walks the arguments once. For each option that takes a value it reads
 * the next argument and checks it with wholeNumber, parseAddresses or the driver's connection
 * check. Bare words become the cabinet file and then its tags. answerCommandLine wraps
 * parseOptions: it prints help, version or the mistake, and then adds the listen window from
 * $VORD_LISTEN. The rule that a cabinet file cannot go with -c or -a is checked only after every
 * argument has been read.
 */
#include "trend/Options.h"

#include "Version.h"
#include "cli/Mistakes.h"
#include "commission/Guard.h"
#include "driver/Connection.h"
#include "modbus/BusAddress.h"
#include "modbus/Frame.h"

#include <charconv>
#include <cstdlib>
#include <iostream>

namespace trend {

namespace {

// A whole decimal number in [least, most], nothing else around it.
std::optional<std::int64_t> wholeNumber(const std::string& text, std::int64_t least,
                                        std::int64_t most) {
    // from_chars takes no leading plus or whitespace, and its end must reach the text's end, so
    // "12x" fails. A value too large for int64 sets an error rather than wrapping.
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < least ||
        value > most)
        return std::nullopt;
    return value;
}

// The units a module answers at; a broadcast (0) has no answer to show.
constexpr std::int64_t kLowestAddress = modbus::kLowestBusAddress;
constexpr std::int64_t kHighestAddress = modbus::kHighestBusAddress;
// These bounds match the refusal texts below: --interval up to 3600000 ms, --span up to 86400 s.
constexpr std::int64_t kLongestInterval = 3'600'000; // an hour
constexpr std::int64_t kLongestSpan = 86'400;        // a day, in seconds

// Whether one of the comma-parted addresses is 0, which has a reason of its own.
bool addressesNamingZero(const std::string& text) {
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        // When comma is npos, comma - start is huge, and substr clips it to the rest of the text.
        // Example: "3,0" checks "3", then "0", and returns true. "00" counts as zero too.
        if (wholeNumber(text.substr(start, comma - start), 0, 0))
            return true;
        if (comma == std::string::npos)
            return false;
        start = comma + 1;
    }
}

} // namespace

// An empty piece fails, so "", "1,,2" and a trailing comma are all refused. Duplicates are kept,
// in the order given. Example: "7,2" gives {7, 2}.
std::optional<std::vector<std::int32_t>> parseAddresses(const std::string& text) {
    std::vector<std::int32_t> addresses;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const auto address =
            wholeNumber(text.substr(start, comma - start), kLowestAddress, kHighestAddress);
        if (!address)
            return std::nullopt;
        addresses.push_back(static_cast<std::int32_t>(*address));
        if (comma == std::string::npos)
            return addresses;
        start = comma + 1;
    }
}

std::optional<Options> parseOptions(std::span<const std::string> arguments,
                                    const char* environmentConnection, std::string* problem) {
    Options options;
    std::string linkGiven; // -c or -a, which a cabinet file's buses and addresses replace
    // An empty $VORD_CONNECTION counts as unset.
    options.connection = environmentConnection && *environmentConnection ? environmentConnection
                                                                         : kDefaultConnection;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Help or version returns at once, so nothing after it is checked, not even an unknown
        // option.
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            return options;
        }
        if (argument == "--version") {
            options.version = true;
            return options;
        }
        const bool takesValue = argument == "-c" || argument == "-a" || argument == "--interval" ||
                                argument == "--span" || argument == "-platform" ||
                                argument == "-display";
        // An empty argument is not an option and falls through to the cabinet or a tag. A lone "-"
        // is refused as unknown.
        if (!takesValue && !argument.empty() && argument[0] == '-') {
            *problem = cli::unknownOption(argument);
            return std::nullopt;
        }
        if (!takesValue) {
            if (!options.cabinet)
                options.cabinet = argument;
            else
                options.tags.push_back(argument);
            continue;
        }
        // The value is the next argument whatever it looks like, so in "-a --span" the text
        // "--span" is taken as the addresses.
        if (++i == arguments.size()) {
            *problem = cli::needsValue(argument);
            return std::nullopt;
        }
        const std::string& value = arguments[i];
        // A repeated option keeps its last value, and linkGiven names whichever of -c and -a came
        // last.
        if (argument == "-c" || argument == "-a")
            linkGiven = argument;
        if (argument == "-c") {
            if (const auto refused = driver::connectionTextProblem(value)) {
                *problem = cli::refusedValueBecause(argument, value, *refused);
                return std::nullopt;
            }
            options.connection = value;
        } else if (argument == "-a") {
            const auto addresses = parseAddresses(value);
            if (!addresses) {
                *problem = addressesNamingZero(value)
                               ? cli::refusedValueBecause(argument, value, modbus::kUnitZeroReason)
                               : cli::refusedValue(argument, kAddressesTaken, value);
                return std::nullopt;
            }
            options.addresses = *addresses;
        } else if (argument == "--interval") {
            // An interval of 0 is allowed, but a span must be at least one second.
            const auto interval = wholeNumber(value, 0, kLongestInterval);
            if (!interval) {
                *problem = cli::refusedValue(argument, "milliseconds from 0 to 3600000", value);
                return std::nullopt;
            }
            options.interval = std::chrono::milliseconds(*interval);
        } else if (argument == "--span") {
            const auto span = wholeNumber(value, 1, kLongestSpan);
            if (!span) {
                *problem = cli::refusedValue(argument, "seconds from 1 to 86400", value);
                return std::nullopt;
            }
            options.span = std::chrono::seconds(*span);
        }
    }
    // This is checked after the loop, so the order of the cabinet and -c or -a makes no
    // difference.
    if (options.cabinet && !linkGiven.empty()) {
        *problem = cli::cannotGoWith(linkGiven, "a cabinet file, which names each module's bus "
                                                "and address");
        return std::nullopt;
    }
    return options;
}

std::string usage() {
    return "Usage: vord-trend [-c TEXT] [-a N[,N...]] [--interval MS] [--span S]\n"
           "       vord-trend [--interval MS] [--span S] CABINET [TAG...]\n"
           "A live trend of the twelve inputs of one module, several on one link, or the modules\n"
           "of a cabinet file (those of the TAGs given, else all), each bus read on its own.\n"
           "\n"
           "  -c TEXT          the connection text, as in the window (default $VORD_CONNECTION,\n"
           "                   else serialPort:COM3/38400/8/2)\n"
           "  -a N[,N...]      the bus address of each module to show (default 1)\n"
           "  --interval MS    read every MS milliseconds (default 0: as fast as the link allows)\n"
           "  --span S         the last S seconds in each plot, every extreme kept (default 600)\n"
           "  -h, --help       show this help and exit\n"
           "  --version        show the version and exit\n"
           "  -platform NAME   Qt platform plugin to use (xcb, wayland, offscreen)\n"
           "  -display NAME    X display to open\n"
           "\n"
           "See vord-trend(1).\n";
}

std::string versionText() {
    return "vord-trend " + std::string(kVordVersion) + "\n";
}

// argv[0] is dropped. The return is 2 for a bad command line or a bad $VORD_LISTEN and 0 after
// help or version. `options` is written only when nothing is returned.
std::optional<int> answerCommandLine(int argc, char** argv, Options& options) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string problem;
    const auto parsed = parseOptions(arguments, std::getenv("VORD_CONNECTION"), &problem);
    if (!parsed) {
        std::cerr << cli::mistakeText("vord-trend", problem);
        return 2;
    }
    if (parsed->help) {
        std::cout << usage();
        return 0;
    }
    if (parsed->version) {
        std::cout << versionText();
        return 0;
    }
    // The environment is read only after the command line is good and neither help nor version was
    // asked for.
    const auto listen = commission::listenWindowFromEnvironment(std::getenv("VORD_LISTEN"));
    if (!listen) {
        std::cerr << cli::mistakeText("vord-trend", listen.problem());
        return 2;
    }
    options = *parsed;
    options.listen = *listen;
    return std::nullopt;
}

} // namespace trend
