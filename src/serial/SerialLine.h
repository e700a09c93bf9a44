#pragma once
// What the serial line is set to beyond libmodbus's own settings: every rate the line driver
// takes (libmodbus knows fewer and silently puts 9600 in place of the others), and RS-485
// direction control by RTS.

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
// belongs to no session. Reads nothing from the line and sets nothing on it.
std::optional<std::string> sessionTerminalProblem(int fd, const std::string& device);

// Sets the rate (which must be one lineTakesBaud takes) and the direction control on the open
// terminal `fd`; nothing, or the reason it could not be done.
std::optional<std::string> applyLineSettings(int fd, int baud, RtsControl rts);

} // namespace serial
