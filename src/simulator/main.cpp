#include "simulator/FlashFile.h"
#include "simulator/ModuleMemory.h"
#include "simulator/Options.h"
#include "simulator/Server.h"

#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] const auto ignored = ::write(stopPipe[1], &byte, 1);
    errno = saved;
}

bool catchStopSignals() {
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A client that goes away mid-answer must not end the module.
    return ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string problem;
    const auto options = simulator::parseOptions(arguments, &problem);
    if (!options) {
        std::cerr << "vord-module-sim: " << problem << "\nTry 'vord-module-sim --help'.\n";
        return 2;
    }
    if (options->help) {
        std::cout << simulator::usage();
        return 0;
    }

    simulator::ModuleMemory memory(options->live);
    if (!options->flash.empty()) {
        device::ConfigurationImage image{};
        switch (simulator::loadFlash(options->flash, &image, &problem)) {
        case simulator::FlashLoad::Loaded:
            memory.setConfiguration(image);
            break;
        case simulator::FlashLoad::Damaged:
            std::cerr << "vord-module-sim: ignoring the flash file, " << problem << std::endl;
            break;
        case simulator::FlashLoad::Missing:
            break;
        }
    }

    if (!catchStopSignals()) {
        std::cerr << "vord-module-sim: cannot catch the stop signals" << std::endl;
        return 1;
    }
    simulator::Server server(*options, memory, std::cout);
    if (!server.open(&problem) || !server.run(stopPipe[0], &problem)) {
        std::cerr << "vord-module-sim: " << problem << std::endl;
        return 1;
    }
    return 0;
}
