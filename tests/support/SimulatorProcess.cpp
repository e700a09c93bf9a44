/*
 * Runs the simulator binary as a child of one test, with standard output on a pipe and standard
 * error in a file of a private temporary directory, and keeps the lines printed before "ready" so
 * announced and tcpPort can read "NAME: value" entries from them. The destructor stops and reaps
 * the child. RawLink is a raw TCP or serial byte link that records when each byte arrived, while
 * connectTcp and connectRtu hand out libmodbus clients that close and free themselves.
 */
#include "SimulatorProcess.h"

#include "ChildProcess.h"

#include "modbus/Frame.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used only when set and non-empty; mkdtemp replaces the six X's inside the buffer
    // itself, which is why the writable pattern.data() is passed.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vord-sim-test-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

SimulatorProcess::SimulatorProcess(const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment) {
    int pipe[2];
    // On failure the object keeps pid_ and out_ at -1, so ready() is false, nextLine answers
    // nothing and stop does nothing.
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return;
    out_ = pipe[0];
    errorsPath_ = dir_.file("stderr");
    // If this file cannot be opened, no redirection is added and the child writes to the test's
    // own standard error.
    const int errors = ::open(errorsPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);

    std::vector<std::string> argv{VORD_MODULE_SIM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto envp = environmentWith(environment);
    auto argvPointers = pointersTo(argv);
    auto envPointers = pointersTo(envp);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    if (errors >= 0)
        posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argvPointers.data(),
                                 envPointers.data());
    // The parent must drop its write end of the pipe, or the pipe would never report end of file
    // and nextLine would wait out its full timeout after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (errors >= 0)
        ::close(errors);
    if (rc != 0) {
        pid_ = -1;
        return;
    }
    // Each line gets its own five-second wait; the loop ends on "ready", which is not kept, on end
    // of output, or on five seconds of silence, leaving ready_ false.
    while (const auto line = nextLine(std::chrono::seconds(5))) {
        if (*line == "ready") {
            ready_ = true;
            break;
        }
        startLines_.push_back(*line);
    }
}

SimulatorProcess::~SimulatorProcess() {
    stop(SIGTERM);
    if (out_ >= 0)
        ::close(out_);
}

std::string SimulatorProcess::announced(const std::string& name) const {
    const std::string prefix = name + ": ";
    for (const auto& line : startLines_)
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return {};
}

int SimulatorProcess::tcpPort() const {
    const std::string where = announced("tcp");
    // The last colon separates the port, so that example yields 5020; with no colon, including
    // when nothing was announced, the answer is -1.
    const auto colon = where.rfind(':');
    return colon == std::string::npos ? -1 : std::atoi(where.c_str() + colon + 1);
}

std::optional<std::string> SimulatorProcess::nextLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // pending_ holds what was read past the last returned line, so several lines arriving in
        // one read come back one per call, without their newline.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (out_ < 0 || left.count() <= 0)
            return std::nullopt;
        pollfd watched{out_, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        // End of file or a read error ends the stream; a last line with no newline stays in
        // pending_ and is never returned.
        if (n <= 0)
            return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

int SimulatorProcess::stop(int signal) {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, signal);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    // Polls without blocking every 2 ms for up to three seconds; EINTR is retried, and any other
    // waitpid error counts as the child being gone and gives -1.
    while (Clock::now() < deadline) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            pid_ = -1;
            return done > 0 ? status : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

std::string SimulatorProcess::errors() const {
    std::ifstream in(errorsPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void ModbusFree::operator()(modbus_t* context) const {
    modbus_close(context);
    modbus_free(context);
}

namespace {

Modbus connected(modbus_t* context, int unit) {
    // Ownership is taken at once so every failure path frees the context, and a null context from
    // modbus_new_* yields null; the unit and a one-second response timeout are set before
    // connecting.
    Modbus client(context);
    if (!client || modbus_set_slave(client.get(), unit) != 0 ||
        modbus_set_response_timeout(client.get(), 1, 0) != 0 || modbus_connect(client.get()) != 0)
        return nullptr;
    return client;
}

} // namespace

RawLink RawLink::tcp(int port) {
    // SOCK_CLOEXEC keeps the socket from being inherited by a simulator spawned later.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return RawLink(-1);
    }
    return RawLink(fd);
}

RawLink RawLink::rtu(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (fd < 0 || ::tcgetattr(fd, &settings) != 0) {
        if (fd >= 0)
            ::close(fd);
        return RawLink(-1);
    }
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B38400);
    // cfmakeraw above has set 8 data bits without parity; CSTOPB adds the second stop bit for 8N2,
    // matching connectRtu, and the flush after tcsetattr drops anything left over.
    settings.c_cflag |= CSTOPB;
    ::tcsetattr(fd, TCSANOW, &settings);
    ::tcflush(fd, TCIOFLUSH);
    return RawLink(fd);
}

RawLink::~RawLink() {
    if (fd_ >= 0)
        ::close(fd_);
}

RawLink::RawLink(RawLink&& other) noexcept : fd_(other.fd_), closed_(other.closed_) {
    other.fd_ = -1;
}

bool RawLink::send(const std::vector<std::uint8_t>& bytes) {
    if (fd_ < 0)
        return false;
    // A socket the other side has closed must fail the call, not end the test with SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // On a serial device send fails with ENOTSOCK, so the bytes go through write instead; a short
    // write counts as failure.
    if (n < 0 && errno == ENOTSOCK)
        n = ::write(fd_, bytes.data(), bytes.size());
    return n == static_cast<ssize_t>(bytes.size());
}

RawLink::Received RawLink::receive(std::size_t count, std::chrono::milliseconds timeout) {
    Received got;
    const auto deadline = Clock::now() + timeout;
    while (got.bytes.size() < count && fd_ >= 0 && !closed_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            continue;
        std::uint8_t buffer[512];
        // No more than is still wanted gets read, so bytes meant for a later receive call stay
        // queued.
        const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.bytes.size()));
        if (n <= 0) {
            // End of file, or any error other than EAGAIN, marks the link closed and ends the
            // loop.
            closed_ = n == 0 || errno != EAGAIN;
            continue;
        }
        const auto now = Clock::now();
        got.bytes.insert(got.bytes.end(), buffer, buffer + n);
        // Every byte of one read gets the same time, taken after the read returns, so times
        // matches bytes index for index.
        got.times.insert(got.times.end(), static_cast<std::size_t>(n), now);
    }
    return got;
}

std::vector<std::uint8_t> rtuFrame(int unit, const std::vector<std::uint8_t>& pdu) {
    return modbus::frameAdu(modbus::Framing::Rtu, unit, pdu);
}

std::vector<std::uint8_t> tcpFrame(int id, int unit, const std::vector<std::uint8_t>& pdu) {
    return modbus::frameAdu(modbus::Framing::Tcp, unit, pdu, static_cast<std::uint16_t>(id));
}

Modbus connectTcp(int port, int unit) {
    return connected(modbus_new_tcp("127.0.0.1", port), unit);
}

Modbus connectRtu(const std::string& device, int unit) {
    return connected(modbus_new_rtu(device.c_str(), 38400, 'N', 8, 2), unit);
}

} // namespace testing_support
