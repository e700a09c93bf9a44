/*
 * Tests the simulator's command-line parsing. parseOptions turns a list of argument strings into
 * either an Options value or a worded problem, and the tests read its fields back. They also check
 * the helpers that derive values from it: busSetting, lineOf, sentAt, flashFileOf and usage.
 * Accepted lists are checked field by field, and rejected lists against the exact problem text, so
 * rewording any message means changing the expectations here too. The help text is checked against
 * each listed option name and against each entry of kFaultKinds, so usage() has to mention them.
 */
#include "simulator/Options.h"

#include "serial/SerialLine.h"
#include "simulator/Poller.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using simulator::parseOptions;

namespace simulator {
// For the messages of failed comparisons.
void PrintTo(const LineSetting& line, std::ostream* out) {
    *out << device::settingText(line);
}
// Prints the address, then "@" and the setting text only when the module carries a line of its
// own. A failed comparison then shows which modules had one.
void PrintTo(const ModuleAt& module, std::ostream* out) {
    *out << module.address << (module.line ? "@" + device::settingText(*module.line) : "");
}
} // namespace simulator

namespace {

// Takes the vector by value so each test can pass a braced list of string literals. The result
// tests false on a failed parse and then carries problem().
com::Outcome<simulator::Options> parse(std::vector<std::string> arguments) {
    return parseOptions(arguments);
}

} // namespace

TEST(Options, ChoosesTheLinks) {
    // With no arguments the parser falls back to the pseudo-terminal and a single module at
    // address 1 with no line of its own, and it keeps the default idle and client limits.
    const auto none = parse({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->pty);
    EXPECT_FALSE(none->tcpPort);
    EXPECT_EQ(none->modules, (std::vector<simulator::ModuleAt>{{1, {}}}));
    EXPECT_EQ(none->idleSeconds, simulator::kDefaultIdleSeconds);
    EXPECT_EQ(none->maxClients, simulator::kDefaultMaxClients);
    EXPECT_TRUE(none->faults.empty());
    EXPECT_TRUE(none->poll.empty());

    // tcpPort is optional, so port 0 counts as given while the empty list leaves it unset. --tcp
    // alone turns the pseudo-terminal off, and without --listen the address is 127.0.0.1.
    const auto tcp = parse({"--tcp", "0", "--address=17", "--flash", "f.bin", "--trace"});
    ASSERT_TRUE(tcp);
    EXPECT_FALSE(tcp->pty);
    EXPECT_EQ(tcp->tcpPort, 0);
    EXPECT_EQ(tcp->listen, "127.0.0.1");
    EXPECT_EQ(tcp->modules, (std::vector<simulator::ModuleAt>{{17, {}}}));
    EXPECT_EQ(tcp->flash, "f.bin");
    EXPECT_TRUE(tcp->trace);

    // --rtu-tcp fills rtuTcpPort and leaves tcpPort unset, and it also turns the pseudo-terminal
    // off.
    const auto rtuTcp = parse({"--rtu-tcp", "0", "--listen", "::1"});
    ASSERT_TRUE(rtuTcp);
    EXPECT_FALSE(rtuTcp->pty);
    EXPECT_FALSE(rtuTcp->tcpPort);
    EXPECT_EQ(rtuTcp->rtuTcpPort, 0);
    EXPECT_EQ(rtuTcp->listen, "::1");
    // gatewayMs is optional like the ports: --gateway 0 stores 0, while leaving the option out
    // leaves it empty, as the check just below shows.
    const auto gateway = parse({"--tcp", "0", "--gateway", "0", "--gateway-gap=150"});
    ASSERT_TRUE(gateway);
    EXPECT_EQ(gateway->gatewayMs, 0);
    EXPECT_EQ(gateway->gatewayGapMs, 150);
    EXPECT_FALSE(parse({"--tcp", "0"})->gatewayMs);
    // --echo does not displace the pseudo-terminal, and the damage count is only accepted with
    // --echo present.
    const auto echo = parse({"--echo", "--echo-damage", "3"});
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->pty);
    EXPECT_EQ(echo->echoDamage, 3);

    // Unlike --tcp given alone above, adding --alias keeps the pseudo-terminal served. Both the
    // "--tcp=1502" and the separate-value forms are read.
    const auto alias = parse({"--tcp=1502", "--alias", "COM12", "--listen", "0.0.0.0"});
    ASSERT_TRUE(alias);
    EXPECT_TRUE(alias->pty);
    EXPECT_EQ(alias->alias, "COM12");
    EXPECT_EQ(alias->listen, "0.0.0.0");

    // One --address value lists several modules, kept in the given order. Each --fault, in either
    // form, appends one entry whose text is the value as written. An idle timeout of 0 is
    // accepted.
    const auto bus =
        parse({"--tcp", "0", "--listen", "::1", "--address", "9,2,7", "--fault", "silent@2",
               "--fault=late=5", "--idle-timeout", "0", "--max-clients=3", "--version"});
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->listen, "::1");
    EXPECT_EQ(bus->modules, (std::vector<simulator::ModuleAt>{{9, {}}, {2, {}}, {7, {}}}));
    ASSERT_EQ(bus->faults.size(), 2u);
    EXPECT_EQ(bus->faults[1].text, "late=5");
    EXPECT_EQ(bus->idleSeconds, 0);
    EXPECT_EQ(bus->maxClients, 3);
    EXPECT_TRUE(bus->version);
    // --parity is stored as the single character given. It is only accepted together with --paced,
    // as the rejections below show.
    const auto paced = parse({"--paced", "--alias", "COM2", "--parity=E"});
    EXPECT_TRUE(paced->paced);
    EXPECT_EQ(paced->parity, 'E');
    // --type and --revision are optional numbers from 0 to 255. Revision 0 is a value, while an
    // absent --type leaves type unset.
    const auto kind = parse({"--type", "19", "--revision=0"});
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->type, 19);
    EXPECT_EQ(kind->revision, 0);
    EXPECT_FALSE(parse({})->type);
    // Given twice, --poll keeps only the later plan rather than joining the two, so the first
    // plan's read step is gone.
    const auto polled = parse({"--poll", "read 1@2 every 1s", "--poll=write 3@4-5 every 0ms"});
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->poll, *simulator::parsePollPlan("write 3@4-5 every 0ms"));
}

TEST(Options, SharesThePseudoTerminalsLineAmongHubEndpoints) {
    // --hub 2 adds two endpoints sharing the pseudo-terminal's line. The first --alias names the
    // pseudo-terminal and the later ones go, in order, into hubAliases.
    const auto hub = parse({"--hub", "2", "--alias", "COM3", "--alias=COM4", "--echo", "--chunk",
                            "20", "--poll", "read 2@3,7 every 100ms"});
    ASSERT_TRUE(hub) << hub.problem();
    EXPECT_TRUE(hub->pty);
    EXPECT_TRUE(hub->wired());
    EXPECT_EQ(hub->hub, 2);
    EXPECT_EQ(hub->alias, "COM3");
    EXPECT_EQ(hub->hubAliases, (std::vector<std::string>{"COM4"}));
    EXPECT_TRUE(hub->echo);
    EXPECT_EQ(hub->chunkMs, 20);
    EXPECT_EQ(hub->poll, *simulator::parsePollPlan("read 2@3,7 every 100ms"));
    // An empty list leaves wired() false. The loop below shows that any one of --hub, --echo,
    // --chunk or --poll makes it true, even beside --tcp.
    EXPECT_FALSE(parse({})->wired());
    // Each of them alone shares the line, and with --tcp still serves the pseudo-terminal.
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"--hub", "0", "--tcp", "0"},
                                               {"--echo", "--tcp", "0"},
                                               {"--chunk", "5", "--tcp", "0"},
                                               {"--poll", "read 2@1 every 1s", "--tcp", "0"}}) {
        // Names the argument list in any failure message, since the four cases share one body.
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto one = parse(arguments);
        ASSERT_TRUE(one) << one.problem();
        EXPECT_TRUE(one->wired());
        EXPECT_TRUE(one->pty);
    }
    // With --paced and no --line, busSetting gives 38400 baud, 8 data bits, 2 stop bits and the
    // --parity character. With --line it gives that line, parity included, even without --paced.
    EXPECT_EQ(simulator::busSetting(*parse({"--paced", "--parity", "O"})),
              (simulator::LineSetting{38400, 8, 2, 'O'}));
    EXPECT_EQ(simulator::busSetting(*parse({"--line", "9600/8/1/E"})),
              (simulator::LineSetting{9600, 8, 1, 'E'}));
}

TEST(Options, SetsTheBusLineAndEachModulesOwn) {
    using simulator::LineSetting;
    using simulator::ModuleAt;
    // Without --line and @ every module reads any setting.
    const auto any = parse({"--address", "4,9"});
    ASSERT_TRUE(any);
    EXPECT_FALSE(any->line);
    // With neither --line nor a module's own @ setting, lineOf has no setting to give.
    EXPECT_FALSE(simulator::lineOf(*any, any->modules[1]));

    // Each case gives the arguments, the bus line expected from --line (or none), the modules in
    // order with their own lines, and the bus parity. In the third case there is no --line, so the
    // bus parity stays N. Module 9 writes O itself, and address 4 is kept twice because duplicates
    // are not merged.
    const struct {
        std::vector<std::string> arguments;
        std::optional<LineSetting> line;
        std::vector<ModuleAt> modules;
        char parity; // the bus's, which --paced counts
    } cases[] = {
        {{"--line", "9600/8/1"}, LineSetting{9600, 8, 1, 'N'}, {{1, {}}}, 'N'},
        {{"--line=19200/7/2/E", "--address", "4,9@9600/8/2"},
         LineSetting{19200, 7, 2, 'E'},
         {{4, {}}, {9, LineSetting{9600, 8, 2, 'E'}}}, // a parity not written is the bus's
         'E'},
        {{"--address", "4,9@9600/8/2/O,4"},
         std::nullopt,
         {{4, {}}, {9, LineSetting{9600, 8, 2, 'O'}}, {4, {}}},
         'N'},
        // --parity alone fills in the parities not written, and may agree with --line's.
        {{"--paced", "--parity", "O", "--line", "9600/8/1", "--address", "2@1200/8/2"},
         LineSetting{9600, 8, 1, 'O'},
         {{2, LineSetting{1200, 8, 2, 'O'}}},
         'O'},
        {{"--paced", "--parity", "E", "--line", "9600/8/1/E"},
         LineSetting{9600, 8, 1, 'E'},
         {{1, {}}},
         'E'},
        {{"--address", "12,12", "--tcp", "0"}, std::nullopt, {{12, {}}, {12, {}}}, 'N'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        // A rejected case stops here with its problem text, so the field checks never read a
        // failed parse.
        const auto options = parse(c.arguments);
        ASSERT_TRUE(options) << options.problem();
        EXPECT_EQ(options->line, c.line);
        EXPECT_EQ(options->modules, c.modules);
        EXPECT_EQ(options->parity, c.parity);
        // A module's line is its own when it has one, and the bus's otherwise. In the first case
        // module 1 gets 9600/8/1/N from --line.
        for (const auto& module : options->modules)
            EXPECT_EQ(simulator::lineOf(*options, module), module.line ? module.line : c.line);
    }

    // A request counts as sent at the client's speed and stop bits, and the bus's data bits
    // and parity.
    EXPECT_EQ(simulator::sentAt(*parse({"--line", "9600/7/1/E"}), 38400, 2),
              (LineSetting{38400, 7, 2, 'E'}));
    // Without --line the bus contributes 8 data bits and parity N, so a client at 1200 baud with 1
    // stop bit is taken as 1200/8/1/N.
    EXPECT_EQ(simulator::sentAt(*any, 1200, 1), (LineSetting{1200, 8, 1, 'N'}));
}

TEST(Options, NamesOneFlashFilePerModuleOnABus) {
    // With the default single module, --flash names the flash file itself.
    const auto one = parse({"--flash", "state/flash.bin"});
    EXPECT_EQ(simulator::flashFileOf(*one, 1), "state/flash.bin");
    // With several modules, --flash names a directory holding module-ADDRESS.bin per module, so
    // address 7 under state gives state/module-7.bin. Without --flash the name is empty.
    const auto bus = parse({"--flash", "state", "--address", "2,7"});
    EXPECT_EQ(simulator::flashFileOf(*bus, 7), "state/module-7.bin");
    EXPECT_EQ(simulator::flashFileOf(*parse({"--address", "2,7"}), 7), "");
}

TEST(Options, RejectsWhatCannotRun) {
    // Prefixes shared by several messages. Each case appends the offending value in single quotes.
    const std::string addresses = "option '--address' takes numbers from 1 to 247 separated by "
                                  "commas, each N or N@BAUD/DATA/STOP[/PARITY], not ";
    const std::string port = "option '--tcp' takes a port from 0 to 65535, not ";
    const std::string ip = "option '--listen' takes an IPv4 or IPv6 address, not ";
    const std::string com = "option '--alias' takes a name COMn with n from 1, not ";
    // Pairs of an argument list and the exact problem text. Some options are refused for what else
    // is absent or present: --listen, --gateway, --gateway-gap, --echo-damage, --parity and
    // --paced each depend on another option. Duplicate addresses are refused only once --flash
    // would name one file per address.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rejected = {
        {{"--tcp"}, "option '--tcp' needs a value"},
        {{"--tcp", "65536"}, port + "'65536'"},
        {{"--tcp", "-1"}, port + "'-1'"},
        {{"--tcp", "12x"}, port + "'12x'"},
        {{"--address", "0"}, addresses + "'0'"},
        {{"--address", "248"}, addresses + "'248'"},
        {{"--alias", "COM0"}, com + "'COM0'"},
        {{"--alias", "ttyS0"}, com + "'ttyS0'"},
        {{"--listen", "localhost", "--tcp", "0"}, ip + "'localhost'"},
        {{"--listen", "127.0.0.1"}, "option '--listen' needs '--tcp' or '--rtu-tcp'"},
        {{"--rtu-tcp"}, "option '--rtu-tcp' needs a value"},
        {{"--rtu-tcp", "70000"}, "option '--rtu-tcp' takes a port from 0 to 65535, not '70000'"},
        {{"--echo-damage", "2"}, "option '--echo-damage' needs '--echo'"},
        {{"--echo", "--echo-damage", "0"},
         "option '--echo-damage' takes a number from 1 to 1000000, not '0'"},
        {{"--gateway", "50"}, "option '--gateway' needs '--tcp'"},
        {{"--rtu-tcp", "0", "--gateway-gap", "50"}, "option '--gateway-gap' needs '--tcp'"},
        {{"--tcp", "0", "--gateway", "-1"},
         "option '--gateway' takes milliseconds from 0 to 60000, not '-1'"},
        {{"--tcp", "0", "--gateway-gap", "0"},
         "option '--gateway-gap' takes milliseconds from 1 to 60000, not '0'"},
        {{"--fault", "zeros=17"},
         "option '--fault': 'zeros=17': zeros= needs a number from 1 to 16, not '17'"},
        {{"--fault", "silent@every=0"},
         "option '--fault': 'silent@every=0': @every= needs a number of requests from 1, not '0'"},
        {{"--paced", "--rtu-tcp", "0"},
         "option '--paced' is for the pseudo-terminal, which '--rtu-tcp' alone does not serve"},
        {{"--trace=yes"}, "option '--trace' takes no value"},
        {{"--flash", ""}, "option '--flash' needs a file name"},
        {{"--flash="}, "option '--flash' needs a file name"},
        {{"--verbose"}, "unknown option '--verbose'"},
        {{"--address", "2@"},
         "option '--address': '2@': module 2: a line setting is BAUD/DATA/STOP[/PARITY], not ''"},
        {{"--address", "@9600/8/1"}, addresses + "'@9600/8/1'"},
        {{"--address", "2,"}, addresses + "'2,'"},
        {{"--address", ",2"}, addresses + "',2'"},
        {{"--address", "2;7"}, addresses + "'2;7'"},
        {{"--fault", "bogus"}, "option '--fault': 'bogus': unknown fault 'bogus'"},
        {{"--fault", "late"}, "option '--fault': 'late': late needs a value: late=N"},
        {{"--fault"}, "option '--fault' needs a value"},
        {{"--idle-timeout", "-1"},
         "option '--idle-timeout' takes seconds from 0 to 86400, not '-1'"},
        {{"--max-clients", "0"}, "option '--max-clients' takes a number from 1 to 1000, not '0'"},
        {{"--type", "256"}, "option '--type' takes a number from 0 to 255, not '256'"},
        {{"--revision", "-1"}, "option '--revision' takes a number from 0 to 255, not '-1'"},
        {{"--listen", "::1::2", "--tcp", "0"}, ip + "'::1::2'"},
        {{"--paced", "--tcp", "0"},
         "option '--paced' is for the pseudo-terminal, which '--tcp' alone does not serve"},
        {{"--version=1"}, "option '--version' takes no value"},
        {{"--parity", "E"}, "option '--parity' needs '--paced'"},
        {{"--paced", "--parity", "even"}, "option '--parity' takes N, E or O, not 'even'"},
        {{"--line", "9601/8/1"},
         "option '--line': '9601/8/1': baud '9601' is no rate a Linux line takes: " +
             serial::baudRatesText()},
        {{"--line", "9600/4/1"}, "option '--line': '9600/4/1': data bits are 5 to 8, not '4'"},
        {{"--line", "9600/8/3"}, "option '--line': '9600/8/3': stop bits are 1 or 2, not '3'"},
        {{"--line", "9600/8/1/M"}, "option '--line': '9600/8/1/M': parity is N, E or O, not 'M'"},
        {{"--line", "9600/8"},
         "option '--line': '9600/8': a line setting is BAUD/DATA/STOP[/PARITY], not '9600/8'"},
        {{"--line", "9600/8/1/N/x"},
         "option '--line': '9600/8/1/N/x': a line setting is BAUD/DATA/STOP[/PARITY], not "
         "'9600/8/1/N/x'"},
        {{"--line"}, "option '--line' needs a value"},
        {{"--address", "4,9@9600/9/2"},
         "option '--address': '4,9@9600/9/2': module 9: data bits are 5 to 8, not '9'"},
        {{"--address", "9@9600/8/2/e"},
         "option '--address': '9@9600/8/2/e': module 9: parity is N, E or O, not 'e'"},
        {{"--paced", "--parity", "E", "--line", "9600/8/1/O"},
         "options '--parity' and '--line' name different parities, 'E' and 'O'"},
        {{"--address", "3,12,12", "--flash", "state"},
         "option '--flash' keeps each module's flash by its address, and '--address' gives 12 "
         "twice"},
        // It takes no arguments; a plan is one value, not the start of a list.
        {{"COM3"}, "unexpected argument 'COM3'"},
        {{"--", "--tcp"}, "unexpected argument '--tcp'"},
        {{"--fault", "silent", "twice"}, "unexpected argument 'twice'"},
        {{"--poll", "read 2@3 every 1x"},
         "option '--poll': 'read 2@3 every 1x': period '1x' in 'read 2@3 every 1x' is not a time "
         "from 0ms to 3600s in ms or s, such as 100ms or 1s"},
        {{"--poll"}, "option '--poll' needs a value"},
        {{"--hub", "33"}, "option '--hub' takes a number from 0 to 32, not '33'"},
        {{"--alias", "COM3", "--alias", "COM4"},
         "option '--alias' is given 2 times, but there is one pseudo-terminal: add endpoints "
         "with '--hub N', one for each alias after the first"},
        {{"--hub", "1", "--alias", "COM3", "--alias", "COM4", "--alias", "COM5"},
         "option '--alias' is given 3 times, but there are 2 endpoints, the pseudo-terminal and "
         "'--hub 1': give one alias for each at most"},
        {{"--poll", "bogus"},
         "option '--poll': 'bogus': " + simulator::parsePollPlan("bogus").problem()},
        {{"--hub", "1", "--alias", "COM3", "--alias", "COM3"},
         "option '--alias' gives COM3 twice; each endpoint needs a name of its own"},
        {{"--hub", "1", "--alias", "COM3", "--alias", "tty1"}, com + "'tty1'"},
        {{"--chunk", "0"}, "option '--chunk' takes milliseconds from 1 to 10000, not '0'"},
    };
    // ASSERT_FALSE stops at the first list that parses, so problem() is only read from failures.
    // The printed arguments identify the case.
    for (const auto& [arguments, message] : rejected) {
        const auto parsed = parse(arguments);
        ASSERT_FALSE(parsed) << testing::PrintToString(arguments);
        EXPECT_EQ(parsed.problem(), message) << testing::PrintToString(arguments);
    }
}

TEST(Options, NumbersAreDecimalAndTheLastValueGivenCounts) {
    // CLI11 alone would read 010 as octal 8.
    const auto options = parse({"--tcp", "010", "--max-clients", "5", "--max-clients=7"});
    ASSERT_TRUE(options);
    // 010 is taken as decimal ten, and of the two --max-clients values the later one, 7, is kept.
    EXPECT_EQ(options->tcpPort, 10);
    EXPECT_EQ(options->maxClients, 7);
}

TEST(Options, HelpNamesEveryOption) {
    // --help parses successfully and sets the help flag rather than producing a problem.
    const auto help = parse({"--help"});
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->help);
    // Each listed option has to appear in the help by its full name. A missing one is reported by
    // name.
    const std::string text = simulator::usage();
    for (const char* option :
         {"--pty",   "--alias",  "--tcp",   "--listen", "--address",      "--flash",
          "--live",  "--trace",  "--help",  "--fault",  "--idle-timeout", "--max-clients",
          "--paced", "--parity", "--line",  "--type",   "--revision",     "--version",
          "--hub",   "--echo",   "--chunk", "--poll"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

TEST(Options, HelpDescribesEveryFaultKindFromItsTable) {
    // The help wraps its lines: compare word by word.
    auto words = [](std::string_view text) {
        // Keeps one space between words and drops newlines and repeated spaces, so "a\n  b"
        // becomes "a b". Leading separators vanish because out is still empty.
        std::string out;
        for (const char c : text)
            if (c != ' ' && c != '\n')
                out += c;
            else if (!out.empty() && out.back() != ' ')
                out += ' ';
        return out;
    };
    const std::string text = words(simulator::usage());
    for (const auto& kind : simulator::kFaultKinds) {
        SCOPED_TRACE(std::string(kind.name));
        // Kinds that take an argument show their range as "from LOWEST to HIGHEST", and their
        // description is then followed by a semicolon. Kinds without an argument have neither.
        const std::string range =
            kind.argument == simulator::FaultArgument::None
                ? ""
                : " from " + std::to_string(kind.lowest) + " to " + std::to_string(kind.highest);
        // The search starts at the kind's name preceded by a space. The description and range must
        // therefore come after its first such mention, not anywhere in the text.
        const auto at = text.find(" " + std::string(kind.name));
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(text.find(words(kind.does) + (range.empty() ? "" : ";"), at), std::string::npos);
        EXPECT_NE(text.find(range, at), std::string::npos);
    }
}
