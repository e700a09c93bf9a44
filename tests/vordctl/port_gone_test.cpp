// A bus's port that goes away in the middle of a job, end to end: the simulator of bus a
// publishes its pseudo-terminal as COM35 and either replugs it in the middle (the close fault:
// a new pseudo-terminal behind the same alias) or is killed while a module's answer is on its
// way; bus b beside it must not notice. Health goes on counting across a replug.

#include "ModuleBytes.h"
#include "PrivateRuntimeDirectory.h"
#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>

using testing_support::moduleBytes;
using testing_support::PrivateRuntimeDirectory;
using testing_support::Ran;
using testing_support::readText;
using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

constexpr auto kLineWait = std::chrono::seconds(20);

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Block 1's bytes but the flash-store signature (4 to 7) and the type and revision, which a
// write leaves as they are.
std::vector<std::uint8_t> written(std::vector<std::uint8_t> bytes) {
    bytes.resize(128);
    std::fill(bytes.begin() + 4, bytes.begin() + 8, 0);
    return bytes;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The requests for `block` of `unit` that the trace shows received.
std::size_t requests(const std::string& trace, int unit, int block) {
    const std::regex line(" rx [^|]*\\| unit " + std::to_string(unit) + ", [^\n]*block " +
                          std::to_string(block) + ",");
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(trace.begin(), trace.end(), line), {}));
}

// The simulator's trace from here until what it holds makes `enough` true (or its end), kept.
std::string traceUntil(SimulatorProcess& simulator,
                       const std::function<bool(const std::string&)>& enough) {
    std::string kept;
    while (const auto next = simulator.nextLine(kLineWait)) {
        kept += *next + "\n";
        if (enough(kept))
            break;
    }
    return kept;
}

// ... until a line matching `line`.
std::string traceUntil(SimulatorProcess& simulator, const std::regex& line) {
    return traceUntil(simulator, [&line](const std::string& kept) {
        const auto last = kept.rfind('\n', kept.size() - 2);
        return std::regex_search(kept.substr(last == std::string::npos ? 0 : last + 1), line);
    });
}

// Whether the simulator's trace comes to a line matching `line`.
bool reaches(SimulatorProcess& simulator, const std::regex& line) {
    bool seen = false;
    traceUntil(simulator, [&](const std::string& kept) {
        const auto last = kept.rfind('\n', kept.size() - 2);
        seen = std::regex_search(kept.substr(last == std::string::npos ? 0 : last + 1), line);
        return seen;
    });
    return seen;
}

class PortGone : public ::testing::Test {
protected:
    // Bus a: a1 to a4 behind COM35 (a2 also reads its inputs, its second request); bus b: b1
    // and b2 behind COM36. Every module is to hold the configuration b1 holds now.
    void start(const std::vector<std::string>& faultOfA, bool aOverTcp = false) {
        std::vector<std::string> arguments = {"--address", "1,2,3,4", "--trace", "--tcp", "0"};
        if (!aOverTcp)
            arguments.insert(arguments.begin(), {"--alias", "COM35"});
        arguments.insert(arguments.end(), faultOfA.begin(), faultOfA.end());
        busA.emplace(arguments);
        busB.emplace(
            std::vector<std::string>{"--alias", "COM36", "--address", "1,2", "--tcp", "0"});
        ASSERT_TRUE(busA->ready()) << busA->errors();
        ASSERT_TRUE(busB->ready()) << busB->errors();
        const auto read = runVordctl({"-c", "serialPort:COM36/38400/8/2", "--listen", "0", "read",
                                      "-o", directory.file("golden.conf")});
        ASSERT_EQ(read.status, 0) << read.err;
        writeText(target, replaced(readText(directory.file("golden.conf")), "comtout = 1000",
                                   "comtout = 500"));
        const std::string a = aOverTcp ? "tcp:127.0.0.1:" + std::to_string(busA->tcpPort())
                                       : "serialPort:COM35/38400/8/2";
        std::string text = "name = \"replug\"\n[buses.a]\nconnection = \"" + a +
                           "\"\n[buses.b]\nconnection = \"serialPort:COM36/38400/8/2\"\n";
        for (const auto& [tag, bus, address] : kModules)
            text += "[[modules]]\ntag = \"" + tag + "\"\nbus = \"" + bus +
                    "\"\naddress = " + std::to_string(address) +
                    "\nconfiguration = \"golden.conf\"\n" +
                    (tag == "a2" ? "inputs = { AD0 = [-100000, 100000] }\n" : "");
        writeText(cabinet, text);
    }

    // The job on its own thread, so that the test can act on bus a's trace meanwhile.
    std::future<Ran> launch(std::vector<std::string> arguments) {
        return std::async(std::launch::async, [arguments] { return runVordctl(arguments); });
    }

    struct Planned {
        std::string tag, bus;
        int address;
    };
    inline static const std::vector<Planned> kModules = {{"a1", "a", 1}, {"a2", "a", 2},
                                                         {"a3", "a", 3}, {"a4", "a", 4},
                                                         {"b1", "b", 1}, {"b2", "b", 2}};

    // What apply is to give every module: the configuration b1 holds now with another comtout.
    std::vector<std::uint8_t> targetBytes() const {
        return written(moduleBytes(busB->tcpPort(), 1));
    }

    PrivateRuntimeDirectory runtime;
    TempDir directory;
    std::string cabinet = directory.file("cabinet.toml");
    std::string target = directory.file("target.conf");
    std::optional<SimulatorProcess> busA, busB;
};

// "STATUS:MESSAGE" of the row of `tag` in audit's JSON.
std::string statusOf(const std::string& json, const std::string& tag) {
    const std::regex row("\\{\"tag\": \"" + tag + "\", [^\\n]*");
    const std::regex status("\"status\": \"([a-z-]+)\"");
    const std::regex message("\"message\": \"([^\"]*)\"");
    std::smatch line, s, m;
    if (!std::regex_search(json, line, row))
        return "none";
    const std::string text = line.str();
    const bool hasStatus = std::regex_search(text, s, status);
    const bool hasMessage = std::regex_search(text, m, message);
    return (hasStatus ? s[1].str() : "") + ":" + (hasMessage ? m[1].str() : "");
}

TEST_F(PortGone, AuditGoesOnWhereItWasWhenThePortComesBack) {
    start({"--fault", "close@2"}); // a2's inputs: the adapter replugged instead of an answer
    ASSERT_FALSE(HasFatalFailure());
    auto job = launch({"audit", cabinet, "--json", "--listen", "0", "--reconnect", "30"});
    const std::string trace = traceUntil(*busA, std::regex("rx .*\\| unit 4,"));
    const Ran audit = job.get();
    EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
    for (const auto& planned : std::vector<std::string>{"a1", "a2", "a3", "a4", "b1", "b2"})
        EXPECT_EQ(statusOf(audit.out, planned), "ok:") << planned << "\n" << audit.out;
    EXPECT_EQ(audit.err.find("went away"), std::string::npos) << audit.err;
    // a2 asked again from its start on the new pseudo-terminal, then the modules after it.
    EXPECT_NE(trace.find("alias: "), std::string::npos) << trace;
    EXPECT_EQ(requests(trace, 2, 1), 2u) << trace;
    EXPECT_EQ(requests(trace, 2, 2), 2u) << trace;
    EXPECT_EQ(requests(trace, 3, 1), 1u) << trace;
    EXPECT_EQ(requests(trace, 1, 1), 1u) << trace;
}

TEST_F(PortGone, AuditEndsTheBusWithOneMessageWhenThePortStaysAway) {
    start({"--fault", "late=50000@2"});
    ASSERT_FALSE(HasFatalFailure());
    const std::string pty = busA->pty();
    auto job = launch(
        {"audit", cabinet, "--json", "--listen", "0", "--reconnect", "1", "--timeout", "55000"});
    // a2's inputs asked: the answer is a minute away, and the adapter is pulled meanwhile.
    ASSERT_TRUE(reaches(*busA, std::regex("rx .*\\| unit 2, .*block 2,"))) << busA->errors();
    busA->stop(SIGKILL);
    const Ran audit = job.get();
    EXPECT_EQ(audit.status, 1) << audit.out << audit.err;
    const std::string message =
        "COM35 (was " + pty + ") went away at module a2; 2 modules not asked";
    EXPECT_EQ(occurrences(audit.err, message), 1u) << audit.err;
    EXPECT_EQ(occurrences(audit.err, "went away"), 1u) << audit.err;
    EXPECT_EQ(audit.err.find("/dev/ttyS34"), std::string::npos) << audit.err;
    EXPECT_EQ(statusOf(audit.out, "a1"), "ok:") << audit.out;
    EXPECT_EQ(statusOf(audit.out, "a2").rfind("failed:" + message, 0), 0u) << audit.out;
    EXPECT_EQ(statusOf(audit.out, "a3"), "failed:not asked: COM35 went away") << audit.out;
    EXPECT_EQ(statusOf(audit.out, "a4"), "failed:not asked: COM35 went away") << audit.out;
    EXPECT_EQ(statusOf(audit.out, "b1"), "ok:") << audit.out;
    EXPECT_EQ(statusOf(audit.out, "b2"), "ok:") << audit.out;
}

TEST_F(PortGone, AuditWaitsForAGatewayThatRestarts) {
    start({"--fault", "late=50000@2"}, true);
    ASSERT_FALSE(HasFatalFailure());
    const std::string port = std::to_string(busA->tcpPort());
    auto job = launch(
        {"audit", cabinet, "--json", "--listen", "0", "--reconnect", "60", "--timeout", "55000"});
    ASSERT_TRUE(reaches(*busA, std::regex("rx .*\\| unit 2, .*block 2,"))) << busA->errors();
    busA->stop(SIGKILL);
    // The gateway back on its address, its modules as they were.
    busA.emplace(std::vector<std::string>{"--tcp", port, "--address", "1,2,3,4", "--trace"});
    ASSERT_TRUE(busA->ready()) << busA->errors();
    const std::string trace = traceUntil(*busA, std::regex("rx .*\\| unit 4,"));
    const Ran audit = job.get();
    EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
    for (const auto& tag : std::vector<std::string>{"a1", "a2", "a3", "a4", "b1", "b2"})
        EXPECT_EQ(statusOf(audit.out, tag), "ok:") << tag << "\n" << audit.out;
    // a2 from its start, and a1 not again.
    EXPECT_EQ(requests(trace, 1, 1), 0u) << trace;
    EXPECT_EQ(requests(trace, 2, 1), 1u) << trace;
    EXPECT_EQ(requests(trace, 2, 2), 1u) << trace;
    EXPECT_EQ(requests(trace, 3, 1), 1u) << trace;
}

class ApplyWithPortGone : public PortGone {
protected:
    void SetUp() override { ::setenv("XDG_STATE_HOME", state.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }
    void useTarget() {
        std::string text = readText(cabinet);
        for (std::size_t at; (at = text.find("golden.conf")) != std::string::npos;)
            text.replace(at, 11, "target.conf");
        writeText(cabinet, text);
    }
    TempDir state;
};

TEST_F(ApplyWithPortGone, AWriteCutOffIsReadBackBeforeAnythingElse) {
    // Each module's second request is its write: carried out, and the adapter replugged in
    // place of its answer.
    start({"--fault", "close@2"});
    ASSERT_FALSE(HasFatalFailure());
    useTarget();
    auto job = launch({"apply", cabinet, "--listen", "0", "--reconnect", "30"});
    // The last of bus a: unit 4 read, written, read back.
    const std::string trace =
        traceUntil(*busA, [](const std::string& kept) { return requests(kept, 4, 1) == 3; });
    const Ran apply = job.get();
    EXPECT_EQ(apply.status, 0) << apply.out << apply.err;
    EXPECT_EQ(apply.err.find("went away"), std::string::npos) << apply.err;
    const auto expected = targetBytes();
    for (int unit = 1; unit <= 4; ++unit) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(written(moduleBytes(busA->tcpPort(), unit)), expected);
    }
    EXPECT_EQ(written(moduleBytes(busB->tcpPort(), 2)), expected);
    // Read, written once, read back after the cut: no second write for a write that was done.
    for (int unit = 1; unit <= 4; ++unit) {
        SCOPED_TRACE(unit);
        const std::regex writes(" rx [^|]*\\| unit " + std::to_string(unit) + ", 10 write");
        EXPECT_EQ(std::distance(std::sregex_iterator(trace.begin(), trace.end(), writes), {}), 1)
            << trace;
        EXPECT_EQ(requests(trace, unit, 1), 3u) << trace;
    }
}

TEST_F(ApplyWithPortGone, AWriteWithoutAnswerIsToldUnknownAndTheOtherBusIsWritten) {
    start({"--fault", "late=50000@2"});
    ASSERT_FALSE(HasFatalFailure());
    useTarget();
    auto job =
        launch({"apply", cabinet, "--listen", "0", "--reconnect", "1", "--timeout", "55000"});
    ASSERT_TRUE(reaches(*busA, std::regex("rx .*\\| unit 1, 10 write"))) << busA->errors();
    busA->stop(SIGKILL);
    const Ran apply = job.get();
    EXPECT_EQ(apply.status, 1) << apply.out << apply.err;
    EXPECT_EQ(occurrences(apply.err, "COM35 (was "), 1u) << apply.err;
    EXPECT_NE(apply.err.find(") went away at module a1; 3 modules not asked"), std::string::npos)
        << apply.err;
    EXPECT_NE(apply.out.find("whether it holds its configuration is known only once it is read "
                             "back"),
              std::string::npos)
        << apply.out;
    const auto expected = targetBytes();
    EXPECT_EQ(written(moduleBytes(busB->tcpPort(), 1)), expected);
    EXPECT_EQ(written(moduleBytes(busB->tcpPort(), 2)), expected);
}

TEST_F(PortGone, RecordTakesEveryModuleWhoseAdapterWasReplugged) {
    // Each module's second request is its first reading of the inputs: the adapter replugged
    // in its place, each module of bus a taken again from its start.
    start({"--fault", "close@2"});
    ASSERT_FALSE(HasFatalFailure());
    const std::string page = directory.file("record.html");
    auto job = launch(
        {"record", cabinet, "-o", page, "--seconds", "0.2", "--listen", "0", "--reconnect", "30"});
    const std::string trace =
        traceUntil(*busA, [](const std::string& kept) { return requests(kept, 4, 1) == 2; });
    const Ran record = job.get();
    EXPECT_EQ(record.status, 0) << record.out << record.err;
    EXPECT_NE(record.out.find(": 6 modules ok, 0 to look at"), std::string::npos) << record.out;
    EXPECT_EQ(record.err.find("went away"), std::string::npos) << record.err;
    for (int unit = 1; unit <= 4; ++unit)
        EXPECT_EQ(requests(trace, unit, 1), 2u) << unit << "\n" << trace;
}

// The simulator's trace read until the job has ended, so that its pipe never fills, then what
// is left of it.
std::string traceWhile(SimulatorProcess& simulator, std::future<Ran>& job) {
    std::string kept;
    while (job.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (const auto next = simulator.nextLine(std::chrono::milliseconds(100)))
            kept += *next + "\n";
    while (const auto next = simulator.nextLine(std::chrono::milliseconds(200)))
        kept += *next + "\n";
    return kept;
}

// health's JSON object of bus `name`; null when it has none.
nlohmann::json healthBus(const std::string& out, const std::string& name) {
    const auto report = nlohmann::json::parse(out, nullptr, false);
    if (report.is_discarded())
        return nullptr;
    for (const auto& bus : report["buses"])
        if (bus["bus"] == name)
            return bus;
    return nullptr;
}

TEST_F(PortGone, HealthGoesOnCountingWhenThePortComesBack) {
    // Each unit's second request, its first reading of the inputs: the adapter replugged in
    // place of the answer, four times in all.
    start({"--fault", "close@2"});
    ASSERT_FALSE(HasFatalFailure());
    auto job = launch(
        {"health", cabinet, "--json", "--seconds", "0.5", "--listen", "0", "--reconnect", "30"});
    const std::string trace = traceWhile(*busA, job);
    const Ran health = job.get();
    const auto played = busA->stopAndReport(SIGTERM);
    EXPECT_EQ(health.status, 1) << health.out << health.err;
    EXPECT_EQ(health.err.find("went away at"), std::string::npos) << health.err;
    EXPECT_EQ(occurrences(trace, "alias: "), 4u) << trace;
    const auto a = healthBus(health.out, "a");
    ASSERT_TRUE(a.is_object()) << health.out;
    EXPECT_EQ(a["failure"], "");
    EXPECT_EQ(a["diagnoses"],
              nlohmann::json::array(
                  {"the port went away and came back 4 times while it was read: a loose plug, "
                   "an adapter that restarts or a gateway that reboots — check the plug, the "
                   "adapter's supply and the gateway"}));
    ASSERT_EQ(a["units"].size(), 4u);
    for (const auto& unit : a["units"]) {
        SCOPED_TRACE(unit.dump());
        const int id = unit["unit"];
        EXPECT_EQ(played.unit(id, "close"), 1);
        // The counts of the driver let go of and of the one made anew, all told: the request
        // cut off, its second asking and every reading after it.
        EXPECT_GE(unit["exchanges"].get<long>(), 3);
        EXPECT_EQ(unit["exchanges"], played.unit(id, "requests"));
        EXPECT_EQ(unit["answers"], played.unit(id, "answers"));
        EXPECT_EQ(unit["no_answers"], 0);
        EXPECT_EQ(unit["answer_delay_ms"], 0);
    }
    const auto b = healthBus(health.out, "b");
    ASSERT_TRUE(b.is_object()) << health.out;
    EXPECT_EQ(b["failure"], "");
    EXPECT_EQ(b["diagnoses"], nlohmann::json::array());
}

TEST_F(PortGone, HealthEndsTheBusWithOneMessageWhenThePortStaysAway) {
    start({"--fault", "late=50000@2,unit=2"});
    ASSERT_FALSE(HasFatalFailure());
    const std::string pty = busA->pty();
    auto job = launch({"health", cabinet, "--json", "--seconds", "1", "--listen", "0",
                       "--reconnect", "1", "--timeout", "55000"});
    // a2's first reading of its inputs: its answer is a minute away, and the adapter is pulled.
    ASSERT_TRUE(reaches(*busA, std::regex("rx .*\\| unit 2, .*block 2,"))) << busA->errors();
    busA->stop(SIGKILL);
    const Ran health = job.get();
    EXPECT_EQ(health.status, 1) << health.out << health.err;
    const std::string message = "COM35 (was " + pty +
                                ") went away at module a2; 3 modules not asked (waited 1 s for "
                                "it to come back)";
    EXPECT_EQ(occurrences(health.err, "went away"), 1u) << health.err;
    EXPECT_NE(health.err.find("vordctl health: a: " + message + "\n"), std::string::npos)
        << health.err;
    EXPECT_EQ(health.err.find("/dev/ttyS34"), std::string::npos) << health.err;
    const auto a = healthBus(health.out, "a");
    ASSERT_TRUE(a.is_object()) << health.out;
    EXPECT_EQ(a["failure"], message);
    // What was counted until then: block 1 of each, then a1's inputs and a2's cut off.
    const std::map<std::string, std::pair<long, long>> counted = {
        {"a1", {2, 2}}, {"a2", {2, 1}}, {"a3", {1, 1}}, {"a4", {1, 1}}};
    ASSERT_EQ(a["units"].size(), 4u);
    for (const auto& unit : a["units"]) {
        SCOPED_TRACE(unit.dump());
        const auto& [exchanges, answers] = counted.at(unit["tag"]);
        EXPECT_EQ(unit["exchanges"], exchanges);
        EXPECT_EQ(unit["answers"], answers);
    }
    const auto b = healthBus(health.out, "b");
    ASSERT_TRUE(b.is_object()) << health.out;
    EXPECT_EQ(b["failure"], "");
    EXPECT_EQ(b["diagnoses"], nlohmann::json::array());
    for (const auto& unit : b["units"])
        EXPECT_EQ(unit["answers"], unit["exchanges"]) << unit.dump();
}

} // namespace
