#include "vordctl/Program.h"

#include "com/Services.h"
#include "driver/VexlonDriver.h"
#include "text/FloatingPoint.h"
#include "vordctl/Commands.h"

#include <cstdlib>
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
    text::initFloatingPointEnvironment();
    const bool servicesStarted = SUCCEEDED(CoInitialize(nullptr));
    int status = 0;
    {
        const auto driverComponent = driver::registerVexlonDriver();
        status = runCommand(*options, {out, err, errIsTerminal});
    }
    if (servicesStarted)
        CoUninitialize();
    return status;
}

} // namespace vordctl
