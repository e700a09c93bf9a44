/*
 * Runs child processes for the benchmarks. Process forks and execs a program with a merged
 * environment and optional pipes for standard output and descriptor 3, and reads whole lines from
 * either with a deadline. It always reaps the child, sending SIGTERM and then SIGKILL from its
 * destructor if the child is still running. Simulator builds on Process, reading its output until
 * the "ready" line and keeping the pty and tcp values announced before it. TempDir makes a private
 * directory under the system temp path and removes it with what it holds.
 */
#include "Process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The process's own environment, which mergedEnvironment copies for the child.
extern char** environ;

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps each entry of the bench's environment whose name no change names, then appends every
// change. For example, PATH=/bin and DISPLAY=:0 with the change DISPLAY=:5 give PATH=/bin and
// DISPLAY=:5. An entry without '=' counts as all name, and repeated changes are all appended.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> merged;
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry; ++entry) {
        const std::string existing(*entry);
        bool replaced = false;
        for (const std::string& change : changes)
            replaced = replaced || nameOf(change) == nameOf(existing);
        if (!replaced)
            merged.push_back(existing);
    }
    merged.insert(merged.end(), changes.begin(), changes.end());
    return merged;
}

// The pointers point into `strings`, so those strings must outlive the result and must not be
// resized. The trailing null ends the list as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

// Every allocation happens before fork, so the child only duplicates descriptors and execs.
Process::Process(const Spawn& spawn) {
    std::vector<std::string> arguments = spawn.arguments;
    std::vector<std::string> environment = mergedEnvironment(spawn.environment);
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    int outPipe[2] = {-1, -1};
    int reportPipe[2] = {-1, -1};
    // On a failed pipe the constructor returns with pid_ still -1, so started() is false and
    // finish returns at once.
    if (spawn.readOutput && ::pipe2(outPipe, O_CLOEXEC) != 0)
        return;
    if (spawn.reportChannel && ::pipe2(reportPipe, O_CLOEXEC) != 0)
        return;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Taken before fork, so the time from start to anything the child reports includes fork and
    // exec.
    startedAt_ = Clock::now();
    pid_ = ::fork();
    // The pipes are close-on-exec, but dup2's copies are not. Only descriptors 0 to 2, and 3 when
    // asked for, survive into the program.
    if (pid_ == 0) {
        // Only async-signal-safe calls from here: the bench may have threads.
        ::dup2(null, 0);
        ::dup2(spawn.readOutput ? outPipe[1] : null, 1);
        ::dup2(null, 2);
        if (spawn.reportChannel)
            ::dup2(reportPipe[1], 3);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(null);
    // The parent closes its write end, so a read returns end of file once the child and its
    // descendants have closed theirs.
    if (spawn.readOutput) {
        ::close(outPipe[1]);
        out_ = outPipe[0];
    }
    if (spawn.reportChannel) {
        ::close(reportPipe[1]);
        report_ = reportPipe[0];
    }
}

// With a 5 s patience the child gets SIGTERM and then, if it is still running, SIGKILL. A child
// already reaped is left alone.
Process::~Process() {
    finish(SIGTERM, std::chrono::seconds(5));
    if (out_ >= 0)
        ::close(out_);
    if (report_ >= 0)
        ::close(report_);
}

std::optional<std::string> Process::outputLine(std::chrono::milliseconds timeout) {
    return lineFrom(out_, pendingOut_, timeout);
}

std::optional<std::string> Process::reportLine(std::chrono::milliseconds timeout) {
    return lineFrom(report_, pendingReport_, timeout);
}

// Returns a line already buffered before it looks at the descriptor or the deadline. A missing
// descriptor, a timeout, end of file or a read error gives nothing, and bytes after the last
// newline stay in `pending`.
std::optional<std::string> Process::lineFrom(int fd, std::string& pending,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (fd < 0 || left.count() <= 0)
            return std::nullopt;
        pollfd watched{fd, POLLIN, 0};
        // A timeout or an interrupted poll only loops back. The next pass recomputes the time left
        // and gives up once the deadline has passed.
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// Returns the raw wait status, 0 for a clean exit, or -1 when there is no child or it had to be
// killed. Later calls return the same value without waiting again.
int Process::finish(int signal, std::chrono::milliseconds patience) {
    if (pid_ <= 0 || reaped_)
        return status_;
    if (signal)
        ::kill(pid_, signal);
    const auto deadline = Clock::now() + patience;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        // Any waitpid error other than EINTR also ends the wait, and the child then counts as
        // reaped.
        if (done == pid_ || (done < 0 && errno != EINTR))
            break;
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            // Overwrites the killed child's real status, so callers see every forced end as -1.
            status_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reaped_ = true;
    return status_;
}

// The program path goes first in the argument list, and output is read because the announcements
// arrive on standard output.
Simulator::Simulator(const std::string& program, std::vector<std::string> options)
    : process_([&] {
          options.insert(options.begin(), program);
          return Spawn{options, {}, true, false};
      }()) {
    // Each line may take up to 10 s. The loop ends at "ready", at end of file, or after a silent
    // 10 s, and ready_ stays false in the last two cases.
    while (const auto line = process_.outputLine(std::chrono::seconds(10))) {
        if (*line == "ready") {
            ready_ = true;
            break;
        }
        if (line->rfind("pty: ", 0) == 0)
            announced_.pty = line->substr(5);
        // The port is read after the last ':' in the line, so both "tcp: 1502" and a line with a
        // host before the port give 1502.
        if (line->rfind("tcp: ", 0) == 0)
            announced_.tcpPort = std::atoi(line->c_str() + line->rfind(':') + 1);
    }
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vord-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place. If it fails, path_ stays empty and the destructor
    // removes nothing.
    if (::mkdtemp(pattern.data()))
        path_ = pattern;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

} // namespace bench
