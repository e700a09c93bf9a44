/*
 * Starts programs with posix_spawn and collects their output through close-on-exec pipes.
 * environmentWith and pointersTo build the argv and envp arrays that both runToEnd and Child hand
 * to posix_spawn, and the string vectors must stay alive and unresized until the spawn returns.
 * runToEnd reads standard output and error up to a deadline, then waits, kills if needed and
 * reaps. Child keeps the program running, hands out lines from its output pipe and from a report
 * pipe on descriptor 3 through Lines, and reaps it once in finish.
 */
#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testing_support {

std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
    std::vector<std::string> result;
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool changed = false;
        // A bare NAME has no '=', so nameOf returns the whole string; an inherited entry is
        // dropped when any change names its variable, whether that change sets it or removes it.
        for (const auto& c : changes)
            changed = changed || nameOf(c) == nameOf(text);
        if (!changed)
            result.push_back(text);
    }
    // Only changes containing '=' are appended, after the inherited entries, so a bare NAME only
    // removes.
    for (const auto& c : changes)
        if (c.find('=') != std::string::npos)
            result.push_back(c);
    return result;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& t : texts)
        result.push_back(t.data());
    // The pointers aim into the strings' own buffers; the trailing nullptr ends the array as
    // execve requires.
    result.push_back(nullptr);
    return result;
}

namespace {

// Reads both pipes until both close or the deadline passes.
void drain(int out, int err, Finished& finished, std::chrono::steady_clock::time_point deadline) {
    // A finished pipe gets fd -1, which poll skips, and `open` counts the pipes not yet at end of
    // file.
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* sinks[2] = {&finished.out, &finished.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A deadline, a poll timeout or a poll error (EINTR included) ends the draining and keeps
        // whatever was read.
        if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0)
            return;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also trigger a read, which returns 0 or fails and so retires
            // that pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

} // namespace

Finished runToEnd(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment, std::chrono::milliseconds timeout) {
    Finished finished;
    int out[2], err[2];
    // On failure a default Finished comes back: exitStatus -1, no output, nothing started.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return finished;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return finished;
    }
    std::vector<std::string> argv = arguments;
    auto envp = environmentWith(environment);
    auto argvPointers = pointersTo(argv);
    auto envPointers = pointersTo(envp);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null and the write ends become descriptors 1 and 2; the O_CLOEXEC
    // originals close at exec.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argvPointers.data(),
                                 envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc == 0) {
        drain(out[0], err[0], finished, std::chrono::steady_clock::now() + timeout);
        // Output still open at the deadline means it hangs: end it rather than wait forever.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        pollfd exited{pidfd, POLLIN, 0};
        if (pidfd < 0 || ::poll(&exited, 1, 1000) <= 0)
            ::kill(pid, SIGKILL);
        if (pidfd >= 0)
            ::close(pidfd);
        int status = 0;
        // exitStatus stays -1 when a signal ended it, and only `signal` is set.
        if (::waitpid(pid, &status, 0) == pid) {
            if (WIFEXITED(status))
                finished.exitStatus = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                finished.signal = WTERMSIG(status);
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    return finished;
}

Child::Child(const Spawn& spawn) {
    std::vector<std::string> argv = spawn.arguments;
    auto envp = environmentWith(spawn.environment);
    auto argvPointers = pointersTo(argv);
    auto envPointers = pointersTo(envp);
    int out[2] = {-1, -1};
    int report[2] = {-1, -1};
    // A failed pipe leaves pid_ at -1, so started() is false; when the report pipe fails, the
    // output pipe made before it is closed.
    if (spawn.readOutput && ::pipe2(out, O_CLOEXEC) != 0)
        return;
    if (spawn.reportChannel && ::pipe2(report, O_CLOEXEC) != 0) {
        if (out[0] >= 0) {
            ::close(out[0]);
            ::close(out[1]);
        }
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (spawn.readOutput)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (spawn.errorsTo.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, spawn.errorsTo.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (spawn.reportChannel)
        posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    // Taken just before the spawn, so it can only precede the program's start.
    startedAt_ = std::chrono::steady_clock::now();
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argvPointers.data(),
                                 envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code rather than setting errno; pid_ -1 makes started() false,
    // while the read ends are still kept.
    if (rc != 0)
        pid_ = -1;
    if (spawn.readOutput) {
        ::close(out[1]);
        out_.fd = out[0];
    }
    if (spawn.reportChannel) {
        ::close(report[1]);
        report_.fd = report[0];
    }
}

Child::~Child() {
    // Does nothing once reaped; otherwise SIGTERM, then SIGKILL after 5 seconds.
    finish(SIGTERM, std::chrono::seconds(5));
    for (const int fd : {out_.fd, report_.fd})
        if (fd >= 0)
            ::close(fd);
}

std::optional<std::string> Child::outputLine(std::chrono::milliseconds timeout) {
    return out_.next(timeout);
}

std::optional<std::string> Child::reportLine(std::chrono::milliseconds timeout) {
    return report_.next(timeout);
}

long Child::countOutputLines() {
    // Lines already buffered by outputLine are counted first; after that, reads block until end of
    // file or an error, and a last line without '\n' is not counted.
    long lines = static_cast<long>(std::count(out_.pending.begin(), out_.pending.end(), '\n'));
    out_.pending.clear();
    char chunk[1 << 16];
    for (ssize_t n; out_.fd >= 0 && (n = ::read(out_.fd, chunk, sizeof chunk)) > 0;)
        lines += std::count(chunk, chunk + n, '\n');
    return lines;
}

std::optional<std::string> Child::Lines::next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A line waiting in `pending` is returned before any read, so several lines from one read
        // come out one per call.
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (fd < 0 || left.count() <= 0)
            return std::nullopt;
        pollfd watched{fd, POLLIN, 0};
        // A poll timeout or error loops back, and the deadline check then ends the wait.
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // End of file or a read error ends the stream; a partial line left in `pending` is never
        // returned.
        if (n <= 0)
            return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

int Child::finish(int signal, std::chrono::milliseconds patience) {
    if (pid_ <= 0 || reaped_)
        return status_;
    if (signal)
        ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // Polled with WNOHANG every millisecond; EINTR retries, and any other waitpid error ends
        // the wait.
        const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            // -1 replaces the real wait status to mark the forced kill.
            status_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Also set after a waitpid error, so later calls and the destructor never signal the pid
    // again.
    reaped_ = true;
    return status_;
}

} // namespace testing_support
