#include "serial/SerialLine.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/serial.h>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace serial {

namespace {

struct Rate {
    int baud;
    speed_t speed;
};

// 134 is the line's 134.5.
constexpr Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

const Rate* rateOf(int baud) {
    const auto* found = std::find_if(std::begin(kRates), std::end(kRates),
                                     [baud](const Rate& r) { return r.baud == baud; });
    return found == std::end(kRates) ? nullptr : found;
}

constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};

int dataBitsOf(tcflag_t cflag) {
    const auto* found = std::find(std::begin(kSizes), std::end(kSizes), cflag & CSIZE);
    return 5 + static_cast<int>(found - std::begin(kSizes));
}

std::string parityText(char parity) {
    return parity == 'N' ? "no parity" : parity == 'O' ? "odd parity" : "even parity";
}

std::string stopBitsText(int stopBits) {
    return stopBits == 2 ? "2 stop bits" : "1 stop bit";
}

// What no serial line can be set to, named before the device is touched.
std::optional<std::string> unfitSetting(const LineSettings& settings) {
    if (!rateOf(settings.baud))
        return "cannot set " + std::to_string(settings.baud) + " baud: a serial line here takes " +
               baudRatesText();
    if (settings.dataBits < 5 || settings.dataBits > 8)
        return "cannot set " + std::to_string(settings.dataBits) +
               " data bits: a serial line takes 5 to 8";
    if (settings.stopBits != 1 && settings.stopBits != 2)
        return "cannot set " + std::to_string(settings.stopBits) +
               " stop bits: a serial line takes 1 or 2";
    if (settings.parity != 'N' && settings.parity != 'E' && settings.parity != 'O')
        return std::string("cannot set the parity '") + settings.parity +
               "': a serial line takes N, E or O";
    return std::nullopt;
}

// Raw: every flag starts cleared, so nothing of an earlier user's settings (echo, line editing,
// translated line ends, flow control by XON/XOFF or CTS) touches a frame's bytes.
termios rawLine(const LineSettings& settings) {
    termios line{};
    line.c_cflag = CREAD | CLOCAL | kSizes[settings.dataBits - 5] |
                   (settings.stopBits == 2 ? CSTOPB : 0) |
                   (settings.parity == 'N'   ? 0
                    : settings.parity == 'O' ? PARENB | PARODD
                                             : PARENB);
    // A byte with a parity error reads as 0, which the frame's checksum then fails.
    line.c_iflag = settings.parity == 'N' ? 0 : INPCK;
    const speed_t speed = rateOf(settings.baud)->speed;
    ::cfsetispeed(&line, speed);
    ::cfsetospeed(&line, speed);
    return line;
}

// UNIX 98 pseudo-terminal slaves have the majors 136 to 143.
bool isPseudoTerminal(dev_t device) {
    return major(device) >= 136 && major(device) <= 143;
}

} // namespace

bool lineTakesBaud(int baud) {
    return rateOf(baud) != nullptr;
}

int baudOfSpeed(speed_t speed) {
    const auto* found = std::find_if(std::begin(kRates), std::end(kRates),
                                     [speed](const Rate& r) { return r.speed == speed; });
    return found == std::end(kRates) ? 0 : found->baud;
}

std::string baudRatesText() {
    std::string text;
    for (const Rate& rate : kRates)
        text += (text.empty() ? "" : ", ") + std::to_string(rate.baud);
    return text;
}

namespace {

// The process of some session that has the terminal `line` as its controlling terminal, as
// "1234, bash", from field 7 of every /proc/PID/stat: for naming one once a line is refused.
std::optional<std::string> sessionProcessOf(dev_t line) {
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return std::nullopt;
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(processes)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string content;
        if (!std::getline(stat, content))
            continue;
        const auto open = content.find('(');
        const auto close = content.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream fields(content.substr(close + 1));
        std::string state;
        long long parent = 0, group = 0, session = 0, terminal = 0;
        if (!(fields >> state >> parent >> group >> session >> terminal))
            continue;
        if (session <= 0 || static_cast<dev_t>(terminal) != line)
            continue;
        found = std::string(entry->d_name) + ", " + content.substr(open + 1, close - open - 1);
        break;
    }
    ::closedir(processes);
    return found;
}

// The child of hasSession: raw system calls only, since it shares its parent's memory and its
// thread's state, on a stack of its own. Ends 0 when it could take the terminal as its
// controlling terminal, 1 when a session has it, 2 when it could not ask.
// Every signal stays blocked in it, as its parent blocked them: a handler of the parent's would
// run on the wrong stack, and giving the terminal up sends a hang-up to the terminal's process
// group, which is the child's.
__attribute__((no_sanitize("address", "undefined"))) int askForTheTerminal(void* fd) {
    if (::syscall(SYS_setsid) < 0)
        ::syscall(SYS_exit, 2);
    if (::syscall(SYS_ioctl, *static_cast<int*>(fd), TIOCSCTTY, 0) != 0)
        ::syscall(SYS_exit, errno == EPERM ? 1 : 2);
    ::syscall(SYS_ioctl, *static_cast<int*>(fd), TIOCNOTTY, 0);
    ::syscall(SYS_exit, 0);
    return 0;
}

// Whether the terminal open on `fd` is some session's controlling terminal, asked of the kernel
// itself: a process in a session of its own may take a terminal as its controlling terminal
// only when no session has it. One that may gives it up again at once, before it ends, so that
// no hang-up reaches the line. It shares the descriptors rather than copying them, so that it
// holds no other thread's lock for its moment. The cost is one short-lived child that shares this process's
// memory (nothing copied), not a look at every process there is. Nothing when the question
// could not be asked.
std::optional<bool> hasSession(int fd) {
    alignas(16) char stack[16384];
    int line = fd;
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    // This thread waits here until the child has ended.
    const pid_t child =
        ::clone(askForTheTerminal, stack + sizeof stack,
                CLONE_VM | CLONE_FILES | CLONE_VFORK | SIGCHLD, &line);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (child < 0)
        return std::nullopt;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return std::nullopt;
    return WEXITSTATUS(status) == 1;
}

} // namespace

std::optional<std::string> sessionTerminalProblem(int fd, const std::string& device) {
    // Linux answers tcgetsid only for the caller's own controlling terminal.
    if (::tcgetsid(fd) >= 0)
        return device + " is this program's own controlling terminal, not a serial line; "
                        "nothing was sent to it";
    struct stat line {};
    if (::fstat(fd, &line) != 0)
        return std::nullopt;
    const auto taken = hasSession(fd);
    // The look at every process is the way left when the kernel could not be asked.
    const auto process = taken.value_or(true) ? sessionProcessOf(line.st_rdev) : std::nullopt;
    if (!process && !taken.value_or(false))
        return std::nullopt;
    return device + " is the terminal of a session" +
           (process ? " (process " + *process + ")" : std::string()) +
           ", not a serial line; nothing was sent to it and its settings are untouched";
}

std::optional<std::string> settingNotHeld(const LineSettings& asked, const termios& set,
                                          bool pseudoTerminal) {
    const Rate* rate = rateOf(asked.baud);
    if (!rate || ::cfgetospeed(&set) != rate->speed)
        return "the line does not take " + std::to_string(asked.baud) + " baud";
    const int dataBits = dataBitsOf(set.c_cflag);
    if (!pseudoTerminal && dataBits != asked.dataBits)
        return "the line does not take " + std::to_string(asked.dataBits) +
               " data bits; it reads back " + std::to_string(dataBits);
    const char parity = !(set.c_cflag & PARENB) && !pseudoTerminal ? 'N'
                        : set.c_cflag & PARODD                     ? 'O'
                                                                   : 'E';
    const bool checked = (set.c_iflag & INPCK) != 0;
    if ((asked.parity != 'N' && (parity != asked.parity || !checked)) ||
        (asked.parity == 'N' && !pseudoTerminal && parity != 'N'))
        return "the line does not take " + parityText(asked.parity) + "; it reads back " +
               parityText(parity) + (parity != 'N' && !checked ? " unchecked on input" : "");
    const int stopBits = set.c_cflag & CSTOPB ? 2 : 1;
    if (stopBits != asked.stopBits)
        return "the line does not take " + stopBitsText(asked.stopBits) + "; it reads back " +
               stopBitsText(stopBits);
    return std::nullopt;
}

SerialLine::~SerialLine() {
    close();
}

std::optional<OpenProblem> SerialLine::open(const std::string& device,
                                            const LineSettings& settings) {
    auto problem = openAs(device, settings, O_RDWR);
    listening_ = false;
    return problem;
}

std::optional<OpenProblem> SerialLine::openToListen(const std::string& device,
                                                    const LineSettings& settings) {
    LineSettings asked = settings;
    asked.rts = RtsControl::None; // the transceiver's direction is the line's master's to set
    auto problem = openAs(device, asked, O_RDONLY);
    listening_ = !problem;
    return problem;
}

std::optional<OpenProblem> SerialLine::openAs(const std::string& device,
                                              const LineSettings& settings, int access) {
    close();
    if (auto unfit = unfitSetting(settings))
        return OpenProblem{0, *unfit};
    // O_NONBLOCK also keeps the open from waiting for a carrier the line may never see.
    const int fd = ::open(device.c_str(), access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return OpenProblem{errno, std::strerror(errno)};
    // Settings go to a serial line only, checked on this descriptor: the path may lead to
    // another device by now.
    std::optional<std::string> refused;
    struct stat status {};
    if (!::isatty(fd) || ::fstat(fd, &status) != 0)
        refused = "it is not a terminal";
    else
        refused = sessionTerminalProblem(fd, device);
    if (!refused && ::tcgetattr(fd, &found_) != 0)
        refused = std::string("cannot read its settings: ") + std::strerror(errno);
    if (refused) {
        ::close(fd);
        return OpenProblem{0, *refused};
    }
    fd_ = fd; // from here on, closing puts back what was found
    auto fail = [this](std::string reason) {
        close();
        return OpenProblem{0, std::move(reason)};
    };

    // The call's own answer is not the line's state: the C library fails it when none of the
    // changes asked for took, which is what a pseudo-terminal says when an earlier program left
    // it holding all it keeps of these settings (its parity bit it never keeps); and a driver
    // may take the call while dropping a setting it cannot make. What the line reads back
    // decides, setting by setting.
    const termios line = rawLine(settings);
    const int setError = ::tcsetattr(fd_, TCSANOW, &line) == 0 ? 0 : errno;
    termios set{};
    if (::tcgetattr(fd_, &set) != 0)
        return fail(std::string("cannot read back its settings: ") + std::strerror(errno));
    if (auto missing = settingNotHeld(settings, set, isPseudoTerminal(status.st_rdev)))
        return fail(*missing + (setError ? std::string(" (") + std::strerror(setError) + ")" : ""));
    // What came before the line was ours answers no request of ours (a killed program's late
    // answer waits in a pseudo-terminal's buffer for whoever opens it next): dropped here, it
    // costs the first exchange no wait for the line to settle.
    ::tcflush(fd_, TCIFLUSH);
    if (settings.rts == RtsControl::None)
        return std::nullopt;
    // The line driver switches RTS itself, at the end of the last stop bit, which no program
    // can time from outside.
    serial_rs485 rs485{};
    rs485.flags = SER_RS485_ENABLED |
                  (settings.rts == RtsControl::HighWhileSending ? SER_RS485_RTS_ON_SEND
                                                                : SER_RS485_RTS_AFTER_SEND);
    if (::ioctl(fd_, TIOCSRS485, &rs485) != 0)
        return fail(std::string("its driver cannot switch RTS for RS-485 (") +
                    std::strerror(errno) +
                    "); an adapter that switches the direction by itself needs no rts field");
    return std::nullopt;
}

void SerialLine::close() {
    if (fd_ < 0)
        return;
    // The next user of the port finds it as this one did; but a line listened to must not be
    // left echoing what it hears back onto the bus, nor find it so the next time it is opened.
    termios back = found_;
    if (listening_)
        back.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
    ::tcsetattr(fd_, TCSANOW, &back);
    ::close(fd_);
    fd_ = -1;
}

} // namespace serial
