/*
 * Runs the VORD_MODULE_SIM program through Child, its standard output piped and its standard error
 * written to a file in dir_, and parses what it prints. The constructor collects lines until
 * "ready"; announced, tcpPort and rtuTcpPort read from those start lines, while nextLine,
 * countLines and stopAndReport consume the output after them. stop and the destructor both go
 * through Child::finish, which reaps once, so stopping again returns the first status.
 */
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
    // VORD_MODULE_SIM is the program's path, so it becomes argv[0].
    std::vector<std::string> argv{VORD_MODULE_SIM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    child_.emplace(Spawn{argv, environment, true, false, dir_.file("stderr")});
    // Each line gets up to 10 seconds; a silent or ended program leaves ready_ false.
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
    return stopAndReport(signal).writes;
}

long SimulatorProcess::ExitReport::unit(int id, const std::string& name) const {
    const auto counts = units.find(id);
    if (counts == units.end())
        return 0;
    const auto count = counts->second.find(name);
    return count == counts->second.end() ? 0 : count->second;
}

SimulatorProcess::ExitReport SimulatorProcess::stopAndReport(int signal) {
    ExitReport report;
    auto& counts = report.writes;
    const int status = stop(signal);
    // Anything but a normal exit with status 0 is flagged, the -1 of a forced kill included.
    if (!(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0))
        counts["status"] = -1;
    // "endpoint 1 (/dev/pts/7) wrote 8 bytes in 1 writes", "modules wrote 9 bytes in 1 writes"
    const std::regex wrote(R"(^(endpoint \d+|modules|poller)( \(.*\))? wrote (\d+) bytes.*)");
    // "poller: 12 requests, 11 answers, 1 no answer, 0 exceptions"
    const std::regex summary(
        R"(^poller: (\d+) requests?, (\d+) answers?, (\d+) no answers?, (\d+) exceptions?$)");
    // "unit 3: requests 40, answers 33, exceptions 2, zeros 7, zero bytes 7"
    const std::regex unit(R"(^unit (\d+)( #\d+)?: (.*)$)");
    // Splits "requests 40, answers 33" into the items requests 40 and answers 33; `+=` adds up
    // lines that share one id, such as those with a "#n" suffix.
    const std::regex item(R"(([a-z ]+) (\d+)(, |$))");
    // "endpoint 0 echoes: sent 12, damaged 3"
    const std::regex echoes(R"(^(endpoint \d+) echoes: sent (\d+), damaged (\d+)$)");
    // The stopped program's buffered output is read until it ends or no line arrives for 5
    // seconds; lines matching no pattern are skipped.
    while (const auto line = child_->outputLine(std::chrono::seconds(5))) {
        std::smatch match;
        if (std::regex_match(*line, match, wrote)) {
            // The talker's name, such as "endpoint 1", is the key; a later line for the same name
            // replaces its count.
            counts[match[1]] = std::stol(match[3]);
        } else if (std::regex_match(*line, match, summary)) {
            counts["poller requests"] = std::stol(match[1]);
            counts["poller answers"] = std::stol(match[2]);
            counts["poller no answers"] = std::stol(match[3]);
            counts["poller exceptions"] = std::stol(match[4]);
        } else if (std::regex_match(*line, match, unit)) {
            auto& played = report.units[std::stoi(match[1])];
            const std::string items = match[3];
            for (std::sregex_iterator i(items.begin(), items.end(), item), end; i != end; ++i)
                played[(*i)[1]] += std::stol((*i)[2]);
        } else if (std::regex_match(*line, match, echoes)) {
            report.echoes[std::string(match[1]) + " echoes"] = std::stol(match[2]);
            report.echoes[std::string(match[1]) + " damaged echoes"] = std::stol(match[3]);
        }
    }
    return report;
}

std::string SimulatorProcess::errors() const {
    // Reads the whole file again on each call.
    std::ifstream in(dir_.file("stderr"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace testing_support
