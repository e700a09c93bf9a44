/*
 * Parses connection text into a serial or TCP link, and writes a link back as text.
 * parseConnection checks the characters and picks the kind by its prefix. It then strips the
 * trailing name=value fields with takeFields, hands the rest to parseSerial or parseTcp, and
 * copies the fields into whichever link came back. Each refusal is a com::problem, which
 * connectionTextProblem extends with the accepted forms. connectionText always writes the parity,
 * and it writes only the fields that differ from their defaults.
 */
#include "driver/Connection.h"

#include "serial/PortAliases.h"
#include "serial/SerialLine.h"
#include "text/Number.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

namespace driver {

namespace {

// Only printable ASCII from 0x20 to 0x7E passes, and any other UTF-16 unit refuses the whole text,
// so the narrowing cast never loses a character.
std::optional<std::string> ascii(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        if (c > 0x7E || c < 0x20)
            return std::nullopt;
        out += static_cast<char>(c);
    }
    return out;
}

com::Outcome<Link> parseSerial(const std::string& rest) {
    // Splits on every slash and keeps empty parts, so "COM3//8" gives "COM3", "" and "8".
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t slash; (slash = rest.find('/', start)) != std::string::npos; start = slash + 1)
        fields.push_back(rest.substr(start, slash - start));
    fields.push_back(rest.substr(start));

    SerialLink link{};
    link.parity = 'N';
    // The optional tail is read from the right: rts or rts-low last, then a one-letter parity. For
    // example, "/dev/ttyS0/9600/8/1/e/rts" yields parity E and RTS high while sending.
    if (!fields.empty() && (fields.back() == "rts" || fields.back() == "rts-low")) {
        link.rts = fields.back() == "rts" ? serial::RtsControl::HighWhileSending
                                          : serial::RtsControl::LowWhileSending;
        fields.pop_back();
    }
    if (!fields.empty() && fields.back().size() == 1 &&
        std::string_view("NEOneo").find(fields.back()[0]) != std::string_view::npos) {
        link.parity = static_cast<char>(std::toupper(fields.back()[0]));
        fields.pop_back();
    }
    // A single letter left in the parity's place is not N, E or O. A longer word there, such as
    // "rtss", is an unknown tail.
    if (!fields.empty() && fields.back().size() == 1 && std::isalpha(fields.back()[0])) {
        return com::problem("the parity is N, E or O");
    }
    if (!fields.empty() && fields.back().size() > 1 && std::isalpha(fields.back()[0])) {
        return com::problem(
            "after the stop bits come the parity (N, E or O) and then rts or rts-low");
    }
    // Fewer than four parts leave no room for a port before the three numbers.
    if (fields.size() < 4) {
        return com::problem(
            "a serial link needs a port, the baud rate, the data bits and the stop bits");
    }
    // The three numbers are taken from the right and cut off, and what remains is rejoined with
    // slashes as the port, so a device path keeps its own slashes.
    const auto stop = text::boundedNumber(fields[fields.size() - 1], 1, 2);
    const auto data = text::boundedNumber(fields[fields.size() - 2], 5, 8);
    const auto baud =
        text::boundedNumber(fields[fields.size() - 3], 1, std::numeric_limits<int>::max());
    fields.resize(fields.size() - 3);
    std::string port = fields[0];
    for (std::size_t i = 1; i < fields.size(); ++i)
        port += "/" + fields[i];
    // An empty port comes from text such as "serialPort:/9600/8/1", whose first part before the
    // slash is empty.
    if (port.empty()) {
        return com::problem("the serial port is missing");
    }
    // The baud is checked before the data and stop bits, so when several numbers are bad, the
    // baud's problem is the one told.
    if (!baud || !serial::lineTakesBaud(static_cast<int>(*baud))) {
        return com::problem("the baud rate is not one the serial line can be set to; it takes " +
                            serial::baudRatesText());
    }
    if (!data) {
        return com::problem("data bits are 5 to 8");
    }
    if (!stop) {
        return com::problem("stop bits are 1 or 2");
    }
    link.port = port;
    // port keeps the text as written for connectionText. device is what resolvePortName makes of
    // it, and describeLink shows it beside the port when the two differ.
    link.device = serial::resolvePortName(port);
    link.baud = static_cast<int>(*baud);
    link.dataBits = static_cast<int>(*data);
    link.stopBits = static_cast<int>(*stop);
    return link;
}

com::Outcome<Link> parseTcp(const std::string& rest, modbus::Framing framing) {
    const std::string kind =
        framing == modbus::Framing::Rtu ? "an RTU over TCP link (rtutcp:)" : "a TCP link";
    if (rest.find('/') != std::string::npos)
        return com::problem("after the port come only fields, such as /gap=100");
    std::string host, port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        // Brackets hold an IPv6 address and nothing else: no bracket inside, a colon in it.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':' ||
            rest.find_first_of("[]", 1) != close || rest.find(':') > close) {
            return com::problem("an IPv6 host is written in brackets, then a colon and the port");
        }
        // For "[::1]:502", close is 4, so host is "::1" and port is "502".
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        // Without brackets, exactly one colon is allowed, so an unbracketed IPv6 address such as
        // "::1:502" is refused rather than split at a guess.
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos || rest.find(':') != colon ||
            rest.find_first_of("[]") != std::string::npos) {
            return com::problem(kind + " is the host, a colon and the port");
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || !text::boundedNumber(port, 1, 65535)) {
        return com::problem(kind + " needs a host and a port from 1 to 65535");
    }
    return TcpLink{host, port, framing};
}

// The fields "/NAME=VALUE" at the right end of `text`, taken off it. A value holds no "/", a
// serial port may, so the fields are read from the right and stop at the first part without "=".
com::Outcome<LinkFields> takeFields(std::string& text, bool echoAllowed) {
    LinkFields fields;
    // Each field may appear once; a repeat is refused rather than letting the last one win.
    bool gapGiven = false, echoGiven = false;
    // Each pass reads the part after the last slash and erases it at the end of the pass. So
    // "COM3/9600/8/1/gap=50/echo=on" loses echo=on, then gap=50, and stops at "1".
    for (std::size_t slash; (slash = text.rfind('/')) != std::string::npos;) {
        const std::string field = text.substr(slash + 1);
        const auto equals = field.find('=');
        if (equals == std::string::npos)
            break;
        const std::string name = field.substr(0, equals), value = field.substr(equals + 1);
        if (name == "gap") {
            if (gapGiven)
                return com::problem("the field gap= is given twice");
            gapGiven = true;
            // A trailing "ms" is cut only when something precedes it, so "100ms" reads as 100,
            // while a bare "ms" goes to boundedNumber whole.
            const std::string_view digits =
                value.size() > 2 && value.ends_with("ms")
                    ? std::string_view(value).substr(0, value.size() - 2)
                    : std::string_view(value);
            const auto gap = text::boundedNumber(digits, 0, kLongestGapMilliseconds);
            if (!gap)
                return com::problem(
                    "the gap \"" + value + "\" is not a whole number of milliseconds from 0 to " +
                    std::to_string(kLongestGapMilliseconds) + ", such as gap=100 or gap=100ms");
            fields.gap = std::chrono::milliseconds(*gap);
        } else if (name == "echo") {
            // echoAllowed is false only for tcp:, whose framing carries no echo.
            if (!echoAllowed)
                return com::problem("Modbus TCP carries no echo: echo= is a field of serialPort: "
                                    "and rtutcp: links only");
            if (echoGiven)
                return com::problem("the field echo= is given twice");
            echoGiven = true;
            if (value == "on")
                fields.echo = EchoMode::On;
            else if (value == "off")
                fields.echo = EchoMode::Off;
            else if (value == "auto")
                fields.echo = EchoMode::Detect;
            else
                return com::problem("the echo \"" + value + "\" is not on, off or auto");
        } else {
            return com::problem("\"" + field +
                                "\" is no field of a link; the fields are gap=<ms> and echo=on, "
                                "off or auto");
        }
        text.erase(slash);
    }
    return fields;
}

std::string fieldsText(const LinkFields& fields) {
    std::string text;
    // Only values that differ from a default-constructed LinkFields are written, so a link with
    // gap 0 and echo Detect gets no fields at all.
    if (fields.gap != LinkFields{}.gap)
        text += "/gap=" + std::to_string(fields.gap.count());
    if (fields.echo != LinkFields{}.echo)
        text += fields.echo == EchoMode::On ? "/echo=on" : "/echo=off";
    return text;
}

std::string hostAndPort(const TcpLink& tcp) {
    // A colon in the host marks IPv6, which parseTcp accepts only in brackets, so the brackets are
    // put back.
    const bool v6 = tcp.host.find(':') != std::string::npos;
    return (v6 ? "[" + tcp.host + "]" : tcp.host) + ":" + tcp.port;
}

} // namespace

com::Outcome<Link> parseConnection(std::string_view text) {
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }))
        return com::problem("it holds characters that no link name has");
    constexpr std::string_view serial = "serialPort:", tcp = "tcp:", rtuTcp = "rtutcp:";
    const std::string plain(text);
    // No prefix starts another, so the order of these tests does not change the kind found.
    const std::string_view kind = plain.starts_with(serial)   ? serial
                                  : plain.starts_with(tcp)    ? tcp
                                  : plain.starts_with(rtuTcp) ? rtuTcp
                                                              : std::string_view();
    if (kind.empty())
        return com::problem("it names no known kind of link");
    std::string rest = plain.substr(kind.size());
    // Fields come off before the kind's own parser runs, so parseSerial and parseTcp never see
    // them.
    auto fields = takeFields(rest, kind != tcp);
    if (!fields)
        return com::problem(fields.problem());
    auto link = kind == serial
                    ? parseSerial(rest)
                    : parseTcp(rest, kind == tcp ? modbus::Framing::Tcp : modbus::Framing::Rtu);
    if (link)
        std::visit([&](auto& l) { l.fields = *fields; }, *link);
    return link;
}

com::Outcome<Link> parseConnection(std::u16string_view text) {
    const auto plain = ascii(text);
    if (!plain)
        return com::problem("it holds characters that no link name has");
    return parseConnection(std::string_view(*plain));
}

std::optional<std::string> connectionTextProblem(std::string_view text) {
    const auto link = parseConnection(text);
    if (link)
        return std::nullopt;
    return link.problem() + "; the accepted forms are " + std::string(kAcceptedConnectionForms);
}

std::string connectionText(const Link& link) {
    if (const auto* serial = std::get_if<SerialLink>(&link))
        return "serialPort:" + serial->port + "/" + std::to_string(serial->baud) + "/" +
               std::to_string(serial->dataBits) + "/" + std::to_string(serial->stopBits) + "/" +
               serial->parity +
               (serial->rts == serial::RtsControl::HighWhileSending  ? "/rts"
                : serial->rts == serial::RtsControl::LowWhileSending ? "/rts-low"
                                                                     : "") +
               fieldsText(serial->fields);
    const auto& tcp = std::get<TcpLink>(link);
    return (tcp.framing == modbus::Framing::Rtu ? "rtutcp:" : "tcp:") + hostAndPort(tcp) +
           fieldsText(tcp.fields);
}

const LinkFields& fieldsOf(const Link& link) {
    return std::visit([](const auto& l) -> const LinkFields& { return l.fields; }, link);
}

std::string describeLink(const Link& link) {
    if (const auto* serial = std::get_if<SerialLink>(&link))
        return serial->port == serial->device ? serial->device
                                              : serial->port + " (" + serial->device + ")";
    return hostAndPort(std::get<TcpLink>(link));
}

} // namespace driver
