/*
 * Reads the program's arguments before any window exists and decides whether to run, show help,
 * show the version, or report a mistake worded by cli/Mistakes.h. parseCommandLine walks the
 * arguments once and stops at the first that decides. It skips each -platform or -display together
 * with its value. answerCommandLine turns that outcome into output and an exit status: 2 for a
 * mistake, 0 for help or version, and none when the window is to run.
 */
#include "app/CommandLine.h"

#include "Version.h"
#include "cli/Mistakes.h"

#include <iostream>
#include <vector>

namespace app {

namespace {

bool isQtDisplayOption(const std::string& name) {
    return name == "-platform" || name == "-display";
}

} // namespace

com::Outcome<Request> parseCommandLine(std::span<const std::string> arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h")
            return Request::Help;
        if (argument == "--version")
            return Request::Version;
        if (isQtDisplayOption(argument)) {
            // The increment takes the next argument as the option's value. For {"-platform"}, i
            // becomes 1, which equals the size, so the mistake is "option '-platform' needs a
            // value".
            if (++i == arguments.size()) {
                return com::problem(cli::needsValue(argument));
            }
            continue;
        }
        // The exact matches above failed, so "--help=x" arrives here; cutting at '=' names
        // "--help" in the mistake.
        if (argument.rfind("--help=", 0) == 0 || argument.rfind("--version=", 0) == 0) {
            return com::problem(cli::takesNoValue(argument.substr(0, argument.find('='))));
        }
        // Any other argument ends the walk. A leading '-' makes it an unknown option; an empty
        // argument or any other word is unexpected.
        return com::problem(!argument.empty() && argument[0] == '-'
                                ? cli::unknownOption(argument)
                                : cli::unexpectedArgument(argument));
    }
    return Request::Run;
}

std::string usage() {
    return "Usage: vord [OPTION]...\n"
           "Service tool for the analog I/O module: connect over Modbus RTU or TCP, read and\n"
           "write its configuration, read its twelve inputs and set its six outputs.\n"
           "\n"
           "  -h, --help        show this text and exit\n"
           "      --version     show the version and exit\n"
           "  -platform NAME    Qt platform plugin to use (xcb, wayland, offscreen)\n"
           "  -display NAME     X display to open\n"
           "\n"
           "The connection text and the module's address are typed into the window; the\n"
           "default connection text serialPort:COM3/38400/8/2 reaches the simulator started\n"
           "with 'vord-module-sim --alias COM3'. See vord(1) and vord-module-sim(1).\n";
}

std::string versionText() {
    return "vord " + std::string(kVordVersion) + "\n";
}

std::optional<int> answerCommandLine(int argc, char** argv) {
    // argv[0] is the program's own name and is left out.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto request = parseCommandLine(arguments);
    if (!request) {
        std::cerr << cli::mistakeText("vord", request.problem());
        return 2;
    }
    switch (*request) {
    case Request::Help:
        std::cout << usage();
        return 0;
    case Request::Version:
        std::cout << versionText();
        return 0;
    case Request::Run:
        break;
    }
    // Request::Run is the one case that reaches here, so the caller goes on to start the window.
    return std::nullopt;
}

} // namespace app
