#pragma once
// The connection text: which link the driver opens.
//
//   serialPort:<port>/<baud>/<data bits>/<stop bits>[/<parity N, E or O>][/rts]   Modbus RTU
//   tcp:<host>:<port>                                                             Modbus TCP
//
// A serial port is a device path (it may contain "/", so the numbers are read from the right)
// or COMn, which resolves through the user's port aliases. An IPv6 host stands in brackets.
// "rts" asks the line driver to drive an RS-485 transceiver by RTS, high while sending;
// "rts-low" for one that wants it low.

#include "com/Outcome.h"
#include "serial/SerialLine.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace driver {

struct SerialLink {
    std::string port;   // as written
    std::string device; // the path opened
    int baud;
    int dataBits;
    int stopBits;
    char parity; // 'N', 'E' or 'O'
    serial::RtsControl rts = serial::RtsControl::None;
};

struct TcpLink {
    std::string host; // without brackets
    std::string port;
};

using Link = std::variant<SerialLink, TcpLink>;

// Nothing, with the reason in `problem`, for a text of another form. The text is UTF-8, as every
// program holds it; only the component takes it as UTF-16, at its boundary.
com::Outcome<Link> parseConnection(std::string_view text);
com::Outcome<Link> parseConnection(std::u16string_view text);

// The connection text in the forms above that parses back to `link`, parity always written.
std::string connectionText(const Link& link);

// How the operator knows the link: "/dev/ttyUSB0", "COM3 (/dev/pts/4)", "127.0.0.1:1502".
std::string describeLink(const Link& link);

inline constexpr std::string_view kAcceptedConnectionForms =
    "serialPort:<port>/<baud>/<data bits>/<stop bits>[/<parity N, E or O>][/rts] or "
    "tcp:<host>:<port>";

} // namespace driver
