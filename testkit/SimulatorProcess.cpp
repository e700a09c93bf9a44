#include "SimulatorProcess.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>

namespace testing_support {

SimulatorProcess::SimulatorProcess(const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment) {
    std::vector<std::string> argv{VORD_MODULE_SIM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    child_.emplace(Spawn{argv, environment, true, false, dir_.file("stderr")});
    while (const auto line = child_->outputLine(std::chrono::seconds(10))) {
        if (*line == "ready") {
            ready_ = true;
            break;
        }
        startLines_.push_back(*line);
    }
}

SimulatorProcess::~SimulatorProcess() {
    stop(SIGTERM);
}

std::string SimulatorProcess::announced(const std::string& name) const {
    const std::string prefix = name + ": ";
    for (const auto& line : startLines_)
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return {};
}

namespace {

int portOf(const std::string& where) {
    const auto colon = where.rfind(':');
    return colon == std::string::npos ? -1 : std::atoi(where.c_str() + colon + 1);
}

} // namespace

int SimulatorProcess::tcpPort() const {
    return portOf(announced("tcp"));
}

int SimulatorProcess::rtuTcpPort() const {
    return portOf(announced("rtutcp"));
}

std::optional<std::string> SimulatorProcess::nextLine(std::chrono::milliseconds timeout) {
    return child_->outputLine(timeout);
}

int SimulatorProcess::stop(int signal) {
    return child_->finish(signal, std::chrono::seconds(3));
}

std::map<std::string, long> SimulatorProcess::stopAndCountWrites(int signal) {
    std::map<std::string, long> counts;
    const int status = stop(signal);
    if (!(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0))
        counts["status"] = -1;
    // "endpoint 1 (/dev/pts/7) wrote 8 bytes in 1 writes", "modules wrote 9 bytes in 1 writes"
    const std::regex report(R"(^(endpoint \d+|modules|poller)( \(.*\))? wrote (\d+) bytes.*)");
    // "poller: 12 requests, 11 answers, 1 no answer, 0 exceptions"
    const std::regex summary(
        R"(^poller: (\d+) requests?, (\d+) answers?, (\d+) no answers?, (\d+) exceptions?$)");
    while (const auto line = child_->outputLine(std::chrono::seconds(5))) {
        std::smatch match;
        if (std::regex_match(*line, match, report)) {
            counts[match[1]] = std::stol(match[3]);
        } else if (std::regex_match(*line, match, summary)) {
            counts["poller requests"] = std::stol(match[1]);
            counts["poller answers"] = std::stol(match[2]);
            counts["poller no answers"] = std::stol(match[3]);
            counts["poller exceptions"] = std::stol(match[4]);
        }
    }
    return counts;
}

std::string SimulatorProcess::errors() const {
    std::ifstream in(dir_.file("stderr"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace testing_support
