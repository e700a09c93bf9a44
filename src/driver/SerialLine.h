#pragma once
// What the serial line is set to beyond libmodbus's own settings: every rate the line driver
// takes (libmodbus knows fewer and silently puts 9600 in place of the others), and RS-485
// direction control by RTS.

#include <optional>
#include <string>

namespace driver {

// How RTS tells an RS-485 transceiver to drive the bus. None leaves the line as it is.
enum class RtsControl { None, HighWhileSending, LowWhileSending };

// A rate the Linux serial line can be set to exactly: 50 to 4000000, the termios rates.
bool lineTakesBaud(int baud);

// Sets the rate (which must be one lineTakesBaud takes) and the direction control on the open
// terminal `fd`; nothing, or the reason it could not be done.
std::optional<std::string> applyLineSettings(int fd, int baud, RtsControl rts);

} // namespace driver
