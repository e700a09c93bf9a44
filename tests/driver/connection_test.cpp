/*
 * Tests the text form of a link that driver::parseConnection reads and driver::connectionText
 * writes back. It covers the serial, Modbus TCP and RTU over TCP forms, the gap= and echo= fields
 * at their end, and the reason given for each refused text. It checks that a printed link parses
 * to the same link and prints the same again. It also covers COM names resolving through aliases
 * published in a private runtime directory, and the mapping between a block's bytes and its
 * holding registers.
 */
#include "PrivateRuntimeDirectory.h"
#include "SimulatorProcess.h"
#include "driver/Connection.h"
#include "modbus/RegisterMap.h"
#include "serial/PortAliases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Widens each byte to one UTF-16 unit with no decoding, so the text comes through unchanged only
// for ASCII input, which every case passed to it is.
std::u16string u16(const std::string& s) {
    return {s.begin(), s.end()};
}

using testing_support::PrivateRuntimeDirectory;

} // namespace

// The cases show how serial text is read: COM names become system ports one lower (COM3 to
// /dev/ttyS2), a missing parity is 'N', and a lower-case parity is stored upper-case. Because the
// numbers are taken from the right end, a device path keeps its own slashes.
TEST(ConnectionText, ReadsSerialLinksFromTheRight) {
    // No alias is published in this directory, so every COM name falls back to its system port.
    const PrivateRuntimeDirectory runtime; // no aliases
    struct Case {
        const char* text;
        const char* device;
        int baud, data, stop;
        char parity;
        // Defaults to None, so only the two rts cases set it.
        serial::RtsControl rts = serial::RtsControl::None;
    };
    const Case cases[] = {
        {"serialPort:COM3/38400/8/2", "/dev/ttyS2", 38400, 8, 2, 'N'},
        {"serialPort:COM1/9600/8/1/E", "/dev/ttyS0", 9600, 8, 1, 'E'},
        {"serialPort:/dev/ttyUSB0/115200/7/1/o", "/dev/ttyUSB0", 115200, 7, 1, 'O'},
        {"serialPort:/dev/serial/by-id/usb-FTDI-if00/19200/8/1/N",
         "/dev/serial/by-id/usb-FTDI-if00", 19200, 8, 1, 'N'},
        {"serialPort:ttyS1/4800/5/2", "ttyS1", 4800, 5, 2, 'N'},
        // Every rate the line takes, the uncommon ones too.
        {"serialPort:COM1/1800/8/1", "/dev/ttyS0", 1800, 8, 1, 'N'},
        {"serialPort:COM1/50/7/2/E", "/dev/ttyS0", 50, 7, 2, 'E'},
        {"serialPort:COM1/134/8/1", "/dev/ttyS0", 134, 8, 1, 'N'},
        {"serialPort:COM1/4000000/8/1", "/dev/ttyS0", 4000000, 8, 1, 'N'},
        // RS-485 direction control, after the parity or in its place.
        {"serialPort:/dev/ttyUSB0/19200/8/1/E/rts", "/dev/ttyUSB0", 19200, 8, 1, 'E',
         serial::RtsControl::HighWhileSending},
        {"serialPort:/dev/ttyUSB0/19200/8/2/rts-low", "/dev/ttyUSB0", 19200, 8, 2, 'N',
         serial::RtsControl::LowWhileSending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto link = driver::parseConnection(u16(c.text));
        // ASSERT ends the whole test, so the cases after a refused text do not run; problem()
        // gives the parser's reason.
        ASSERT_TRUE(link) << link.problem();
        // std::get throws if the text produced another kind of link, which gtest reports as a
        // failure.
        const auto& serial = std::get<driver::SerialLink>(*link);
        EXPECT_EQ(serial.device, c.device);
        EXPECT_EQ(serial.baud, c.baud);
        EXPECT_EQ(serial.dataBits, c.data);
        EXPECT_EQ(serial.stopBits, c.stop);
        EXPECT_EQ(serial.parity, c.parity);
        EXPECT_EQ(serial.rts, c.rts);
    }
}

// The port is kept as text. describeLink puts an IPv6 host back into brackets and keeps a zone
// such as %eth0.
TEST(ConnectionText, ReadsTcpLinks) {
    const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
        {"tcp:127.0.0.1:1502", "127.0.0.1", "1502", "127.0.0.1:1502"},
        {"tcp:gateway.local:502", "gateway.local", "502", "gateway.local:502"},
        {"tcp:[::1]:502", "::1", "502", "[::1]:502"},
        {"tcp:[fe80::1%eth0]:5020", "fe80::1%eth0", "5020", "[fe80::1%eth0]:5020"},
    };
    for (const auto& [text, host, port, shown] : cases) {
        SCOPED_TRACE(text);
        const auto link = driver::parseConnection(u16(text));
        ASSERT_TRUE(link) << link.problem();
        EXPECT_EQ(std::get<driver::TcpLink>(*link).host, host);
        EXPECT_EQ(std::get<driver::TcpLink>(*link).port, port);
        EXPECT_EQ(driver::describeLink(*link), shown);
    }
}

// Printing normalizes the text: the parity is always written and upper-cased, and leading zeros of
// the baud rate are dropped (019200 becomes 19200). The TCP port is kept as written (01502),
// fields at their defaults (echo=auto, gap=0) are left out, "ms" is dropped, and gap= comes before
// echo=. A port named "O" stays a port because the port is the first segment.
TEST(ConnectionText, PrintsALinkAsATextThatReadsBackToIt) {
    const PrivateRuntimeDirectory runtime;
    const std::pair<const char*, const char*> cases[] = {
        {"serialPort:COM3/38400/8/2", "serialPort:COM3/38400/8/2/N"},
        {"serialPort:/dev/serial/by-id/x-if00/019200/7/1/e",
         "serialPort:/dev/serial/by-id/x-if00/19200/7/1/E"},
        {"serialPort:O/9600/8/1", "serialPort:O/9600/8/1/N"}, // a port named like a parity
        {"serialPort:/dev/ttyS1/19200/8/1/rts", "serialPort:/dev/ttyS1/19200/8/1/N/rts"},
        {"serialPort:/dev/ttyS1/19200/8/1/o/rts-low", "serialPort:/dev/ttyS1/19200/8/1/O/rts-low"},
        {"tcp:127.0.0.1:01502", "tcp:127.0.0.1:01502"},
        {"tcp:[fe80::1%eth0]:5020", "tcp:[fe80::1%eth0]:5020"},
        {"rtutcp:10.0.0.7:4001", "rtutcp:10.0.0.7:4001"},
        {"rtutcp:[::1]:4001/echo=auto/gap=0", "rtutcp:[::1]:4001"}, // defaults not written
        {"tcp:gw:502/gap=100ms", "tcp:gw:502/gap=100"},
        {"serialPort:COM3/38400/8/2/echo=on/gap=20", "serialPort:COM3/38400/8/2/N/gap=20/echo=on"},
        {"serialPort:/dev/ttyS1/19200/8/1/E/rts/echo=off",
         "serialPort:/dev/ttyS1/19200/8/1/E/rts/echo=off"},
    };
    for (const auto& [text, printed] : cases) {
        SCOPED_TRACE(text);
        const auto link = driver::parseConnection(u16(text));
        ASSERT_TRUE(link) << link.problem();
        EXPECT_EQ(driver::connectionText(*link), printed);
        // Reading the printed text back must give a link with the same name and the same fields.
        const auto again = driver::parseConnection(u16(printed));
        ASSERT_TRUE(again) << again.problem();
        EXPECT_EQ(driver::describeLink(*again), driver::describeLink(*link));
        EXPECT_EQ(driver::fieldsOf(*again), driver::fieldsOf(*link));
        // Printing the reread link gives the same text, so a second round trip changes nothing.
        EXPECT_EQ(driver::connectionText(*again), printed);
    }
}

// With no fields given, the gap is 0 and echo is Detect; "100" and "100ms" both mean 100 ms.
// describeLink leaves the fields out and shows a COM name with the port it resolves to.
TEST(ConnectionText, ReadsTheFieldsAtTheEndOfEveryForm) {
    const PrivateRuntimeDirectory runtime;
    using driver::EchoMode;
    using std::chrono::milliseconds;
    struct Case {
        const char* text;
        milliseconds gap;
        EchoMode echo;
        const char* shown; // describeLink: the fields are no part of the link's name
    };
    const Case cases[] = {
        {"tcp:gw:502", milliseconds(0), EchoMode::Detect, "gw:502"},
        {"tcp:gw:502/gap=100", milliseconds(100), EchoMode::Detect, "gw:502"},
        {"tcp:[::1]:502/gap=10000ms", milliseconds(10000), EchoMode::Detect, "[::1]:502"},
        {"rtutcp:10.0.0.7:4001/echo=on", milliseconds(0), EchoMode::On, "10.0.0.7:4001"},
        {"rtutcp:10.0.0.7:4001/gap=5/echo=off", milliseconds(5), EchoMode::Off, "10.0.0.7:4001"},
        // A device path may hold "/", a field "="; the fields come off the right end first.
        {"serialPort:/dev/serial/by-id/usb-x-if00/9600/8/1/E/rts/echo=on/gap=0", milliseconds(0),
         EchoMode::On, "/dev/serial/by-id/usb-x-if00"},
        {"serialPort:COM3/38400/8/2/echo=auto", milliseconds(0), EchoMode::Detect,
         "COM3 (/dev/ttyS2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The std::string_view overload takes the UTF-8 text directly, with no u16 conversion.
        const auto link = driver::parseConnection(std::string_view(c.text));
        ASSERT_TRUE(link) << link.problem();
        EXPECT_EQ(driver::fieldsOf(*link).gap, c.gap);
        EXPECT_EQ(driver::fieldsOf(*link).echo, c.echo);
        EXPECT_EQ(driver::describeLink(*link), c.shown);
    }
    // Shows that stripping the fields from the right leaves the rts and the parity before them
    // intact.
    const auto serial = driver::parseConnection("serialPort:/dev/serial/by-id/usb-x-if00/9600/8/1/"
                                                "E/rts/echo=on/gap=0");
    ASSERT_TRUE(serial);
    EXPECT_EQ(std::get<driver::SerialLink>(*serial).rts, serial::RtsControl::HighWhileSending);
    EXPECT_EQ(std::get<driver::SerialLink>(*serial).parity, 'E');
    // Both prefixes give a TcpLink; only the framing tells them apart.
    const auto framings = {std::pair{"tcp:h:1", modbus::Framing::Tcp},
                           std::pair{"rtutcp:h:1", modbus::Framing::Rtu}};
    for (const auto& [text, framing] : framings)
        EXPECT_EQ(std::get<driver::TcpLink>(*driver::parseConnection(text)).framing, framing)
            << text;
}

// Kind prefixes, rts words and field names are matched case-sensitively. Baud rates come from a
// fixed list, so 14400 is refused. A bracketed host must be IPv6, and the port must be 1 to 65535.
// A gap is 0 to 10000 whole ms, each field may appear once, and fields come after every serial
// part.
TEST(ConnectionText, RefusesOtherFormsWithAReason) {
    // The full reason includes the list of rates the line accepts.
    static constexpr const char* kUnknownRate =
        "the baud rate is not one the serial line can be set to; it takes "
        "50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, "
        "57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, "
        "2000000, 2500000, 3000000, 3500000, 4000000";
    const std::pair<const char*, const char*> cases[] = {
        {"", "it names no known kind of link"},
        {"COM3", "it names no known kind of link"},
        {"serialport:COM3/38400/8/2", "it names no known kind of link"},
        {"serialPort:COM3/38400/8",
         "a serial link needs a port, the baud rate, the data bits and the stop bits"},
        {"serialPort:/38400/8/2", "the serial port is missing"},
        {"serialPort:COM3/38401/8/2", kUnknownRate},
        {"serialPort:COM3/fast/8/2", kUnknownRate},
        {"serialPort:COM3/14400/8/2", kUnknownRate},
        {"serialPort:COM3/38400/8/2/RTS",
         "after the stop bits come the parity (N, E or O) and then rts or rts-low"},
        {"serialPort:COM3/38400/8/2/rts/E",
         "after the stop bits come the parity (N, E or O) and then rts or rts-low"},
        {"serialPort:COM3/38400/9/2", "data bits are 5 to 8"},
        {"serialPort:COM3/38400/8/3", "stop bits are 1 or 2"},
        {"serialPort:COM3/38400/8/2/X", "the parity is N, E or O"},
        {"tcp:127.0.0.1", "a TCP link is the host, a colon and the port"},
        {"tcp::502", "a TCP link needs a host and a port from 1 to 65535"},
        {"tcp:127.0.0.1:70000", "a TCP link needs a host and a port from 1 to 65535"},
        {"tcp:::1:502", "a TCP link is the host, a colon and the port"},
        {"tcp:[::1]502", "an IPv6 host is written in brackets, then a colon and the port"},
        {"tcp:[[x]:1", "an IPv6 host is written in brackets, then a colon and the port"},
        {"tcp:[::1]]:1", "an IPv6 host is written in brackets, then a colon and the port"},
        {"tcp:[gateway]:502", "an IPv6 host is written in brackets, then a colon and the port"},
        {"tcp:x]:1", "a TCP link is the host, a colon and the port"},
        {"rtutcp:10.0.0.7", "an RTU over TCP link (rtutcp:) is the host, a colon and the port"},
        {"rtutcp:10.0.0.7:", "an RTU over TCP link (rtutcp:) needs a host and a port from 1 to "
                             "65535"},
        {"rtutcp:", "an RTU over TCP link (rtutcp:) is the host, a colon and the port"},
        {"rtutcp:10.0.0.7:4001/gap", "after the port come only fields, such as /gap=100"},
        // The fields.
        {"tcp:gw:502/gap=fast", "the gap \"fast\" is not a whole number of milliseconds from 0 "
                                "to 10000, such as gap=100 or gap=100ms"},
        {"tcp:gw:502/gap=10001", "the gap \"10001\" is not a whole number of milliseconds from "
                                 "0 to 10000, such as gap=100 or gap=100ms"},
        {"tcp:gw:502/gap=-1", "the gap \"-1\" is not a whole number of milliseconds from 0 to "
                              "10000, such as gap=100 or gap=100ms"},
        {"tcp:gw:502/gap=", "the gap \"\" is not a whole number of milliseconds from 0 to "
                            "10000, such as gap=100 or gap=100ms"},
        {"rtutcp:gw:4001/gap=1.5ms", "the gap \"1.5ms\" is not a whole number of milliseconds "
                                     "from 0 to 10000, such as gap=100 or gap=100ms"},
        {"tcp:gw:502/gap=5/gap=5", "the field gap= is given twice"},
        {"rtutcp:gw:4001/echo=on/echo=off", "the field echo= is given twice"},
        {"rtutcp:gw:4001/echo=yes", "the echo \"yes\" is not on, off or auto"},
        {"tcp:gw:502/echo=on",
         "Modbus TCP carries no echo: echo= is a field of serialPort: and rtutcp: links only"},
        {"tcp:gw:502/speed=9600",
         "\"speed=9600\" is no field of a link; the fields are gap=<ms> and echo=on, off or auto"},
        {"serialPort:COM3/38400/8/2/Gap=5",
         "\"Gap=5\" is no field of a link; the fields are gap=<ms> and echo=on, off or auto"},
        {"serialPort:COM3/38400/8/2/echo=on/rts",
         "after the stop bits come the parity (N, E or O) and then rts or rts-low"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        // Every case here is ASCII, so u16 reproduces it exactly.
        const auto refused = driver::parseConnection(u16(text));
        // ASSERT_FALSE ends the test if a text is accepted, so problem() is read only from a
        // refusal.
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.problem(), reason);
    }
    // A non-ASCII host is refused; only the refusal is checked, not its reason.
    EXPECT_FALSE(driver::parseConnection(u"tcp:h\u00e9st:502"));
}

// Aliases are links in runtime.path()/vord-ports, a directory created with mode 0700. They are
// used only while that directory stays private.
TEST(PortAliases, ComNamesResolveThroughTheUsersPrivateLinks) {
    const PrivateRuntimeDirectory runtime;
    const auto link = serial::publishPortAlias("COM3", "/dev/pts/42");
    ASSERT_TRUE(link) << link.problem();
    // The returned value is the path of the alias link itself, named by the COM name.
    EXPECT_EQ(*link, runtime.path() + "/vord-ports/COM3");
    struct stat status {};
    // lstat reports the directory entry itself, without following a link in its place; the mask
    // keeps only its permission bits.
    ASSERT_EQ(::lstat((runtime.path() + "/vord-ports").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    EXPECT_EQ(serial::resolvePortName("COM3"), "/dev/pts/42");
    // The lookup ignores case, so com3 finds the alias published as COM3.
    EXPECT_EQ(serial::resolvePortName("com3"), "/dev/pts/42"); // in any case, as the platform's
    // A relative target is read from the alias directory, not from the program's.
    const auto relative = serial::publishPortAlias("COM5", "../adapter");
    ASSERT_TRUE(relative) << relative.problem();
    // The relative target is joined to the alias directory as written, with no normalizing of
    // "..".
    EXPECT_EQ(serial::resolvePortName("COM5"), runtime.path() + "/vord-ports/../adapter");
    // COM4 has no alias, so it falls back to the system port one lower, /dev/ttyS3.
    EXPECT_EQ(serial::resolvePortName("COM4"), "/dev/ttyS3"); // no alias: the system's port
    EXPECT_EQ(serial::resolvePortName("COM0"), "COM0");       // not a COM name
    EXPECT_EQ(serial::resolvePortName("/dev/ttyUSB0"), "/dev/ttyUSB0");

    // A directory that others may write to is not trusted.
    ASSERT_EQ(::chmod((runtime.path() + "/vord-ports").c_str(), 0777), 0);
    // Once others may write to the directory, the COM3 alias is ignored and the system port is
    // used, and publishing is refused.
    EXPECT_EQ(serial::resolvePortName("COM3"), "/dev/ttyS2");
    const auto refused = serial::publishPortAlias("COM3", "/dev/pts/42");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.problem().find("is not a private directory"), std::string::npos);
}

// The cases are consistent with register = block × 1000 + byte / 2, with even bytes in a
// register's low half: (1, 129) gives 1064 and (3, 48) gives 3024.
TEST(RegisterMap, EvenBytesLowOddBytesHigh) {
    EXPECT_EQ(modbus::registerOfByte(1, 0), 1000);
    EXPECT_EQ(modbus::registerOfByte(1, 129), 1064);
    EXPECT_EQ(modbus::registerOfByte(3, 48), 3024);
    // Bytes 3 to 6 lie in registers 1 (byte 3), 2 (bytes 4 and 5) and 3 (byte 6), so there are
    // three registers starting at 1001.
    const auto span = modbus::registersCovering(1, 3, 4); // bytes 3..6
    EXPECT_EQ(span.first, 1001);
    EXPECT_EQ(span.count, 3);

    // Low byte first: 0x2211 gives 0x11 and then 0x22.
    const std::uint16_t registers[] = {0x2211, 0x4433, 0x6655};
    EXPECT_EQ(modbus::bytesFromRegisters(registers, 0, 6),
              (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    // Starting at byte 1 begins with the high half of the first register.
    EXPECT_EQ(modbus::bytesFromRegisters(registers, 1, 4),
              (std::vector<std::uint8_t>{0x22, 0x33, 0x44, 0x55}));

    std::uint16_t covering[] = {0xAAAA, 0xBBBB, 0xCCCC};
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    // Byte 3 is odd, so the first byte lands in the high half of covering[0]. The halves the write
    // does not reach keep their values (0xAA low, 0xCC high).
    modbus::bytesIntoRegisters(covering, 3, bytes); // bytes 3..6 of a block, registers 1..3
    EXPECT_EQ(covering[0], 0x01AA);
    EXPECT_EQ(covering[1], 0x0302);
    EXPECT_EQ(covering[2], 0xCC04);
}
