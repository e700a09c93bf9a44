// vordctl health against real simulated buses: the counts unit by unit as the faults struck,
// the diagnoses they make, a cabinet's buses at once, and what --json gives.

#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// Each module's fifth request unanswered and its seventh answered with a broken CRC: both units
// show exactly one of each, every other request answered, and the diagnoses name both patterns.
TEST(Health, CountsEachFaultAtTheUnitItStruckAndTellsWhatItShows) {
    SimulatorProcess simulator({"--address", "3,9", "--fault", "silent@5", "--fault", "flip@7"});
    ASSERT_TRUE(simulator.ready());
    const auto ran = runVordctl({"-c", serial(simulator), "-a", "3,9", "--timeout", "100", "health",
                                 "--seconds", "1", "--json"});
    EXPECT_EQ(ran.status, 1) << ran.err;
    const Json report = Json::parse(ran.out);
    ASSERT_EQ(report["buses"].size(), 1u) << ran.out;
    const Json& bus = report["buses"][0];
    EXPECT_EQ(bus["connection"], serial(simulator));
    EXPECT_EQ(bus["failure"], "");
    ASSERT_EQ(bus["units"].size(), 2u);
    for (std::size_t u = 0; u < 2; ++u) {
        const Json& unit = bus["units"][u];
        SCOPED_TRACE(unit.dump());
        EXPECT_EQ(unit["unit"], u == 0 ? 3 : 9);
        for (const char* name : kCountNames)
            EXPECT_TRUE(unit[name].is_number_integer()) << name;
        EXPECT_GE(unit["exchanges"].get<long>(), 7);
        EXPECT_EQ(unit["no_answers"], 1);
        EXPECT_EQ(unit["crc_errors"], 1);
        EXPECT_EQ(unit["answers"].get<long>(), unit["exchanges"].get<long>() - 2);
        for (const char* none : {"exceptions", "bad_answers", "echo_mismatches", "zero_led_answers",
                                 "leading_zeros", "stray_bytes"})
            EXPECT_EQ(unit[none], 0) << none;
        EXPECT_EQ(unit["answer_delay_ms"], 0);
        EXPECT_LE(unit["median_ms"].get<double>(), unit["p99_ms"].get<double>());
        EXPECT_LE(unit["p99_ms"].get<double>(), unit["largest_ms"].get<double>());
    }
    const auto exchanges = [&](std::size_t u) { return bus["units"][u]["exchanges"].get<long>(); };
    EXPECT_EQ(bus["diagnoses"],
              Json::array({"CRC errors at every unit: the line itself — check the termination at "
                           "both ends, the line setting and the cable",
                           "unit 3 missed 1 of " + std::to_string(exchanges(0)) +
                               " answers: a loose terminal or a module that restarts — check "
                               "its wiring and its supply",
                           "unit 9 missed 1 of " + std::to_string(exchanges(1)) +
                               " answers: a loose terminal or a module that restarts — check "
                               "its wiring and its supply"}));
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

    const auto ran = runVordctl({"--timeout", "100", "health", cabinet, "--seconds", "0.5"});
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
