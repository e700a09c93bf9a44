#include "vordctl/Program.h"

#include "com/Services.h"
#include "driver/LinkTrace.h"
#include "driver/VexlonDriver.h"
#include "text/FloatingPoint.h"
#include "vordctl/Commands.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>

namespace vordctl {

int run(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
        bool errIsTerminal) {
    std::string problem;
    const auto options = parseOptions(arguments, std::getenv("VORD_CONNECTION"), &problem);
    if (!options) {
        err << "vordctl: " << problem << "\nTry 'vordctl --help'.\n";
        return 2;
    }
    if (options->help) {
        out << (options->command ? commandUsage(*options->command) : usage());
        return 0;
    }
    if (options->version) {
        out << versionText();
        return 0;
    }
    std::ofstream trace;
    if (!options->trace.empty()) {
        trace.open(options->trace, std::ios::app);
        if (!trace) {
            err << "vordctl " << commandName(*options->command) << ": cannot open "
                << options->trace << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        // Line by line, so that what was sent before a hang or a crash is in the file.
        driver::setTraceSink([&trace](std::string_view line) { trace << line << std::endl; });
    }
    text::initFloatingPointEnvironment();
    const bool servicesStarted = SUCCEEDED(CoInitialize(nullptr));
    int status = 0;
    {
        const auto driverComponent = driver::registerVexlonDriver();
        status = runCommand(*options, {out, err, errIsTerminal});
    }
    if (servicesStarted)
        CoUninitialize();
    driver::setTraceSink({});
    return status;
}

} // namespace vordctl
