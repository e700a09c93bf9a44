/*
 * Runs the module simulator. It parses the options, checks and loads each module's flash file into
 * its memory, then serves through Server until SIGINT or SIGTERM. The signals reach the poll loop
 * through a self-pipe: the handler writes one byte, and run() waits on the read end. The exit
 * status is 2 for a mistake in the options, 1 for any other failure, and 0 otherwise.
 */
#include "Version.h"
#include "cli/Mistakes.h"
#include "com/Outcome.h"
#include "simulator/FlashFile.h"
#include "simulator/ModuleMemory.h"
#include "simulator/Options.h"
#include "simulator/Server.h"

#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace {

// The signal handler writes to the write end, and Server::run() waits on the read end;
// catchStopSignals() creates both.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] const auto ignored = ::write(stopPipe[1], &byte, 1);
    errno = saved;
}

bool catchStopSignals() {
    // The pipe is non-blocking so the handler never blocks on a full pipe; a byte already waiting
    // is enough to stop the server.
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls that the signal interrupts instead of failing them with
    // EINTR.
    action.sa_flags = SA_RESTART;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A client that goes away mid-answer must not end the module.
    return ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

// Every module's flash file where it can be kept, or the reason.
com::Outcome<void> checkFlash(const simulator::Options& options) {
    if (options.flash.empty())
        return {};
    // The directory is checked only when there is more than one module; each file is then checked
    // in turn, and the first problem found is returned.
    if (options.modules.size() > 1)
        if (auto directory = simulator::checkFlashDirectory(options.flash); !directory)
            return directory;
    for (const auto& module : options.modules)
        if (auto file = simulator::checkFlashFile(simulator::flashFileOf(options, module.address));
            !file)
            return file;
    return {};
}

} // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    // Standard output belongs to the server's writer thread: a message on standard error must
    // not flush it from another.
    std::cerr.tie(nullptr);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto options = simulator::parseOptions(arguments);
    if (!options) {
        std::cerr << cli::mistakeText("vord-module-sim", options.problem());
        return 2;
    }
    if (options->help) {
        std::cout << simulator::usage();
        return 0;
    }
    if (options->version) {
        std::cout << "vord-module-sim " << kVordVersion << "\n";
        return 0;
    }
    if (const auto checked = checkFlash(*options); !checked) {
        std::cerr << "vord-module-sim: " << checked.problem() << std::endl;
        return 1;
    }

    // Server keeps a span over this vector, so the vector must not grow once the server exists.
    std::vector<simulator::Module> modules;
    for (const auto& at : options->modules) {
        simulator::Module& module = modules.emplace_back();
        module.address = at.address;
        module.line = simulator::lineOf(*options, at);
        module.memory = simulator::ModuleMemory(options->live);
        module.memory.setKind(
            static_cast<std::uint8_t>(options->type.value_or(simulator::kModuleType)),
            static_cast<std::uint8_t>(options->revision.value_or(simulator::kModuleRevision)));
        module.flash = simulator::flashFileOf(*options, at.address);
        if (module.flash.empty())
            continue;
        simulator::removeStaleTemporaries(module.flash);
        device::ConfigurationImage image{};
        const auto load = simulator::loadFlash(module.flash, &image);
        switch (load.state) {
        case simulator::FlashLoad::Loaded:
            module.memory.setConfiguration(image);
            break;
        // A damaged file is reported and skipped, leaving the memory as it was constructed; a
        // missing file is passed over silently.
        case simulator::FlashLoad::Damaged:
            std::cerr << "vord-module-sim: ignoring the flash file, " << load.problem << std::endl;
            break;
        case simulator::FlashLoad::Missing:
            break;
        }
    }

    // The signals are caught only after the modules are built; a stop before then ends the process
    // by the default action.
    if (!catchStopSignals()) {
        std::cerr << "vord-module-sim: cannot catch the stop signals" << std::endl;
        return 1;
    }
    simulator::Server server(*options, modules, std::cout);
    auto served = server.open();
    if (served)
        served = server.run(stopPipe[0]);
    if (!served) {
        std::cerr << "vord-module-sim: " << served.problem() << std::endl;
        return 1;
    }
    return 0;
}
