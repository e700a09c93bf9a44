#pragma once
// A serial line set up for Modbus RTU: raw bytes both ways at the rate, data bits, parity and
// stop bits asked for, the rate read back, and RS-485 direction control by RTS when asked.

#include <optional>
#include <string>
#include <termios.h>

namespace serial {

// How RTS tells an RS-485 transceiver to drive the bus. None leaves the line as it is.
enum class RtsControl { None, HighWhileSending, LowWhileSending };

// A rate the Linux serial line can be set to exactly: 50 to 4000000, the termios rates.
bool lineTakesBaud(int baud);
// The rate in bits per second that a termios speed stands for, 0 for none of them (B0).
int baudOfSpeed(speed_t speed);

// Every rate lineTakesBaud takes, "50, 75, ... 4000000", for a message.
std::string baudRatesText();

// A terminal that some session has as its controlling terminal (a shell's, a login's) is no
// serial line: the reason, naming one process of that session, or nothing for a terminal that
// belongs to no session. Reads nothing from the line and sets nothing on it; asks the kernel
// through one short-lived child, so that its cost does not grow with the processes there are.
std::optional<std::string> sessionTerminalProblem(int fd, const std::string& device);

struct LineSettings {
    int baud;     // one lineTakesBaud takes
    int dataBits; // 5 to 8
    int stopBits; // 1 or 2
    char parity;  // 'N', 'E' or 'O'
    RtsControl rts = RtsControl::None;
};

// The first setting of `asked` that a line reading back `set` does not hold (the rate, the data
// bits, the parity, the stop bits, in that order), worded for a message: "the line does not take
// even parity; it reads back no parity". Nothing when it holds them all. A pseudo-terminal reads
// back 8 data bits without a parity bit whatever it was set to: those are not asked of one.
std::optional<std::string> settingNotHeld(const LineSettings& asked, const termios& set,
                                          bool pseudoTerminal);

// Why a line is not open. `openError` is the errno of the open itself, for a caller that can
// advise on it; 0 when the device opened but was refused or did not take the settings.
struct OpenProblem {
    int openError = 0;
    std::string reason;
};

// An open serial line, its descriptor non-blocking. Closing puts back the settings it had.
class SerialLine {
public:
    SerialLine() = default;
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Opens `device` (closing what was open) and sets it to `settings`. A device that is not a
    // terminal, or a session's terminal, is refused before any setting is touched.
    std::optional<OpenProblem> open(const std::string& device, const LineSettings& settings);
    // As open, read-only, so that nothing this end does can send on the line, and leaving RTS
    // and the RS-485 mode as they are.
    std::optional<OpenProblem> openToListen(const std::string& device,
                                            const LineSettings& settings);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    std::optional<OpenProblem> openAs(const std::string& device, const LineSettings& settings,
                                      int access);

    int fd_ = -1;
    termios found_{};
    bool listening_ = false; // opened to listen: closing leaves no echo on

};

} // namespace serial
