#pragma once
// The connection text: which link the driver opens.
//
//   serialPort:<port>/<baud>/<data bits>/<stop bits>[/<parity N, E or O>][/rts]   Modbus RTU
//   tcp:<host>:<port>                                                             Modbus TCP
//   rtutcp:<host>:<port>                      RTU frames over TCP (a serial device server)
//
// Each form may end in fields "/NAME=VALUE": gap=<ms> (the least time from the end of one
// exchange to the next request, which some gateways need) and, on the RTU forms,
// echo=on|off|auto (whether the adapter sends each request back before the answer; auto
// detects it).
//
// A serial port is a device path (it may contain "/", so the numbers are read from the right)
// or COMn, which resolves through the user's port aliases. An IPv6 host stands in brackets.
// "rts" asks the line driver to drive an RS-485 transceiver by RTS, high while sending;
// "rts-low" for one that wants it low.

#include "com/Outcome.h"
#include "serial/SerialLine.h"

#include "modbus/Frame.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace driver {

enum class EchoMode { Detect, On, Off };

// What the connection text's fields ask of every link kind alike.
struct LinkFields {
    std::chrono::milliseconds gap{0};
    EchoMode echo = EchoMode::Detect;
    bool operator==(const LinkFields&) const = default;
};

inline constexpr int kLongestGapMilliseconds = 10000;

struct SerialLink {
    std::string port;   // as written
    std::string device; // the path opened
    int baud;
    int dataBits;
    int stopBits;
    char parity; // 'N', 'E' or 'O'
    serial::RtsControl rts = serial::RtsControl::None;
    LinkFields fields{};
};

// tcp: (Modbus TCP framing) or rtutcp: (RTU framing, the frames a serial device server carries).
struct TcpLink {
    std::string host; // without brackets
    std::string port;
    modbus::Framing framing = modbus::Framing::Tcp;
    LinkFields fields{};
};

using Link = std::variant<SerialLink, TcpLink>;

// Nothing, with the reason in `problem`, for a text of another form. The text is UTF-8, as every
// program holds it; only the component takes it as UTF-16, at its boundary.
com::Outcome<Link> parseConnection(std::string_view text);
com::Outcome<Link> parseConnection(std::u16string_view text);

// Why `text` names no link, followed by the accepted forms, as every program that takes a
// connection text refuses one; nothing for a link.
std::optional<std::string> connectionTextProblem(std::string_view text);

// The connection text in the forms above that parses back to `link`, parity always written.
std::string connectionText(const Link& link);

// How the operator knows the link: "/dev/ttyUSB0", "COM3 (/dev/pts/4)", "127.0.0.1:1502".
std::string describeLink(const Link& link);

const LinkFields& fieldsOf(const Link& link);

inline constexpr std::string_view kAcceptedConnectionForms =
    "serialPort:<port>/<baud>/<data bits>/<stop bits>[/<parity N, E or O>][/rts], "
    "tcp:<host>:<port> or rtutcp:<host>:<port>, each optionally followed by /gap=<ms> and, "
    "on serialPort: and rtutcp:, /echo=on, off or auto";

} // namespace driver
