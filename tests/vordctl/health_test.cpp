// vordctl health against real simulated buses: the counts unit by unit as the faults struck,
// the diagnoses they make, a cabinet's buses at once, and what --json gives.

#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <future>
#include <regex>

using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

using Json = nlohmann::json;

std::string serial(const SimulatorProcess& simulator) {
    return "serialPort:" + simulator.pty() + "/38400/8/2";
}

std::string tcp(const SimulatorProcess& simulator) {
    return "tcp:127.0.0.1:" + std::to_string(simulator.tcpPort());
}

// Every count the JSON gives a unit, by name.
constexpr const char* kCountNames[] = {"exchanges",     "answers",         "exceptions",
                                       "no_answers",    "crc_errors",      "bad_answers",
                                       "echoes",        "echo_mismatches", "zero_led_answers",
                                       "leading_zeros", "stray_bytes"};

} // namespace

// The health of one link as --json gives it: the bus's object, once its run is over. A unit
// that is silent costs `timeout` (ms) each time; one that answers is waited for as long as the
// driver waits, however loaded the machine.
Json healthOf(const std::string& connection, const std::string& addresses,
              const std::string& seconds, const std::string& timeout = "1000") {
    const auto ran = runVordctl({"-c", connection, "-a", addresses, "--timeout", timeout, "health",
                                 "--seconds", seconds, "--json"});
    EXPECT_EQ(ran.status, 1) << ran.err;
    const Json report = Json::parse(ran.out);
    EXPECT_EQ(report["buses"].size(), 1u) << ran.out;
    return report["buses"][0];
}

// The simulator's own exit report is the referee: each unit's counts are what it played, the
// faults striking every Nth request of one module or of both, and the diagnoses are those
// patterns' alone.
TEST(Health, EveryCountIsWhatTheSimulatorPlayedUnitByUnit) {
    SimulatorProcess simulator({"--address", "3,9", "--fault", "silent@every=5,unit=3", "--fault",
                                "flip@every=4,unit=9", "--fault", "zeros=2@every=3"});
    ASSERT_TRUE(simulator.ready());
    const Json bus = healthOf(serial(simulator), "3,9", "2", "250");
    const auto played = simulator.stopAndReport(SIGTERM);
    EXPECT_EQ(bus["connection"], serial(simulator));
    EXPECT_EQ(bus["failure"], "");
    EXPECT_TRUE(bus["seconds"].is_number());
    ASSERT_EQ(bus["units"].size(), 2u);
    EXPECT_EQ(bus["units"][0]["unit"], 3);
    EXPECT_EQ(bus["units"][1]["unit"], 9);
    long answers = 0, led = 0;
    for (const Json& unit : bus["units"]) {
        SCOPED_TRACE(unit.dump());
        const int id = unit["unit"];
        for (const char* name : kCountNames)
            EXPECT_TRUE(unit[name].is_number_integer()) << name;
        EXPECT_EQ(unit["tag"], "");
        EXPECT_EQ(unit["answer_delay_ms"], 0);
        EXPECT_LE(unit["median_ms"].get<double>(), unit["p99_ms"].get<double>());
        EXPECT_LE(unit["p99_ms"].get<double>(), unit["largest_ms"].get<double>());
        EXPECT_GE(played.unit(id, "requests"), 7);
        EXPECT_EQ(unit["exchanges"], played.unit(id, "requests"));
        EXPECT_EQ(unit["no_answers"], played.unit(id, "silent"));
        EXPECT_EQ(unit["crc_errors"], played.unit(id, "flip"));
        EXPECT_EQ(unit["zero_led_answers"], played.unit(id, "zeros"));
        EXPECT_EQ(unit["leading_zeros"], played.unit(id, "zero bytes"));
        // A damaged answer was sent, and not taken.
        EXPECT_EQ(unit["answers"], played.unit(id, "answers") - played.unit(id, "flip"));
        EXPECT_EQ(unit["exceptions"], played.unit(id, "exceptions"));
        for (const char* none : {"bad_answers", "echoes", "echo_mismatches", "stray_bytes"})
            EXPECT_EQ(unit[none], 0) << none;
        // Zeros lead every frame that comes back, a damaged one too.
        answers += unit["answers"].get<long>() + unit["crc_errors"].get<long>() +
                   unit["bad_answers"].get<long>();
        led += unit["zero_led_answers"].get<long>();
    }
    const Json& silent = bus["units"][0];
    EXPECT_GE(silent["no_answers"].get<long>(), 1);
    EXPECT_EQ(silent["crc_errors"], 0);
    EXPECT_GE(bus["units"][1]["crc_errors"].get<long>(), 1);
    EXPECT_EQ(bus["units"][1]["no_answers"], 0);
    EXPECT_EQ(bus["diagnoses"],
              Json::array({std::to_string(led) + " of " + std::to_string(answers) +
                               " answers began with 0x00: the idle line is not biased — fit bias "
                               "resistors or switch on the adapter's",
                           "CRC errors only at unit 9: check its wiring and termination",
                           "unit 3 missed " + std::to_string(silent["no_answers"].get<long>()) +
                               " of " + std::to_string(silent["exchanges"].get<long>()) +
                               " answers: a loose terminal or a module that restarts — check its "
                               "wiring and its supply"}));
}

// An echoing adapter whose every fourth echo comes back damaged: the echoes and the collisions
// are the hub's own counts, and a damaged echo's answer is not taken.
TEST(Health, EchoesAndCollisionsAreWhatTheHubPlayed) {
    SimulatorProcess simulator({"--address", "3", "--echo", "--echo-damage", "4"});
    ASSERT_TRUE(simulator.ready());
    const Json bus = healthOf(serial(simulator), "3", "1");
    const auto played = simulator.stopAndReport(SIGTERM);
    const Json& unit = bus["units"][0];
    const long damaged = played.echoes.at("endpoint 0 damaged echoes");
    EXPECT_GE(damaged, 1);
    EXPECT_EQ(unit["exchanges"], played.unit(3, "requests"));
    EXPECT_EQ(unit["echoes"].get<long>() + unit["echo_mismatches"].get<long>(),
              played.echoes.at("endpoint 0 echoes"));
    EXPECT_EQ(unit["echo_mismatches"], damaged);
    EXPECT_EQ(unit["answers"], played.unit(3, "answers") - damaged);
    EXPECT_EQ(bus["diagnoses"],
              Json::array({std::to_string(damaged) + (damaged == 1 ? " request" : " requests") +
                           " came back otherwise than sent (unit 3): another device drove the "
                           "line (a collision) or the wiring is faulty — make sure no other "
                           "master polls the bus"}));
}

// Behind a gateway a unit that does not answer is answered for with exception 11.
TEST(Health, AUnitSilentBehindAGatewayIsToldByItsExceptions) {
    SimulatorProcess gateway({"--tcp", "0", "--gateway", "0", "--address", "3"});
    ASSERT_TRUE(gateway.ready());
    const Json bus = healthOf(tcp(gateway), "3,5", "1");
    const auto played = gateway.stopAndReport(SIGTERM);
    const Json& silent = bus["units"][1];
    EXPECT_EQ(silent["unit"], 5);
    EXPECT_GE(silent["exchanges"].get<long>(), 1);
    EXPECT_EQ(silent["exceptions"], played.unit(5, "gateway exceptions"));
    EXPECT_EQ(silent["exceptions"], silent["exchanges"]);
    EXPECT_EQ(bus["units"][0]["exchanges"], played.unit(3, "requests"));
    EXPECT_EQ(
        bus["diagnoses"],
        Json::array({"unit 5 answered all " + std::to_string(silent["exchanges"].get<long>()) +
                     " requests with an exception: as a gateway answers for a unit that "
                     "does not answer behind it — check the unit's address, its line "
                     "setting and its supply"}));
}

// Two buses of a cabinet at once: the clean one has nothing to say, the gateway's silent unit
// is told, and the table names each bus and unit.
TEST(Health, AsksEveryBusOfACabinetAtOnce) {
    SimulatorProcess line({"--address", "1,2"});
    SimulatorProcess gateway({"--tcp", "0", "--address", "4"});
    ASSERT_TRUE(line.ready() && gateway.ready());
    TempDir directory;
    const std::string cabinet = directory.file("cabinet.toml");
    writeText(directory.file("golden.conf"), "");
    const auto read =
        runVordctl({"-c", serial(line), "-a", "1", "read", "-o", directory.file("golden.conf")});
    ASSERT_EQ(read.status, 0) << read.err;
    std::string text = "name = \"Health\"\n\n[buses.line]\nconnection = \"" + serial(line) +
                       "\"\n\n[buses.gw]\nconnection = \"" + tcp(gateway) + "\"\n";
    for (const auto& [tag, bus, address] :
         {std::tuple{"L1", "line", 1}, {"L2", "line", 2}, {"G4", "gw", 4}, {"G5", "gw", 5}})
        text += std::string("\n[[modules]]\ntag = \"") + tag + "\"\nbus = \"" + bus +
                "\"\naddress = " + std::to_string(address) + "\nconfiguration = \"golden.conf\"\n";
    writeText(cabinet, text);

    const auto ran = runVordctl({"--timeout", "250", "health", cabinet, "--seconds", "0.5"});
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    const auto lineAt = ran.out.find("line (" + serial(line) + ")");
    const auto gatewayAt = ran.out.find("gw (" + tcp(gateway) + ")");
    ASSERT_NE(lineAt, std::string::npos) << ran.out;
    ASSERT_NE(gatewayAt, std::string::npos) << ran.out;
    const std::string lineTable = ran.out.substr(lineAt, gatewayAt - lineAt);
    const std::string gatewayTable = ran.out.substr(gatewayAt);
    EXPECT_NE(lineTable.find(" L1 "), std::string::npos) << lineTable;
    EXPECT_NE(lineTable.find(" L2 "), std::string::npos) << lineTable;
    EXPECT_NE(lineTable.find("  no fault seen\n"), std::string::npos) << lineTable;
    EXPECT_NE(gatewayTable.find("  - unit 5 never answered ("), std::string::npos) << gatewayTable;
    EXPECT_EQ(gatewayTable.find("unit 4"), std::string::npos) << gatewayTable;
}

TEST(Health, ACleanBusEndsWithStatusZeroAndACabinetThatDoesNotReadWithTwo) {
    SimulatorProcess gateway({"--tcp", "0", "--address", "1,2"});
    ASSERT_TRUE(gateway.ready());
    const auto clean = runVordctl({"-c", tcp(gateway), "-a", "1-2", "health", "--seconds", "0.3"});
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("  no fault seen\n"), std::string::npos) << clean.out;

    const auto missing = runVordctl({"health", "/nonexistent/cabinet.toml"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("vordctl health: "), std::string::npos) << missing.err;
}

// Every answer held back 16 ms, as an adapter's latency timer holds it: each unit's answer time
// shows it (less what the driver takes off as the frames' line time), on a serial line and behind a
// gateway alike. Whether the units are slow alike within the rule's 3 ms is the diagnosis table's
// to show: a loaded machine spreads the medians, so here the diagnosis, when made, must be the
// slowness with the cause of the link's kind, and no other.
TEST(Health, AnswersHeldBackShowInEveryUnitsAnswerTime) {
    SimulatorProcess line({"--paced", "--address", "3,9", "--fault", "late=16"});
    SimulatorProcess gateway({"--tcp", "0", "--address", "3,9", "--fault", "late=16"});
    ASSERT_TRUE(line.ready() && gateway.ready());
    const struct {
        std::string connection;
        std::string cause;
    } cases[] = {
        {"serialPort:" + line.pty() + "/115200/8/2", "the adapter's latency timer"},
        {tcp(gateway), "the gateway or the network between"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection);
        const auto ran =
            runVordctl({"-c", c.connection, "-a", "3,9", "health", "--seconds", "1", "--json"});
        const Json bus = Json::parse(ran.out)["buses"][0];
        for (const Json& unit : bus["units"]) {
            EXPECT_GE(unit["median_ms"].get<double>(), 12.0) << unit.dump();
            EXPECT_EQ(unit["answers"], unit["exchanges"]) << unit.dump();
        }
        const std::regex told("every unit slow by (1[2-9]|[2-9][0-9]) ms: " + c.cause);
        for (const Json& diagnosis : bus["diagnoses"])
            EXPECT_TRUE(std::regex_match(diagnosis.get<std::string>(), told)) << diagnosis;
        EXPECT_EQ(ran.status, bus["diagnoses"].empty() ? 0 : 1) << ran.err;
    }
}

// A unit that does not answer (a plain endpoint's silence, a gateway's exception 11) costs a
// whole timeout: from the first round of inputs on it is asked after every other unit, as the
// simulator's trace of the requests shows.
TEST(Health, AUnitThatDoesNotAnswerIsAskedAfterTheOthers) {
    const std::vector<std::string> kinds[] = {{}, {"--gateway", "0"}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.empty() ? "silent" : "gateway");
        std::vector<std::string> arguments = {"--tcp", "0", "--address", "1,3", "--trace"};
        arguments.insert(arguments.end(), kind.begin(), kind.end());
        SimulatorProcess simulator(arguments);
        ASSERT_TRUE(simulator.ready()) << simulator.errors();
        auto job = std::async(std::launch::async, [&] {
            return runVordctl({"-c", tcp(simulator), "-a", "2,1,3", "--timeout", "50", "health",
                               "--seconds", "0.5", "--json"});
        });
        // Read on until the job has ended, so that the trace's pipe never fills.
        std::string trace;
        while (job.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            if (const auto next = simulator.nextLine(std::chrono::milliseconds(100)))
                trace += *next + "\n";
        while (const auto next = simulator.nextLine(std::chrono::milliseconds(200)))
            trace += *next + "\n";
        const auto ran = job.get();
        EXPECT_EQ(ran.status, 1) << ran.err;
        const std::regex request(" rx [^|]*\\| unit ([0-9]+), [^\n]*block ([0-9]+),");
        std::vector<std::pair<int, int>> asked; // unit, block
        for (auto it = std::sregex_iterator(trace.begin(), trace.end(), request);
             it != std::sregex_iterator(); ++it)
            asked.push_back({std::stoi((*it)[1]), std::stoi((*it)[2])});
        // Block 1 in the order given, then every round of inputs with unit 2 last; the first
        // round is asked however long the first took.
        ASSERT_GE(asked.size(), 6u) << trace;
        const std::vector<std::pair<int, int>> first = {{2, 1}, {1, 1}, {3, 1},
                                                        {1, 2}, {3, 2}, {2, 2}};
        EXPECT_EQ(std::vector(asked.begin(), asked.begin() + 6), first) << trace;
        for (std::size_t k = 6; k < asked.size(); ++k)
            EXPECT_EQ(asked[k], first[3 + k % 3]) << k << "\n" << trace;
    }
}
