// vordctl find and scan against real simulated buses: several links at once, modules at their
// own line settings, late answers, two modules at one address, noise, a gateway, a port that
// goes away in the middle.

#include "ChildProcess.h"
#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <regex>
#include <set>
#include <sys/wait.h>

using testing_support::Child;
using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::Spawn;
using testing_support::TempDir;

namespace {

// What `find --json` printed, taken apart by the fixed shape of its lines.
struct FindResult {
    struct Module {
        std::string connection;
        int address;
        std::string type, revision;
        double answerMs;
    };
    struct Collision {
        std::string connection;
        int address;
        std::string why;
    };
    struct Link {
        std::string connection;
        int settingsTried;
        bool complete;
        std::string failure;
    };
    std::vector<Module> modules;
    std::vector<Collision> collisions;
    std::vector<std::string> hints; // connection: why
    std::vector<Link> links;

    std::vector<Module> on(const std::string& connectionStart) const {
        std::vector<Module> found;
        for (const auto& m : modules)
            if (m.connection.rfind(connectionStart, 0) == 0)
                found.push_back(m);
        return found;
    }
};

FindResult parseFind(const std::string& json) {
    FindResult r;
    const std::regex module(
        R"re(\{"connection": "([^"]*)", "address": (\d+), "type": (\w+), "revision": (\w+), "answer_ms": ([\d.]+)\})re");
    const std::regex collision(
        R"re(\{"connection": "([^"]*)", "address": (\d+), "why": "([^"]*)"\})re");
    const std::regex hint(R"re(\{"connection": "([^"]*)", "why": "([^"]*)"\})re");
    const std::regex link(
        R"re(\{"connection": "([^"]*)", "settings_tried": (\d+), "complete": (true|false)(, "failure": "([^"]*)")?\})re");
    std::istringstream lines(json);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, module))
            r.modules.push_back({m[1], std::stoi(m[2]), m[3], m[4], std::stod(m[5])});
        else if (std::regex_search(line, m, collision))
            r.collisions.push_back({m[1], std::stoi(m[2]), m[3]});
        else if (std::regex_search(line, m, link))
            r.links.push_back({m[1], std::stoi(m[2]), m[3] == "true", m[5]});
        else if (std::regex_search(line, m, hint))
            r.hints.push_back(std::string(m[1]) + ": " + std::string(m[2]));
    }
    return r;
}

std::vector<int> addressesOf(const std::vector<FindResult::Module>& modules) {
    std::vector<int> addresses;
    for (const auto& m : modules)
        addresses.push_back(m.address);
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

std::string tcpOf(const SimulatorProcess& s) {
    return "tcp:127.0.0.1:" + std::to_string(s.tcpPort());
}

// Every bus of the table swept at once by one find: each finds what it holds and nothing else.
TEST(Find, EveryBusOfATableIsSweptAtOnceAndEachFindsWhatItHolds) {
    struct Row {
        const char* name;
        std::vector<std::string> simulator;
        std::string setting;        // where its modules are found; empty for the gateway
        std::vector<int> addresses; // found there
        int collision = 0;          // an address named as shared, 0 for none
        std::string hint;           // a part of a hint for this link, empty for none
    };
    const std::vector<Row> rows = {
        {"two modules at 9600 8N1",
         {"--line", "9600/8/1", "--address", "3,5"},
         "9600/8/1/N",
         {3, 5},
         0,
         ""},
        {"one that answers 255 ms late, at 19200 8N2",
         {"--paced", "--line", "19200/8/2", "--address", "4", "--fault", "late=255"},
         "19200/8/2/N",
         {4},
         0,
         ""},
        {"two modules at one address beside one alone, at 38400 8N1",
         {"--line", "38400/8/1", "--address", "2,6,6"},
         "38400/8/1/N",
         {2},
         6,
         ""},
        {"one that sends noise at every other setting, at 57600 8N1",
         {"--line", "57600/8/1", "--address", "7", "--fault", "noise"},
         "57600/8/1/N",
         {7},
         0,
         "bytes that make no frame at address 7: something is there at a nearby setting"},
        {"a gateway with two units", {"--tcp", "0", "--address", "2,8"}, "", {2, 8}, 0, ""},
    };
    std::vector<std::unique_ptr<SimulatorProcess>> buses;
    std::vector<std::string> arguments{"find", "--units", "1-8", "--quick", "--json"};
    for (const auto& row : rows) {
        buses.push_back(std::make_unique<SimulatorProcess>(row.simulator));
        ASSERT_TRUE(buses.back()->ready()) << row.name;
        arguments.push_back("-c");
        arguments.push_back(row.setting.empty() ? tcpOf(*buses.back()) : buses.back()->pty());
    }
    const auto ran = runVordctl(arguments);
    EXPECT_EQ(ran.status, 1) << ran.err; // a collision was named
    const FindResult found = parseFind(ran.out);
    ASSERT_EQ(found.links.size(), rows.size()) << ran.out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string connection = row.setting.empty()
                                           ? tcpOf(*buses[i])
                                           : "serialPort:" + buses[i]->pty() + "/" + row.setting;
        const std::string link =
            row.setting.empty() ? connection : "serialPort:" + buses[i]->pty() + "/";
        EXPECT_EQ(addressesOf(found.on(link)), row.addresses) << ran.out;
        for (const auto& m : found.on(link))
            EXPECT_EQ(m.connection, connection);
        EXPECT_TRUE(found.links[i].complete);
        std::vector<int> shared;
        for (const auto& c : found.collisions)
            if (c.connection.rfind(link, 0) == 0)
                shared.push_back(c.address);
        EXPECT_EQ(shared, row.collision ? std::vector<int>{row.collision} : std::vector<int>{})
            << ran.out;
        bool hinted = false;
        for (const auto& h : found.hints)
            hinted = hinted || (h.rfind(link, 0) == 0 && !row.hint.empty() &&
                                h.find(row.hint) != std::string::npos);
        EXPECT_EQ(hinted, !row.hint.empty()) << ran.out;
    }
    const auto late = found.on("serialPort:" + buses[1]->pty() + "/");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_GE(late[0].answerMs, 250.0);
    EXPECT_LT(late[0].answerMs, 1000.0);
    for (const auto& c : found.collisions)
        EXPECT_NE(c.why.find("two modules may share address 6"), std::string::npos) << c.why;
}

TEST(Find, AGatewaysUnitsAreFoundAndExpectStopsOnceEnoughAre) {
    SimulatorProcess gateway({"--tcp", "0", "--address", "2,9"});
    ASSERT_TRUE(gateway.ready());
    const auto all = runVordctl(
        {"find", "-c", tcpOf(gateway), "--units", "1-12", "--answer-delay", "30", "--json"});
    ASSERT_EQ(all.status, 0) << all.err;
    const FindResult found = parseFind(all.out);
    ASSERT_EQ(found.modules.size(), 2u) << all.out;
    EXPECT_EQ(addressesOf(found.modules), (std::vector<int>{2, 9}));
    for (const auto& m : found.modules) {
        EXPECT_EQ(m.connection, tcpOf(gateway)); // ready to paste into the window
        EXPECT_EQ(m.type, "18");
        EXPECT_EQ(m.revision, "1");
    }
    ASSERT_EQ(found.links.size(), 1u);
    EXPECT_TRUE(found.links[0].complete);

    // Stopped at the first, address 10 to 12 and 3 to 8 are never asked.
    const auto one = runVordctl({"find", "-c", tcpOf(gateway), "--units", "1-12", "--expect", "1",
                                 "--answer-delay", "30", "--json"});
    ASSERT_EQ(one.status, 0) << one.err;
    const FindResult early = parseFind(one.out);
    EXPECT_EQ(addressesOf(early.modules), (std::vector<int>{2}));
    ASSERT_EQ(early.links.size(), 1u);
    EXPECT_FALSE(early.links[0].complete);
}

TEST(Find, AModuleThatAnswersAfterItsWaitIsHeardConfirmedAndTimedByAQuickPass) {
    SimulatorProcess bus({"--paced", "--address", "3", "--fault", "late=255"});
    ASSERT_TRUE(bus.ready());
    const auto ran = runVordctl({"find", "-c", bus.pty(), "--units", "1-5", "--quick", "--json"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const FindResult found = parseFind(ran.out);
    ASSERT_EQ(found.modules.size(), 1u) << ran.out;
    EXPECT_EQ(found.modules[0].address, 3);
    EXPECT_EQ(found.modules[0].connection, "serialPort:" + bus.pty() + "/38400/8/2/N");
    EXPECT_GE(found.modules[0].answerMs, 250.0);
    EXPECT_LT(found.modules[0].answerMs, 1000.0);

    // scan at a wait shorter than the module's names it and the wait that would catch it.
    const auto scan = runVordctl(
        {"-c", "serialPort:" + bus.pty() + "/38400/8/2", "scan", "--to", "5", "--timeout", "150"});
    EXPECT_EQ(scan.status, 1);
    EXPECT_EQ(scan.out, "");
    // The module's own 255 ms, and whatever a loaded machine adds; the suggested wait covers it.
    std::smatch named;
    ASSERT_TRUE(std::regex_search(
        scan.err, named,
        std::regex("vordctl scan: address 3 answered after ([0-9]+\\.[0-9]) ms, later than the "
                   "wait of 150 ms; --timeout ([0-9]+) would catch it\n")))
        << scan.err;
    const double answered = std::stod(named[1]);
    EXPECT_GE(answered, 250.0);
    EXPECT_LT(answered, 1000.0);
    EXPECT_GE(std::stoi(named[2]), answered);
    EXPECT_EQ(std::stoi(named[2]) % 10, 0);
    EXPECT_NE(scan.err.find("no module answered at addresses 1 to 5 within 150 ms; 1 answered "
                            "later, named above"),
              std::string::npos)
        << scan.err;
}

// The requests the simulator's trace shows it was sent, once it has ended.
int requestsSeen(SimulatorProcess& bus) {
    bus.stop(SIGTERM);
    int requests = 0;
    for (auto line = bus.nextLine(std::chrono::seconds(5)); line;
         line = bus.nextLine(std::chrono::seconds(5)))
        requests += line->find(" rtu rx ") != std::string::npos ? 1 : 0;
    return requests;
}

TEST(Find, AModuleAtALikelyAddressIsFoundByTheFirstPassAtAFractionOfTheFullSweep) {
    // 4800/8/1/N is the 28th setting of the order.
    SimulatorProcess bus({"--line", "4800/8/1", "--address", "2", "--trace"});
    ASSERT_TRUE(bus.ready());
    const auto ran = runVordctl({"find", "-c", bus.pty(), "--units", "1-30", "--likely", "30",
                                 "--answer-delay", "50", "--json"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const FindResult found = parseFind(ran.out);
    ASSERT_EQ(found.modules.size(), 1u) << ran.out;
    EXPECT_EQ(found.modules[0].address, 2);
    EXPECT_EQ(found.modules[0].connection, "serialPort:" + bus.pty() + "/4800/8/1/N");
    ASSERT_EQ(found.links.size(), 1u);
    EXPECT_TRUE(found.links[0].complete);
    EXPECT_EQ(found.links[0].settingsTried, 28);
    // 30, 1 and 2 at the 27 settings before, then 1 to 30 once at the bus's: 111, where the
    // sweep of every address at every setting would have sent 28 × 30. A loaded machine may
    // delay an answer past its wait, which is then asked once more.
    const int requests = requestsSeen(bus);
    EXPECT_GE(requests, 27 * 3 + 30);
    EXPECT_LE(requests, 27 * 3 + 30 + 2);
}

TEST(Find, TheEarlySilenceLosesNoModuleThatAnswersWithinItsAnswerDelay) {
    // At 1200 baud the request takes 73 ms and the gap that ends it 32 ms: a module 215 ms
    // late begins its answer 329 ms after the request was written, long after a first-byte
    // bound without the request's own time (256 ms), well within the rule's (370 ms). One at
    // the longest answer delay, 255 ms, is found too, in its wait or heard late at worst.
    const struct {
        const char* late;
        bool inItsWait;
    } rows[] = {{"late=215", true}, {"late=255", false}};
    // The simulator's own answer is late by as much again as a busy machine holds it up, which
    // no real module is: a row passes when one of a few attempts shows it, and a bound that
    // loses such a module fails every attempt.
    constexpr int kAttempts = 3;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.late);
        bool shown = false;
        std::string last;
        for (int attempt = 0; attempt < kAttempts && !shown; ++attempt) {
            SimulatorProcess bus(
                {"--paced", "--line", "1200/8/2", "--address", "2", "--fault", row.late});
            ASSERT_TRUE(bus.ready());
            const auto ran =
                runVordctl({"find", "-c", bus.pty(), "--settings", "1200/8/2", "--units", "1-3"});
            shown = ran.status == 0 &&
                    ran.out.find("serialPort:" + bus.pty() + "/1200/8/2/N  address 2  type 18") !=
                        std::string::npos &&
                    (!row.inItsWait || ran.out.find("heard after its wait") == std::string::npos);
            last = "status " + std::to_string(ran.status) + "\n" + ran.out + ran.err;
        }
        EXPECT_TRUE(shown) << last;
    }
}

// find listens on a shared line before it sends: a master at its first setting is named at
// once; one at another setting, whose bytes frame at none heard so far, is looked for at each
// later setting and named with its setting and units; a quiet bus is swept as before. Its own
// endpoint writes nothing on a polled line.
TEST(Find, ListensFirstAndNamesAnotherMastersSettingAndUnitsSendingNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> simulator;
        int status;
        std::string said; // on standard error, or the module found on standard output
    };
    const std::string poll = "read 2@3,7 every 100ms";
    const Case cases[] = {
        {"polled at another setting than the first",
         {"--line", "9600/8/1/O", "--address", "3,7", "--poll", poll},
         1,
         "another master is polling units 3, 7 on PTY at 9600/8/1/O, heard by listening at each "
         "setting in turn, 750 ms at each; nothing was sent; stop it, or watch the bus with "
         "'vordctl listen'"},
        {"polled at the first setting",
         {"--line", "38400/8/2/N", "--address", "3,7", "--poll", poll},
         1,
         "another master is polling units 3, 7 on PTY ("},
        {"quiet, its module at another setting than the first",
         {"--line", "9600/8/1/O", "--address", "3"},
         0,
         "serialPort:PTY/9600/8/1/O  address 3  type 18"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = c.simulator;
        arguments.insert(arguments.end(), {"--hub", "1"});
        SimulatorProcess bus(arguments);
        ASSERT_TRUE(bus.ready()) << bus.errors();
        const std::string endpoint = bus.announced("endpoint 1");
        const auto ran = runVordctl({"find", "-c", endpoint, "--listen", "300", "--units", "1-4",
                                     "--quick", "--settings", "38400/8/2/N,9600/8/1/N,9600/8/1/O"});
        const auto writes = bus.stopAndCountWrites(SIGTERM);
        EXPECT_EQ(ran.status, c.status) << ran.err;
        const std::string said = std::regex_replace(c.said, std::regex("PTY"), endpoint);
        EXPECT_NE((c.status == 0 ? ran.out : ran.err).find(said), std::string::npos)
            << ran.out << ran.err;
        if (c.status != 0) {
            EXPECT_EQ(writes.at("endpoint 1"), 0);
            EXPECT_NE(ran.err.find("nothing was sent on the link"), std::string::npos) << ran.err;
        } else {
            EXPECT_GT(writes.at("endpoint 1"), 0);
        }
    }
}

TEST(Find, OnlyReadsAreSent) {
    SimulatorProcess bus({"--address", "2", "--trace"});
    ASSERT_TRUE(bus.ready());
    const auto ran = runVordctl({"find", "-c", bus.pty(), "--units", "1-4", "--settings",
                                 "38400,9600/8/1", "--thorough", "--quick"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("address 2"), std::string::npos);
    bus.stop(SIGTERM);
    int requests = 0;
    for (auto line = bus.nextLine(std::chrono::seconds(5)); line;
         line = bus.nextLine(std::chrono::seconds(5))) {
        if (line->find(" rtu rx ") == std::string::npos)
            continue;
        ++requests;
        EXPECT_NE(line->find("| unit "), std::string::npos) << *line;
        EXPECT_NE(line->find(", 03 read holding registers, block 1, offset 128, length 2"),
                  std::string::npos)
            << *line;
    }
    // Every address at every setting of the list: four rates and framings times four.
    EXPECT_GE(requests, 4 * 4);
}

TEST(Find, APortThatGoesAwayIsNamedAndTheOtherLinksGoOn) {
    const TempDir directory;
    SimulatorProcess going({"--address", "5", "--trace"});
    SimulatorProcess staying({"--tcp", "0", "--address", "7"});
    ASSERT_TRUE(going.ready() && staying.ready());
    const std::string errors = directory.file("errors");
    Child find(Spawn{{VORDCTL_EXECUTABLE, "find", "-c", going.pty(), "-c", tcpOf(staying),
                      "--units", "1-40", "--answer-delay", "25", "--json"},
                     {},
                     true,
                     false,
                     errors});
    ASSERT_TRUE(find.started());
    // Once the sweep is under way on the pseudo-terminal, the adapter is pulled.
    auto line = going.nextLine(std::chrono::seconds(10));
    ASSERT_TRUE(line);
    going.stop(SIGKILL);
    std::string out;
    while (auto l = find.outputLine(std::chrono::seconds(60)))
        out += *l + "\n";
    const int status = find.finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1); // a link failed
    const FindResult found = parseFind(out);
    EXPECT_EQ(addressesOf(found.on("tcp:")), (std::vector<int>{7})) << out;
    ASSERT_EQ(found.links.size(), 2u) << out;
    EXPECT_EQ(found.links[0].connection, going.pty());
    EXPECT_FALSE(found.links[0].complete);
    EXPECT_NE(found.links[0].failure.find(going.pty()), std::string::npos)
        << found.links[0].failure;
    EXPECT_TRUE(found.links[1].complete);
}

TEST(Find, ABudgetOrCtrlCEndsTheSweepWithWhatWasFoundSoFar) {
    const TempDir directory;
    // Without an end, 247 silent units at 255 ms each would take a minute.
    SimulatorProcess gateway({"--tcp", "0", "--address", "1"});
    ASSERT_TRUE(gateway.ready());
    const auto budget = runVordctl({"find", "-c", tcpOf(gateway), "--budget", "700ms"});
    EXPECT_EQ(budget.status, 0) << budget.err;
    EXPECT_EQ(budget.out.rfind(tcpOf(gateway) + "  address 1  type 18  revision 1", 0), 0u)
        << budget.out;
    EXPECT_NE(budget.err.find("vordctl find: the budget of 700ms ran out; 1 module found by then"),
              std::string::npos)
        << budget.err;

    const std::string errors = directory.file("errors");
    Child find(Spawn{{VORDCTL_EXECUTABLE, "find", "-c", tcpOf(gateway)}, {}, true, false, errors});
    const auto first = find.outputLine(std::chrono::seconds(10));
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("address 1"), std::string::npos);
    const int status = find.finish(SIGINT);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(testing_support::readText(errors),
              "vordctl find: interrupted; 1 module found so far\n");
}

TEST(Find, BadInputIsAClearMistakeWithStatusTwo) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"find"}, "find needs a link: -c TEXT, once for each link, or --ports"},
        {{"find", "-c", "tcp:127.0.0.1:1502", "--settings", "14400/8/1"},
         "option '--settings': '14400/8/1' is not a line setting of the module family"},
        {{"find", "-c", "tcp:127.0.0.1:1502", "--settings", "9600/7/1"},
         "'9600/7/1' is not a line setting of the module family"},
        {{"find", "-c", "tcp:127.0.0.1:1502", "--settings", "9600/8/1/X"},
         "'9600/8/1/X' is not a line setting"},
        {{"find", "-c", "tcp:127.0.0.1:1502", "--budget", "soon"},
         "option '--budget' takes a duration such as 90s, 5m, 1h30m or 500ms"},
        {{"find", "-c", "tcp:127.0.0.1:1502", "--budget", "5x"}, "option '--budget' takes"},
        {{"find", "-c", "tcp:127.0.0.1:1502", "--units", "9-2"}, "option '--units' takes FROM-TO"},
        {{"find", "-c", "tcp:127.0.0.1:1502", "--expect", "0"}, "--expect"},
        {{"find", "-c", "tcp:127.0.0.1:1502", "--likely", "1,300"},
         "option '--likely': '300' is no address: each item is an address or FROM-TO, from 1 "
         "to 247"},
        {{"find", "-c", "tcp:127.0.0.1:1502", "--likely", "9-2"}, "'9-2' is no address"},
        {{"find", "-c", "tcp:127.0.0.1:1502", "--likely", "2,,3"}, "'' is no address"},
        {{"find", "-c", "tcp:127.0.0.1:1502", "--cabinet", "/nonexistent/hall.toml"},
         "vordctl find: --cabinet: /nonexistent/hall.toml"},
        {{"find", "-c", "udp:x"}, "-c: 'udp:x' names no link"},
        {{"find", "-c", "tcp:127.0.0.1:1502", "-c", "tcp:127.0.0.1:1502"},
         "-c: 'tcp:127.0.0.1:1502' is given twice"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(arguments.back());
        const auto ran = runVordctl(arguments);
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(ran.out, "");
        EXPECT_NE(ran.err.find(message), std::string::npos) << ran.err;
    }
}

} // namespace

namespace {

// A TCP endpoint is asked in both framings: the one that answers is in every module's
// connection text, whether a likely unit told it at once or a whole pass in the text's own
// framing heard nothing.
TEST(Find, ATcpEndpointIsAskedInBothFramingsAndTheOneThatAnswersIsPrinted) {
    struct Case {
        std::string serves; // the simulator's option
        std::string addresses;
        std::string given, found; // the connection's form given, and the one printed
        std::vector<int> expected;
        std::string hint; // the framing named, when unit 1 answers in the other one
    };
    const Case cases[] = {
        {"--rtu-tcp", "1,9", "tcp:", "rtutcp:", {1, 9}, " answers in RTU framing: use rtutcp:"},
        {"--rtu-tcp", "5,9", "tcp:", "rtutcp:", {5, 9}, ""},
        {"--tcp", "2,7", "rtutcp:", "tcp:", {2, 7}, ""},
        {"--tcp", "2,7", "tcp:", "tcp:", {2, 7}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serves + " " + c.addresses + " as " + c.given);
        SimulatorProcess server({c.serves, "0", "--address", c.addresses});
        ASSERT_TRUE(server.ready()) << server.errors();
        const std::string port =
            std::to_string(c.serves == "--tcp" ? server.tcpPort() : server.rtuTcpPort());
        const auto run = runVordctl({"find", "-c", c.given + "127.0.0.1:" + port, "--units", "1-10",
                                     "--answer-delay", "30", "--json"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const FindResult found = parseFind(run.out);
        EXPECT_EQ(addressesOf(found.modules), c.expected) << run.out;
        for (const auto& m : found.modules)
            EXPECT_EQ(m.connection, c.found + "127.0.0.1:" + port);
        const bool hinted = std::any_of(found.hints.begin(), found.hints.end(), [&](auto& h) {
            return !c.hint.empty() && h.find(c.hint) != std::string::npos;
        });
        EXPECT_EQ(hinted, !c.hint.empty()) << run.out;
    }
}

} // namespace
