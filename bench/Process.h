#pragma once
// Child processes for the benchmarks: a program started with its own environment, its standard
// output read line by line, an extra descriptor 3 for what a probe reports, always reaped.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

struct Spawn {
    std::vector<std::string> arguments;   // the program first
    std::vector<std::string> environment; // NAME=VALUE, added to or replacing the bench's own
    bool readOutput = false;              // else standard output goes to /dev/null
    bool reportChannel = false;           // descriptor 3, a pipe the bench reads
};

class Process {
public:
    explicit Process(const Spawn& spawn);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    // The moment just before the program was started, on the steady clock.
    std::chrono::steady_clock::time_point startedAt() const { return startedAt_; }

    std::optional<std::string> outputLine(std::chrono::milliseconds timeout);
    std::optional<std::string> reportLine(std::chrono::milliseconds timeout);
    // Waits for its own end (or sends `signal` first when not 0); the wait status.
    int finish(int signal = 0, std::chrono::milliseconds patience = std::chrono::seconds(30));

private:
    std::optional<std::string> lineFrom(int fd, std::string& pending,
                                        std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_ = -1;
    int report_ = -1;
    std::string pendingOut_;
    std::string pendingReport_;
    std::chrono::steady_clock::time_point startedAt_;
    bool reaped_ = false;
    int status_ = -1;
};

// The simulator, started and waited for until it is ready.
class Simulator {
public:
    Simulator(const std::string& program, std::vector<std::string> options);
    bool ready() const { return ready_; }
    std::string pty() const { return announced_.pty; }
    int tcpPort() const { return announced_.tcpPort; }
    Process& process() { return process_; }

private:
    struct Announced {
        std::string pty;
        int tcpPort = -1;
    };
    Process process_;
    Announced announced_;
    bool ready_ = false;
};

// A private directory, removed with what it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace bench
