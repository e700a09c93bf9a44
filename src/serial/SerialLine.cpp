#include "serial/SerialLine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/serial.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

std::optional<std::string> sessionTerminalProblem(int fd, const std::string& device) {
    // Linux answers tcgetsid only for the caller's own controlling terminal; for anyone else's,
    // the processes that have it as theirs tell (field 7 of /proc/PID/stat).
    if (::tcgetsid(fd) >= 0)
        return device + " is this program's own controlling terminal, not a serial line; "
                        "nothing was sent to it";
    struct stat line {};
    if (::fstat(fd, &line) != 0)
        return std::nullopt;
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return std::nullopt;
    std::optional<std::string> problem;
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
        if (session <= 0 || static_cast<dev_t>(terminal) != line.st_rdev)
            continue;
        problem = device + " is the terminal of a session (process " + entry->d_name + ", " +
                  content.substr(open + 1, close - open - 1) +
                  "), not a serial line; nothing was sent to it and its settings are untouched";
        break;
    }
    ::closedir(processes);
    return problem;
}

SerialLine::~SerialLine() {
    close();
}

std::optional<OpenProblem> SerialLine::open(const std::string& device,
                                            const LineSettings& settings) {
    close();
    const Rate* rate = rateOf(settings.baud);
    if (!rate || settings.dataBits < 5 || settings.dataBits > 8)
        return OpenProblem{0, "cannot set " + std::to_string(settings.baud) + " baud with " +
                                  std::to_string(settings.dataBits) +
                                  " data bits: " + std::strerror(EINVAL)};
    // O_NONBLOCK also keeps the open from waiting for a carrier the line may never see.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return OpenProblem{errno, std::strerror(errno)};
    // Settings go to a serial line only, checked on this descriptor: the path may lead to
    // another device by now.
    std::optional<std::string> refused;
    if (!::isatty(fd))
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

    // Raw: every flag starts cleared, so nothing of an earlier user's settings (echo, line
    // editing, translated line ends, flow control by XON/XOFF or CTS) touches a frame's bytes.
    termios line{};
    constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    line.c_cflag = CREAD | CLOCAL | kSizes[settings.dataBits - 5] |
                   (settings.stopBits == 2 ? CSTOPB : 0) |
                   (settings.parity == 'N'   ? 0
                    : settings.parity == 'O' ? PARENB | PARODD
                                             : PARENB);
    // A byte with a parity error reads as 0, which the frame's checksum then fails.
    line.c_iflag = settings.parity == 'N' ? 0 : INPCK;
    if (::cfsetispeed(&line, rate->speed) != 0 || ::cfsetospeed(&line, rate->speed) != 0 ||
        ::tcsetattr(fd_, TCSANOW, &line) != 0)
        return fail("cannot set " + std::to_string(settings.baud) +
                    " baud: " + std::strerror(errno));
    // tcsetattr succeeds when any one setting took; the rate must be the one asked for.
    termios set{};
    if (::tcgetattr(fd_, &set) != 0 || ::cfgetospeed(&set) != rate->speed)
        return fail("the line does not take " + std::to_string(settings.baud) + " baud");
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
    // The next user of the port finds it as this one did.
    ::tcsetattr(fd_, TCSANOW, &found_);
    ::close(fd_);
    fd_ = -1;
}

} // namespace serial
