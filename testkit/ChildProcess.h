#pragma once
// Child processes for the tests and the benchmarks: a program run to its end with its output
// captured, or one kept running with its output read line by line, always reaped.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct Finished {
    int exitStatus = -1; // -1 when it was killed by a signal or did not end in time
    int signal = 0;      // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// The process's own environment with `changes`: NAME=VALUE adds or replaces, a bare NAME
// removes.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes);

// What execve takes: pointers into `texts`, then a null; valid while `texts` is.
std::vector<char*> pointersTo(std::vector<std::string>& texts);

// `arguments[0]` is the program's path. `environment` as environmentWith takes it. Standard
// input is /dev/null.
Finished runToEnd(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct Spawn {
    std::vector<std::string> arguments;   // the program first
    std::vector<std::string> environment; // as environmentWith takes it
    bool readOutput = false;              // else standard output goes to /dev/null
    bool reportChannel = false;           // descriptor 3, a pipe for what a probe reports
    std::string errorsTo;                 // a file for standard error, else /dev/null
};

// A program kept running; standard input is /dev/null. Ended with SIGTERM, and SIGKILL if it
// takes longer than a few seconds, when it goes out of scope.
class Child {
public:
    explicit Child(const Spawn& spawn);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return reaped_ ? -1 : pid_; }
    // The moment just before the program was started, on the steady clock.
    std::chrono::steady_clock::time_point startedAt() const { return startedAt_; }

    // The next whole line, nothing at the end of the stream or when `timeout` passes first.
    std::optional<std::string> outputLine(std::chrono::milliseconds timeout);
    std::optional<std::string> reportLine(std::chrono::milliseconds timeout);
    // Reads the output to its end, keeping nothing: the number of lines, as a reader that
    // keeps up with the program takes it.
    long countOutputLines();
    // Sends `signal` (none for 0), waits up to `patience` for the end, else kills it; the wait
    // status, or -1 when it had to be killed.
    int finish(int signal = 0, std::chrono::milliseconds patience = std::chrono::seconds(30));

private:
    struct Lines {
        int fd = -1;
        std::string pending;
        std::optional<std::string> next(std::chrono::milliseconds timeout);
    };

    pid_t pid_ = -1;
    Lines out_;
    Lines report_;
    std::chrono::steady_clock::time_point startedAt_;
    bool reaped_ = false;
    int status_ = -1;
};

} // namespace testing_support
