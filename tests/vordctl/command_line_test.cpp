/*
 * Checks how vordctl reads its command line. A table of bad command lines must each be refused
 * with status 2, nothing on standard output and one exact message on standard error. Each command
 * must print its own usage for three ways of asking for help. The built executable, run through
 * runToEnd, must answer --version and refuse an unknown command. parseOptions is also called
 * directly to check defaults, the connection taken from the environment, the handling of "--", and
 * the rule for reading integers. runVordctl returns status, out and err for a command line;
 * runToEnd returns exitStatus.
 */
#include "ChildProcess.h"
#include "Version.h"
#include "VordctlRun.h"
#include "driver/Connection.h"
#include "modbus/BusAddress.h"
#include "vordctl/Options.h"

#include <gtest/gtest.h>

using testing_support::runVordctl;

namespace {

// Every refusal on standard error ends with this hint, after "vordctl: " and the message.
const std::string kTry = "\nTry 'vordctl --help'.\n";
// The expected texts are built from the library's own constants, so the tests still match if that
// wording changes.
const std::string kForms(driver::kAcceptedConnectionForms);
const std::string kUnitZero(modbus::kUnitZeroReason);

// Passes environment as the connection text taken from the environment; nullptr means it is unset.
// A failed parse is reported with its problem text and gives nullopt.
std::optional<vordctl::Options> parsed(std::vector<std::string> arguments,
                                       const char* environment = nullptr) {
    auto options = vordctl::parseOptions(arguments, environment);
    EXPECT_TRUE(options) << options.problem();
    if (!options)
        return std::nullopt;
    return *std::move(options);
}

} // namespace

// Every case must be refused by parsing alone: status 2, empty standard output, and exactly
// "vordctl: " + message + kTry on standard error.
TEST(CommandLine, RefusesWhatCannotBeRunWithStatusTwoBeforeReachingAnyModule) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Integers follow the same rule as -a, so "$FF" reads as 255 and is refused as outside -128 to
    // 127. In the clone case "0x2" reads as 2 and clashes with the earlier "2", giving "address 2
    // is given twice".
    const Case cases[] = {
        {{}, "no command given"},
        {{"reed"}, "unknown command 'reed'"},
        {{"read", "--bogus"}, "unknown option '--bogus'"},
        {{"read", "extra"}, "unexpected argument 'extra'"},
        {{"write"}, "'write' needs a configuration file"},
        {{"write", "a", "b"}, "unexpected argument 'b'"},
        {{"diff", "a", "b", "c"}, "unexpected argument 'c'"},
        {{"clone", "a"}, "'clone' needs a configuration file and at least one address"},
        {{"clone", "a", "2", "x7g"}, "'x7g' is not a valid integer value"},
        {{"-a", "2 ", "read"}, "'2 ' is not a valid integer value"},
        {{"-a"}, "option '-a' needs a value"},
        {{"read", "--flash"}, "option '--flash' belongs to 'write'"},
        {{"--json", "read"}, "option '--json' belongs to 'read'"},
        {{"read", "--json=yes"}, "option '--json' takes no value"},
        {{"--timeout", "0", "read"},
         "option '--timeout' takes a whole number of milliseconds from 1, not '0'"},
        {{"inputs", "--watch", "fast"},
         "option '--watch' takes a whole number of milliseconds from 1, not 'fast'"},
        {{"scan", "--from", "9", "--to", "2"},
         "scan covers addresses 1 to 247, with --from not above --to"},
        {{"scan", "--to", "248"}, "scan covers addresses 1 to 247, with --from not above --to"},
        {{"outputs", "1", "2", "3", "4", "5"}, "'outputs' needs six output values, DA0 to DA5"},
        {{"outputs", "1", "2", "3", "1.5", "5", "6"}, "DA3: '1.5' is not a valid integer value"},
        {{"outputs", "200", "0", "0", "0", "0", "0"}, "DA0: 200 is outside its range -128 to 127"},
        {{"outputs", "0", "0", "0", "0", "0", "300"}, "DA5: 300 is outside its range -128 to 127"},
        {{"outputs", "0", "-129", "0", "0", "0", "0"},
         "DA1: -129 is outside its range -128 to 127"},
        {{"outputs", "0", "0", "$FF", "0", "0", "0"}, "DA2: 255 is outside its range -128 to 127"},
        {{"clone", "a", "2", "3", "0x2"}, "address 2 is given twice"},
        {{"-c", "tcp:\xff", "read"}, "the connection text is not UTF-8 text"},
        // An empty value is one, not a cue to take the next argument; after -- nothing is an
        // option; -- after an option that needs a value is that value.
        {{"read", "--output=", "x"}, "option '--output' needs a file name"},
        {{"--trace=", "read"}, "option '--trace' needs a file name"},
        {{"read", "--", "--csv"}, "unexpected argument '--csv'"},
        {{"-a", "--", "read"}, "'--' is not a valid integer value"},
        {{"read", "--bogus=3"}, "unknown option '--bogus'"},
        {{"help", "bogus"}, "unknown command 'bogus'"},
        {{"outputs", "0", "0", "0", "0", "0", "0", "0"}, "unexpected argument '0'"},
        // listen's own, before any line is opened
        {{"listen", "--seconds", "-1"},
         "option '--seconds' takes a number of seconds above 0 and up to 3600, as 5 or 0.3, not "
         "'-1'"},
        {{"listen", "--seconds", "0"},
         "option '--seconds' takes a number of seconds above 0 and up to 3600, as 5 or 0.3, not "
         "'0'"},
        {{"-c", "tcp:127.0.0.1:1502", "listen"},
         "listening needs a serial line, and 'tcp:127.0.0.1:1502' is a TCP gateway, whose bus "
         "this end cannot hear; give the serial port of the bus, as PORT or -c "
         "serialPort:PORT/BAUD/8/STOP/PARITY"},
        {{"-c", "rtutcp:127.0.0.1:4001", "listen"},
         "listening needs a serial line, and 'rtutcp:127.0.0.1:4001' is a serial device server, "
         "which this end does not listen through; give the serial port of the bus, as PORT or -c "
         "serialPort:PORT/BAUD/8/STOP/PARITY"},
        {{"listen", "--detect", "--settings", "9600,14400"},
         "option '--settings': '14400' is not a line setting of the module family; each setting "
         "is BAUD/8/STOP[/PARITY] or BAUD alone, with BAUD one of 1200, 2400, 4800, 9600, 19200, "
         "38400, 57600, 115200, STOP 1 or 2 and PARITY N, E or O"},
        {{"listen", "--settings", "9600"}, "options '--dwell' and '--settings' are for --detect"},
        {{"listen", "--dwell", "500"}, "options '--dwell' and '--settings' are for --detect"},
        {{"listen", "--detect", "--json"},
         "option '--detect' finds the line setting alone; --seconds, --stats, --json, --csv and "
         "--pcap are for listening at one"},
        {{"listen", "--json", "--csv"}, "give --json or --csv, not both"},
        {{"listen", "--pcap", "-"},
         "option '--pcap' writes a file, and '-' would mix the capture with the lines on standard "
         "output; give a file name (a FIFO too)"},
        {{"listen", "--pcap="}, "option '--pcap' needs a file name"},
        {{"-c", "serialPort:/dev/ttyUSB0/9600/8/1", "listen", "/dev/ttyUSB1"},
         "'listen' takes its line once: -c TEXT or PORT, not both"},
        {{"listen", "/dev/ttyUSB0", "/dev/ttyUSB1"}, "unexpected argument '/dev/ttyUSB1'"},
        {{"read", "--pcap", "x"}, "option '--pcap' belongs to 'listen'"},
        // health's: a list of addresses is its alone, and its targets are one kind or the other
        {{"-a", "1,2", "read"},
         "option '-a' takes one address for 'read', not '1,2'; a list of addresses is for "
         "'health'"},
        {{"-a", "1,300", "health"},
         "option '-a': '300' is no address: each item is an address or FROM-TO, from 1 to 247, "
         "FROM not above TO, as in 1,2,10-20"},
        {{"-a", "0", "health"},
         "option '-a': '0' is no address: each item is an address or FROM-TO, from 1 to 247, "
         "FROM not above TO, as in 1,2,10-20"},
        {{"-a", "1,x", "health"},
         "option '-a': 'x' is no address: each item is an address or FROM-TO, from 1 to 247, "
         "FROM not above TO, as in 1,2,10-20"},
        {{"-c", "tcp:127.0.0.1:1502", "health", "cabinet.toml"},
         "'health' takes a cabinet file or -c TEXT -a ADDRESSES, not both: the cabinet file "
         "names every bus and address"},
        {{"-a", "3", "health", "cabinet.toml"},
         "'health' takes a cabinet file or -c TEXT -a ADDRESSES, not both: the cabinet file "
         "names every bus and address"},
        {{"health", "--seconds", "0"},
         "option '--seconds' takes a number of seconds above 0 and up to 3600, as 5 or 0.3, not "
         "'0'"},
        {{"health", "a.toml", "b.toml"}, "unexpected argument 'b.toml'"},
        {{"--json", "health"}, "option '--json' belongs to 'read'"},
        // A connection text or an address no module is reached at, before anything is opened.
        {{"-c", "COM3", "read"},
         "option '-c': 'COM3': it names no known kind of link; the accepted forms are " + kForms},
        {{"-c", "tcp:gw:502/speed=9600", "inputs"},
         "option '-c': 'tcp:gw:502/speed=9600': \"speed=9600\" is no field of a link; the fields "
         "are gap=<ms> and echo=on, off or auto; the accepted forms are " +
             kForms},
        {{"-c", "tcp:gw:502/gap=soon", "outputs", "0", "0", "0", "0", "0", "0"},
         "option '-c': 'tcp:gw:502/gap=soon': the gap \"soon\" is not a whole number of "
         "milliseconds from 0 to 10000, such as gap=100 or gap=100ms; the accepted forms are " +
             kForms},
        {{"-c", "rtutcp:10.0.0.7", "scan"},
         "option '-c': 'rtutcp:10.0.0.7': an RTU over TCP link (rtutcp:) is the host, a colon and "
         "the port; the accepted forms are " +
             kForms},
        {{"-c", "tcp:gw:502/echo=on", "write", "a.conf"},
         "option '-c': 'tcp:gw:502/echo=on': Modbus TCP carries no echo: echo= is a field of "
         "serialPort: and rtutcp: links only; the accepted forms are " +
             kForms},
        {{"-a", "0", "read"}, "option '-a': '0': " + kUnitZero},
        {{"-c", "tcp:gw:502", "clone", "a", "3", "0"}, kUnitZero},
        {{"-a", "248", "inputs"}, "option '-a': '248': a module's address is 1 to 247"},
    };
    // The arguments are joined with spaces for SCOPED_TRACE, so a failing case shows its own
    // command line.
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.arguments)
            line += a + " ";
        SCOPED_TRACE(line);
        const auto ran = runVordctl(c.arguments);
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "vordctl: " + c.message + kTry);
    }
}

// For each command, "CMD --help", "help CMD" and "CMD -h" must exit 0, print nothing on standard
// error, and print a usage starting "Usage: vordctl" that mentions the command.
TEST(CommandLine, EveryCommandAnswersHelpWithItsOwnUsage) {
    const char* commands[] = {"read", "write",  "diff",    "clone",
                              "scan", "inputs", "outputs", "ports"};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        for (const auto& arguments :
             {std::vector<std::string>{command, "--help"},
              std::vector<std::string>{"help", command}, std::vector<std::string>{command, "-h"}}) {
            const auto ran = runVordctl(arguments);
            EXPECT_EQ(ran.status, 0);
            EXPECT_EQ(ran.err, "");
            EXPECT_TRUE(ran.out.starts_with("Usage: vordctl")) << ran.out;
            EXPECT_NE(ran.out.find(std::string(" ") + command), std::string::npos) << ran.out;
        }
    }
    // The general help must list each of these commands on a line indented by two spaces and
    // followed by a space.
    const auto general = runVordctl({"--help"});
    EXPECT_EQ(general.status, 0);
    for (const char* command : commands)
        EXPECT_NE(general.out.find(std::string("\n  ") + command + " "), std::string::npos)
            << command;
}

TEST(CommandLine, TheRealProgramAnswersVersionAndRefusesWithStatusTwo) {
    // Runs the built executable directly; its version line is "vordctl " followed by kVordVersion
    // and a newline.
    const auto version = testing_support::runToEnd({VORDCTL_EXECUTABLE, "--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out, "vordctl " + std::string(kVordVersion) + "\n");
    // The real program refuses an unknown command exactly as the in-test runs do: status 2,
    // nothing on standard output, the message and kTry.
    const auto bad = testing_support::runToEnd({VORDCTL_EXECUTABLE, "frobnicate"});
    EXPECT_EQ(bad.exitStatus, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "vordctl: unknown command 'frobnicate'" + kTry);
}

TEST(CommandLine, TheConnectionComesFromTheEnvironmentUnlessGiven) {
    // With the environment unset (nullptr) or empty, the connection falls back to
    // serialPort:COM3/38400/8/2. A non-empty environment value is used, and -c or --connection=
    // overrides it.
    EXPECT_EQ(parsed({"read"})->global.connection, "serialPort:COM3/38400/8/2");
    EXPECT_EQ(parsed({"read"}, "")->global.connection, "serialPort:COM3/38400/8/2");
    EXPECT_EQ(parsed({"read"}, "tcp:10.0.0.5:502")->global.connection, "tcp:10.0.0.5:502");
    EXPECT_EQ(parsed({"-c", "tcp:h:1", "read"}, "tcp:10.0.0.5:502")->global.connection, "tcp:h:1");
    EXPECT_EQ(parsed({"read", "--connection=tcp:h:2"})->global.connection, "tcp:h:2");
    // An environment value that is not UTF-8 is refused with the same problem text as a bad -c
    // value.
    const auto refused = vordctl::parseOptions(std::vector<std::string>{"read"}, "tcp:\xff");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.problem(), "the connection text is not UTF-8 text");
    EXPECT_EQ(parsed({"read"})->global.address, 1);
    EXPECT_EQ(parsed({"-a$1F", "read"})->global.address, 31); // the window's integer rule
    // Without --from or --to, scan covers the whole range of 1 to 247.
    EXPECT_EQ(parsed({"scan"})->scan.from, 1);
    EXPECT_EQ(parsed({"scan"})->scan.to, 247);
    // Clone addresses use the integer rule too, so "0x7" becomes 7 and the order given is kept.
    EXPECT_EQ(parsed({"clone", "f", "2", "0x7", "9"})->clone.addresses,
              (std::vector<std::int32_t>{2, 7, 9}));
    // After "--", "-odd name" is taken as a file name rather than an option.
    EXPECT_EQ(parsed({"write", "--", "-odd name"})->write.files,
              std::vector<std::string>{"-odd name"});
    // The -a before "--" is still read. After "--", "write" is taken as the command and "-a" as
    // its file.
    const auto afterEnd = parsed({"-a", "7", "--", "write", "-a"});
    EXPECT_EQ(afterEnd->command, vordctl::Command::Write);
    EXPECT_EQ(afterEnd->global.address, 7);
    EXPECT_EQ(afterEnd->write.files, std::vector<std::string>{"-a"});
    EXPECT_EQ(parsed({"-a", "2", "read", "-a", "3"})->global.address, 3); // the last one given
    // Decimal as the window reads it, where a leading 0 would be octal to CLI11.
    EXPECT_EQ(parsed({"--timeout", "010", "read"})->global.timeout, 10);
    // --watch accepts the "=" form alongside --csv.
    EXPECT_EQ(parsed({"inputs", "--watch=250", "--csv"})->inputs.watch, 250);
}

// When help is asked for, an option that belongs to another command, such as --flash after "help
// read", is let through. An option that no command knows, such as --bogus, is still refused with
// status 2.
TEST(CommandLine, AskingForHelpLetsAnotherCommandsOptionsBe) {
    const auto help = parsed({"help", "read", "--flash"});
    EXPECT_TRUE(help->global.help);
    EXPECT_EQ(help->command, vordctl::Command::Read);
    EXPECT_TRUE(parsed({"--json", "--help"})->global.help);
    const auto ran = runVordctl({"write", "--help", "--bogus"});
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, "vordctl: unknown option '--bogus'" + kTry);
}

// "$7F" and "127" both give 127, "x10" and "0x10" both give 16, and "-0" gives 0; each value lands
// in a signed byte.
TEST(CommandLine, OutputValuesAreTakenByTheWindowsIntegerRuleWithinASignedByte) {
    // Values outside -128 to 127 are refused (see the table above), never narrowed.
    EXPECT_EQ(parsed({"outputs", "127", "-128", "$7F", "x10", "0x10", "-0"})->outputs.outputs,
              (std::array<std::int8_t, 6>{127, -128, 127, 16, 16, 0}));
}
