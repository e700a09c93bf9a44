/*
 * Creates a raw pseudo-terminal pair, keeps both ends open, and reads back the line settings a
 * client has applied to the slave side. open() builds and configures a complete new pair before it
 * closes the descriptors it held, so a failure leaves the previous terminal in place. publish()
 * points an alias at the current path, and the destructor withdraws that alias before closing both
 * ends. kept() turns the slave's termios flags into speed, stop bits and parity, and
 * characterTime() derives one character's duration from them.
 */
#include "simulator/PseudoTerminal.h"

#include "serial/PortAliases.h"
#include "serial/SerialLine.h"
#include "simulator/SystemError.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace simulator {

PseudoTerminal::~PseudoTerminal() {
    if (!aliasPath_.empty())
        serial::withdrawPortAlias(aliasPath_, path_);
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
}

com::Outcome<void> PseudoTerminal::open() {
    // O_NOCTTY keeps the terminal from becoming the process's controlling terminal, and O_CLOEXEC
    // keeps it out of child processes.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char path[128];
    // ptsname_r writes the slave's path into `path`; if any step fails, a master that was created
    // is closed, and the held terminal is untouched.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, path, sizeof path) != 0) {
        auto refused = com::problem(failed("cannot create a pseudo-terminal"));
        if (master >= 0)
            ::close(master);
        return refused;
    }
    const int slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    const bool read = slave >= 0 && ::tcgetattr(slave, &settings) == 0;
    // Raw, or the line discipline would echo requests back and mangle binary frames.
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B38400);
    // cfmakeraw left 8 data bits and no parity, so setting CSTOPB makes the default 8N2.
    settings.c_cflag |= CSTOPB;
    // Even when tcgetattr failed, the zeroed settings were still made raw, but `read` keeps them
    // from being applied.
    if (!read || ::tcsetattr(slave, TCSANOW, &settings) != 0) {
        auto refused = com::problem(failed(path));
        ::close(master);
        if (slave >= 0)
            ::close(slave);
        return refused;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // The old pair is closed only now that the new one is ready; a client on the old slave path
    // sees its terminal go away.
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
    master_ = master;
    slave_ = slave;
    path_ = path;
    return {};
}

com::Outcome<void> PseudoTerminal::publish(const std::string& alias) {
    auto published = serial::publishPortAlias(alias, path_);
    if (!published) {
        aliasPath_.clear();
        return com::problem(published.problem());
    }
    aliasPath_ = std::move(*published);
    return {};
}

std::optional<PseudoTerminal::Kept> PseudoTerminal::kept() const {
    termios line{};
    if (slave_ < 0 || ::tcgetattr(slave_, &line) != 0)
        return std::nullopt;
    // INPCK clear reads as 'N' whatever PARODD says; with it set, PARODD picks 'O', else 'E'.
    const char parity = !(line.c_iflag & INPCK) ? 'N' : line.c_cflag & PARODD ? 'O' : 'E';
    return Kept{serial::baudOfSpeed(::cfgetospeed(&line)), line.c_cflag & CSTOPB ? 2 : 1, parity};
}

Clock::duration PseudoTerminal::characterTime(int dataBits, char parity) const {
    const auto line = kept();
    if (!line || line->baud == 0)
        return Clock::duration::zero();
    // Start bit, data bits, an optional parity bit and the stop bits: 8N2 at 38400 baud is 1+8+0+2
    // = 11 bits, 11/38400 s, about 286 µs.
    const int bits = 1 + dataBits + (parity == 'N' ? 0 : 1) + line->stopBits;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bits) / line->baud));
}

} // namespace simulator
