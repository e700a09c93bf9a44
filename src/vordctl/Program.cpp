#include "vordctl/Program.h"

#include "cli/Mistakes.h"
#include "com/Services.h"
#include "driver/LinkTrace.h"
#include "driver/VexlonDriver.h"
#include "files/Lock.h"
#include "files/OutputFile.h"
#include "text/FloatingPoint.h"
#include "vordctl/Commands.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <unistd.h>

namespace vordctl {

int run(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
        bool errIsTerminal) {
    const auto options =
        parseOptions(arguments, std::getenv("VORD_CONNECTION"), std::getenv("VORD_LISTEN"));
    if (!options) {
        err << cli::mistakeText("vordctl", options.problem());
        return 2;
    }
    if (options->global.help) {
        out << (options->command ? commandUsage(*options->command) : usage());
        return 0;
    }
    if (options->global.version) {
        out << versionText();
        return 0;
    }
    // How a line, a unit or a cabinet this command holds is named to another program.
    if (options->command)
        files::setHolderName("vordctl " + commandName(*options->command));
    int trace = -1;
    if (!options->global.trace.empty()) {
        const auto opened = files::openForAppending(options->global.trace);
        if (!opened) {
            err << "vordctl " << commandName(*options->command) << ": " << opened.problem() << "\n";
            return 1;
        }
        trace = *opened;
        // Line by line, so that what was sent before a hang or a crash is in the file.
        // find sweeps several links at once, each on a thread of its own.
        driver::setTraceSink(
            [trace, &out, lock = std::make_shared<std::mutex>()](std::string_view line) {
                const std::lock_guard held(*lock);
                if (trace == STDOUT_FILENO) {
                    out << line << std::endl;
                    return;
                }
                std::string whole(line);
                whole += '\n';
                [[maybe_unused]] const bool written = files::writeAll(trace, whole);
            });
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
    if (trace >= 0 && trace != STDOUT_FILENO)
        ::close(trace);
    return status;
}

} // namespace vordctl
