#pragma once
// The real simulator as a child process for one test or benchmark: started with a pipe on its
// standard output, waited for until it says "ready", and always stopped and reaped. With it
// come what its users reach it with: a private directory and the outside client.

#include "ChildProcess.h"
#include "ModbusClient.h"
#include "TempDir.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

class SimulatorProcess {
public:
    // `environment` as environmentWith takes it.
    explicit SimulatorProcess(const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment = {});
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return child_->pid(); }
    // What it printed after "NAME: " before "ready", empty when it did not.
    std::string announced(const std::string& name) const;
    std::string pty() const { return announced("pty"); }
    // Every line it printed before "ready" (or before it ended).
    const std::vector<std::string>& startLines() const { return startLines_; }
    int tcpPort() const;
    int rtuTcpPort() const; // --rtu-tcp's, -1 without it
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout);
    // Its output from here to its end, counted and not kept (see Child::countOutputLines).
    long countLines() { return child_->countOutputLines(); }

    // Sends `signal` and reaps; the wait status, or -1 when it had to be killed.
    int stop(int signal);
    std::string errors() const; // its standard error so far

    // Stops it with `signal` and reads its report on the way out (the shared line's options): the
    // bytes each talker wrote, by its name ("endpoint 0", "modules", "poller"); -1 under
    // "status" when it did not end cleanly; with a foreign master, its summary under "poller
    // requests", "poller answers", "poller no answers" and "poller exceptions".
    std::map<std::string, long> stopAndCountWrites(int signal);

    // All of its report on the way out: what stopAndCountWrites gives; what each unit played,
    // by unit id ("requests", "answers", "exceptions", each fault kind that struck by its name,
    // "zero bytes", "gateway exceptions", "gateway drops"; two modules at one address summed);
    // and with --echo each endpoint's echoes ("endpoint 0 echoes", "endpoint 0 damaged echoes").
    struct ExitReport {
        std::map<std::string, long> writes;
        std::map<int, std::map<std::string, long>> units;
        std::map<std::string, long> echoes;
        // A unit's count, 0 when it was not reported.
        long unit(int id, const std::string& name) const;
    };
    ExitReport stopAndReport(int signal);

private:
    TempDir dir_; // holds its standard error; goes after the process has ended
    std::optional<Child> child_;
    std::vector<std::string> startLines_;
    bool ready_ = false;
};

} // namespace testing_support
