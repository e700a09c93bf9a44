// The audit's rows: which status a module's facts give, and every status as the engine finds it
// on real simulated buses.

#include "RegisteredDriver.h"
#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "commission/Audit.h"
#include "commission/Buses.h"
#include "commission/Module.h"
#include "driver/VexlonDriver.h"
#include "text/FloatingPoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>

using commission::AuditBusProgress;
using commission::AuditRow;
using testing_support::SimulatorProcess;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

// A module that answered gets the highest of three facts that holds: a wrong type beats a
// difference, which beats inputs out of range. So differs together with out-of-range gives
// "differs", and all three give "wrong-type".
TEST(AuditStatus, TheWorstThatHoldsOfAModuleThatAnswered) {
    struct Case {
        bool wrongType, differs, outOfRange;
        const char* status;
    };
    const Case cases[] = {
        {false, false, false, "ok"},        {false, false, true, "inputs-out-of-range"},
        {false, true, false, "differs"},    {false, true, true, "differs"},
        {true, false, false, "wrong-type"}, {true, true, true, "wrong-type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(commission::answeredStatus(c.wrongType, c.differs, c.outOfRange), c.status);
    }
}

// Only tag, bus and address are set; every other field keeps its default.
plan::CabinetModule moduleAt(const std::string& tag, const std::string& bus, int address) {
    plan::CabinetModule module;
    module.tag = tag;
    module.bus = bus;
    module.address = address;
    return module;
}

TEST(AuditAdded, TheAnsweringAddressesTheCabinetDoesNotNameOnThatBus) {
    plan::Cabinet cabinet;
    cabinet.buses = {{"a", "tcp:127.0.0.1:1502", 1}, {"b", "tcp:127.0.0.1:1503", 4}};
    cabinet.modules = {moduleAt("A1", "a", 1), moduleAt("B3", "b", 3), moduleAt("A2", "a", 2)};
    // Bus a answers at 1, 2, 3 and 9. A1 and A2 name 1 and 2 on a, and B3 names 3 only on bus b,
    // so rows come back for 3 and 9, in the order the addresses were given.
    const auto added = commission::addedModules(cabinet, cabinet.buses[0], {1, 2, 3, 9});
    ASSERT_EQ(added.size(), 2u); // 3 is named on the other bus only
    EXPECT_EQ(added[0].address, 3);
    EXPECT_EQ(added[1].address, 9);
    for (const AuditRow& row : added) {
        EXPECT_EQ(row.status, "added");
        EXPECT_EQ(row.bus, "a");
        EXPECT_TRUE(row.tag.empty());
        EXPECT_EQ(row.message, "a module answers here that the cabinet does not name");
    }
    // On bus b, address 3 is named by B3, so it yields no added row.
    EXPECT_TRUE(commission::addedModules(cabinet, cabinet.buses[1], {3}).empty());
}

// The stop callback is true from the start, so no module is asked and scanBus is never called. The
// 7 it would return therefore never becomes an added row. Every module still gets a row, in the
// file's order.
TEST(Audit, OnceStoppedNoModuleIsAskedAndNoBusSwept) {
    // Nothing listens at these; a module asked would fail, not be "not asked".
    plan::LoadedCabinet loaded;
    loaded.cabinet.buses = {{"a", "tcp:127.0.0.1:9", 1}, {"b", "tcp:127.0.0.1:9", 4}};
    loaded.cabinet.modules = {moduleAt("A1", "a", 1), moduleAt("B1", "b", 1),
                              moduleAt("A2", "a", 2)};
    // One empty configuration per module, matched to cabinet.modules by index.
    loaded.configurations.resize(3);
    commission::AuditChoices choices;
    bool swept = false;
    choices.scanBus = [&](std::size_t, const plan::CabinetBus&) {
        swept = true;
        return std::vector<int>{7};
    };
    const auto report = commission::audit(choices, loaded, {}, [] { return true; });
    EXPECT_FALSE(swept);
    ASSERT_EQ(report.rows.size(), 3u);
    const char* tags[] = {"A1", "B1", "A2"};
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(tags[r]);
        EXPECT_EQ(report.rows[r].tag, tags[r]);
        EXPECT_EQ(report.rows[r].status, "failed");
        EXPECT_EQ(report.rows[r].message, "not asked: interrupted");
    }
}

// The process as vordctl's: the component services on this thread, the driver registered.
using AuditOnBuses = RegisteredDriver;

// Two buses of real simulators: `a` a pseudo-terminal with modules at 1 to 4 and 9, `c` a
// gateway whose one module answers every request with an exception.
struct SimulatedCabinet {
    // Bus a's simulator runs with no --tcp, so it serves a pseudo-terminal. Bus c's simulator
    // listens on a TCP port chosen by the system, because "0" is passed.
    SimulatedCabinet()
        : a({"--address", "1,2,3,4,9"}),
          c({"--tcp", "0", "--address", "1", "--fault", "exception=4"}) {}
    // Builds each bus's connection in the form the cabinet file takes: the pty path with the line
    // setting for a, or the simulator's actual TCP port for c.
    std::string connection(char bus) const {
        return bus == 'a' ? "serialPort:" + a.pty() + "/38400/8/2"
                          : "tcp:127.0.0.1:" + std::to_string(c.tcpPort());
    }
    // Module a1's configuration as read, the file every module of the cabinet is to hold.
    std::string golden() const {
        // Reads module a1 over bus a, so the golden file holds exactly what the simulated modules
        // hold and a1 can compare equal.
        commission::Module module(commission::wide(connection('a')), 1, std::nullopt);
        const auto read = module.readConfiguration();
        // The header takes a fixed time stamp, which keeps the text the same from run to run. It
        // also takes the two bytes that the read returns just past the configuration image.
        const plan::FileHeader header{1,
                                      connection('a'),
                                      "2026-01-01T00:00:00Z",
                                      {read.bytes[device::kConfigurationImageLength],
                                       read.bytes[device::kConfigurationImageLength + 1]}};
        return plan::configurationFileText(header, read.texts);
    }
    SimulatorProcess a, c;
    TempDir directory;
};

// Builds one [[modules]] table in TOML. `extra` is appended as it stands, so it must be whole
// lines ending in a newline.
std::string moduleTable(const std::string& tag, char bus, int address, const std::string& conf,
                        const std::string& extra = {}) {
    return "\n[[modules]]\ntag = \"" + tag + "\"\nbus = \"" + bus +
           "\"\naddress = " + std::to_string(address) + "\nconfiguration = \"" + conf + "\"\n" +
           extra;
}

// Lets the sweep of bus `a` go on only once the progress has told that it sweeps.
class ScanGate {
public:
    // A call counts as right only when it carries exactly two steps, one per bus; any other length
    // counts as wrong. The gate opens once bus a, the first of the steps, reports Scanning.
    void told(const std::vector<AuditBusProgress>& steps) {
        const std::lock_guard lock(mutex_);
        calls_ += steps.size() == 2 ? 1 : 0;
        wrong_ += steps.size() == 2 ? 0 : 1;
        if (steps.size() == 2 && steps[0].step == AuditBusProgress::Step::Scanning) {
            seen_ = true;
            changed_.notify_all();
        }
    }
    // The wait is capped at 60 s, so a progress that never tells Scanning fails seenScanning
    // instead of hanging the test.
    bool waitForScanning() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_; });
    }
    int calls() const { return calls_; }
    int wrong() const { return wrong_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool seen_ = false;
    int calls_ = 0, wrong_ = 0;
};

TEST_F(AuditOnBuses, EveryStatusWithTheFactsItStandsOn) {
    SimulatedCabinet sim;
    ASSERT_TRUE(sim.a.ready() && sim.c.ready());
    const std::string golden = sim.golden();
    writeText(sim.directory.file("golden.conf"), golden);
    std::string changed = golden;
    // "ansdelay = 0" is 12 characters long, so the replacement changes only the digit and keeps
    // the newline.
    const std::size_t delay = changed.find("ansdelay = 0\n");
    ASSERT_NE(delay, std::string::npos) << golden;
    changed.replace(delay, 12, "ansdelay = 7");
    writeText(sim.directory.file("changed.conf"), changed);
    const std::string path = sim.directory.file("cabinet.toml");
    // Each module is set up for one status. a1 has its type and revision as read, so it is ok. c1
    // sits behind the faulting gateway, so it fails. a2 holds ansdelay 7, so it differs. a3 asks
    // for type 19, so it is the wrong type. a4's AD0 range of 3800 to 4200 misses the simulated
    // reading, so its inputs are out of range. a5 has no simulator address, so it is missing.
    writeText(path, "name = \"Bench\"\n\n[buses.a]\nconnection = \"" + sim.connection('a') +
                        "\"\n\n[buses.c]\nconnection = \"" + sim.connection('c') + "\"\n" +
                        moduleTable("a1", 'a', 1, "golden.conf", "type = 18\nrevision = 1\n") +
                        moduleTable("c1", 'c', 1, "golden.conf") +
                        moduleTable("a2", 'a', 2, "changed.conf") +
                        moduleTable("a3", 'a', 3, "golden.conf", "type = 19\n") +
                        moduleTable("a4", 'a', 4, "golden.conf",
                                    "outputs = [5, 0, 0, 0, 0, 0]\n"
                                    "inputs = { AD0 = [3800, 4200], AD1 = [0, 10] }\n") +
                        moduleTable("a5", 'a', 5, "golden.conf"));
    const auto loaded = plan::loadCabinet(path);
    ASSERT_TRUE(loaded) << loaded.problem();

    commission::AuditChoices choices;
    // Appended to the message of a module that is missing, as the last assertion checks.
    choices.silenceAdvice = u"; look on the bench";
    // Progress is reported every 5 ms, so the gate hears Scanning soon after bus a's sweep begins.
    choices.progressEvery = std::chrono::milliseconds(5);
    ScanGate gate;
    // Sized up front and written by bus index, so the two bus threads never write to the same
    // element.
    std::vector<std::string> sweptBuses(2); // each by its own bus's thread
    bool seenScanning = false;
    // Bus a's sweep blocks until progress has reported that it scans. This proves progress is told
    // while a sweep runs. Bus c reports no answering addresses.
    choices.scanBus = [&](std::size_t b, const plan::CabinetBus& bus) {
        sweptBuses.at(b) = bus.name;
        if (bus.name == "a") {
            seenScanning = gate.waitForScanning();
            return std::vector<int>{1, 2, 3, 4, 9};
        }
        return std::vector<int>{};
    };
    const auto report = commission::audit(
        choices, *loaded, [&](const auto& steps) { gate.told(steps); }, [] { return false; });
    EXPECT_TRUE(seenScanning);
    EXPECT_GE(gate.calls(), 1);
    EXPECT_EQ(gate.wrong(), 0);
    // Each bus was swept once, and each under its own index.
    EXPECT_EQ(sweptBuses, (std::vector<std::string>{"a", "c"}));

    struct Expected {
        const char* tag;
        const char* bus;
        int address;
        const char* status;
    };
    // The named modules come in the file's order, followed by the added addresses.
    const Expected expected[] = {
        {"a1", "a", 1, "ok"},
        {"c1", "c", 1, "failed"},
        {"a2", "a", 2, "differs"},
        {"a3", "a", 3, "wrong-type"},
        {"a4", "a", 4, "inputs-out-of-range"},
        {"a5", "a", 5, "missing"},
        {"", "a", 9, "added"},
    };
    ASSERT_EQ(report.rows.size(), std::size(expected));
    for (std::size_t r = 0; r < std::size(expected); ++r) {
        SCOPED_TRACE(expected[r].status);
        const AuditRow& row = report.rows[r];
        EXPECT_EQ(row.tag, expected[r].tag);
        EXPECT_EQ(row.bus, expected[r].bus);
        EXPECT_EQ(row.address, expected[r].address);
        EXPECT_EQ(row.status, expected[r].status) << row.message;
    }
    // An ok row carries neither a message nor differing fields.
    EXPECT_TRUE(report.rows[0].message.empty() && report.rows[0].fields.empty());
    EXPECT_FALSE(report.rows[1].message.empty());
    // ansdelay is the only field that differs: the module holds 0 and the file holds 7.
    ASSERT_EQ(report.rows[2].fields.size(), 1u);
    EXPECT_EQ(report.rows[2].fields[0].name, "ansdelay");
    EXPECT_EQ(report.rows[2].fields[0].module, "0");
    EXPECT_EQ(report.rows[2].fields[0].file, "7");
    EXPECT_EQ(report.rows[3].message, "type 18 revision 1, where the cabinet asks type 19");
    // Only AD0 is out of range, so only channel 0 is listed, with the simulator's reading of 5000
    // against 3800 to 4200.
    ASSERT_EQ(report.rows[4].inputs.size(), 1u); // AD1 in its range
    EXPECT_EQ(report.rows[4].inputs[0].channel, 0);
    EXPECT_EQ(report.rows[4].inputs[0].value, 5000);
    EXPECT_EQ(report.rows[4].inputs[0].low, 3800);
    EXPECT_EQ(report.rows[4].inputs[0].high, 4200);
    EXPECT_TRUE(report.rows[5].message.ends_with("; look on the bench")) << report.rows[5].message;
}

} // namespace
