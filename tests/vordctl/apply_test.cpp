// vordctl apply, apply --resume and undo against the real simulator on a paced pseudo-terminal:
// what the modules hold afterwards is read through the simulator's other link, TCP, with the
// test kit's libmodbus client, and what was sent is read from the simulator's trace.

#include "ChildProcess.h"
#include "ModuleBytes.h"
#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <sys/wait.h>

using testing_support::Child;
using testing_support::moduleBytes;
using testing_support::readText;
using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::Spawn;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

using namespace std::chrono_literals;

// Runs vordctl apply, its dry run, --resume and undo end to end against simulated modules, and
// checks the results byte for byte through TCP reads instead of through vordctl's own reports. The
// Apply fixture gives three modules on one paced pseudo-terminal bus known starting bytes and
// target bytes before each test. The ApplyOnTwoBuses fixture does the same over two aliased
// simulators, which can be restarted with or without their flash. Tests call serialTrace() before
// an action to drop older trace lines, so the next call and writesIn() count only what that action
// sent. Journals are found by scanning the state directory that each fixture puts in
// XDG_STATE_HOME.
constexpr int kConfigurationRegister = 1000;
// The addresses the Apply simulator serves and its cabinet names; bytesNow, expectTargets and
// expectBefore walk them in this order.
const std::vector<int> kUnits = {2, 3, 4};

// The 128 bytes a write sets, the flash-store signature at 4 to 7 left out as a read-back does.
std::vector<std::uint8_t> written(std::vector<std::uint8_t> bytes) {
    // A read-back gives 130 bytes, as `before` records; resize keeps the first 128 and drops the
    // last two, so the result can be compared with `target`.
    bytes.resize(128);
    // Bytes 4 to 7 are zeroed rather than removed, so every other byte keeps its offset.
    std::fill(bytes.begin() + 4, bytes.begin() + 8, 0);
    return bytes;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Matching with a newline on both sides finds only a whole line, so "comtout = 1000" cannot
    // match "comtout = 10000"; a first line, or a last line without a trailing newline, is never
    // found.
    const auto at = text.find("\n" + from + "\n");
    // A missing line fails the test without stopping it, and the failure names the line sought.
    EXPECT_NE(at, std::string::npos) << from;
    // at + 1 skips the leading newline so only the line itself is swapped; only the first match is
    // replaced, and with no match the text comes back unchanged.
    return at == std::string::npos ? text : text.replace(at + 1, from.size(), to);
}

// A configuration file's fields, its header comments left out.
std::string fieldLines(const std::string& file) {
    // Every line not starting with '#' is kept, blank lines included, and each gets a newline, so
    // a last line without one gains one.
    std::istringstream in(file);
    std::string fields;
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("#"))
            fields += line + "\n";
    return fields;
}

// Three modules on one paced bus, 2 and 3 set to configurations of their own and 4 already
// holding its target, and a cabinet that gives 2 and 4 one file and 3 another.
// The journals apply kept under a state directory.
std::vector<std::string> journalsUnder(const std::string& state) {
    std::vector<std::string> found;
    // The error_code overload makes a missing journals directory, as before any apply, give an
    // empty list instead of throwing.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(state + "/vord/journals", error))
        found.push_back(entry.path().string());
    // The order is the directory iteration's, which the standard leaves unspecified, so callers
    // that want a single journal check the count.
    return found;
}

// Each test gets a new fixture object, so it also gets fresh temporary files, a fresh simulator
// and modules set up anew by SetUp.
class Apply : public ::testing::Test {
protected:
    // XDG_STATE_HOME is set before any vordctl run, so the runs here and in the tests keep their
    // state under `state`, the directory journalsUnder scans.
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        // If the simulator did not come up, the test stops here, before any vordctl call waits on
        // it.
        ASSERT_TRUE(simulator.ready());
        const std::string base = directory.file("base.conf");
        // Module 2's configuration, as first read, is the base text both target files are derived
        // from.
        ASSERT_EQ(runVordctl({"-c", tcp(), "-a", "2", "read", "-o", base}).status, 0);
        const std::string text = readText(base);
        // first.conf changes two lines of the base (comtout 1000 to 500, AD0.hi 10 to 20.5) and
        // second.conf two others (ansdelay 0 to 3, AD5.lo 0 to -1.5); the dry-run test expects
        // exactly these changes listed.
        const std::string first = replaced(replaced(text, "comtout = 1000", "comtout = 500"),
                                           "AD0.hi = 10", "AD0.hi = 20.5");
        const std::string second =
            replaced(replaced(text, "ansdelay = 0", "ansdelay = 3"), "AD5.lo = 0", "AD5.lo = -1.5");
        writeText(directory.file("first.conf"), first);
        writeText(directory.file("second.conf"), second);
        // What each file sets, as the simulator takes it from vordctl write; then where each
        // module starts from.
        setUp(2, first);
        setUp(3, second);
        // Each target is read back right after its write, before the next setUp calls overwrite
        // modules 2 and 3; module 4 shares first.conf, so it shares module 2's target.
        target[2] = target[4] = written(moduleBytes(simulator.tcpPort(), 2));
        target[3] = written(moduleBytes(simulator.tcpPort(), 3));
        // Modules 2 and 3 are then moved off their targets by one changed line each, so the dry
        // run lists comtout 777 -> 500 for X2 and AD11.tflt 99 -> 10 beside the second.conf
        // changes for X3.
        setUp(2, replaced(text, "comtout = 1000", "comtout = 777"));
        setUp(3, replaced(text, "AD11.tflt = 10", "AD11.tflt = 99"));
        // Module 4 gets first.conf itself, so apply is expected to report it as the same and never
        // write it.
        setUp(4, first);
        for (const int unit : kUnits) {
            // `before` keeps the full read-back, signature and trailing bytes included, because
            // undo is checked to give back every byte.
            before[unit] = moduleBytes(simulator.tcpPort(), unit);
            const std::string read = directory.file("read-" + std::to_string(unit) + ".conf");
            ASSERT_EQ(
                runVordctl({"-c", tcp(), "-a", std::to_string(unit), "read", "-o", read}).status,
                0);
            // The read file is kept as field lines only, without its header comments, for
            // comparison with the journal's before/ copies.
            beforeFields[unit] = fieldLines(readText(read));
        }
        // The tests expect journal copies named 01-X2.conf to 03-X4.conf, numbered in this entry
        // order.
        writeCabinet({{"X2", 2, "first.conf"}, {"X3", 3, "second.conf"}, {"X4", 4, "first.conf"}});
    }
    // Unsetting the variable keeps this test's state directory from leaking into the next test.
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    // vordctl is pointed at TCP only for setup writes and reads, so the pseudo-terminal trace
    // shows just what apply and undo send.
    std::string tcp() const { return "tcp:127.0.0.1:" + std::to_string(simulator.tcpPort()); }
    // Slow enough that a test sees each request in the trace well before its answer is through.
    std::string serial() const { return "serialPort:" + simulator.pty() + "/9600/8/2"; }

    // Writes a whole configuration to one module over TCP through a scratch file that every call
    // reuses; a failed write stops the test.
    void setUp(int unit, const std::string& configuration) {
        const std::string path = directory.file("setup.conf");
        writeText(path, configuration);
        ASSERT_EQ(runVordctl({"-c", tcp(), "-a", std::to_string(unit), "write", path}).status, 0);
    }
    // One [[modules]] table of the cabinet: the tag vordctl prints, the module's address on
    // line-1, and a bare configuration file name, the .conf files lying beside the cabinet in the
    // temporary directory.
    struct Entry {
        std::string tag;
        int address;
        std::string configuration;
    };
    // Builds the cabinet TOML by hand: one bus, line-1, on the paced pseudo-terminal, then one
    // module table per entry in the given order, overwriting any earlier cabinet.
    void writeCabinet(const std::vector<Entry>& entries) {
        std::string text =
            "name = \"test cabinet\"\n[buses.line-1]\nconnection = \"" + serial() + "\"\n";
        for (const Entry& e : entries)
            text += "[[modules]]\ntag = \"" + e.tag +
                    "\"\nbus = \"line-1\"\naddress = " + std::to_string(e.address) +
                    "\nconfiguration = \"" + e.configuration + "\"\n";
        writeText(cabinet, text);
    }

    // Reads all three modules through TCP, so a test can compare the whole state before and after
    // a command.
    std::map<int, std::vector<std::uint8_t>> bytesNow() {
        std::map<int, std::vector<std::uint8_t>> now;
        for (const int unit : kUnits)
            now[unit] = moduleBytes(simulator.tcpPort(), unit);
        return now;
    }
    // Compares through written(), because targets were captured as 128 bytes with the signature
    // zeroed.
    void expectTargets() {
        for (const int unit : kUnits) {
            SCOPED_TRACE("module " + std::to_string(unit));
            EXPECT_EQ(written(moduleBytes(simulator.tcpPort(), unit)), target[unit]);
        }
    }
    // Compares the full read-backs, signature and all, which is how the tests check that undo
    // gives every byte back.
    void expectBefore() {
        for (const int unit : kUnits) {
            SCOPED_TRACE("module " + std::to_string(unit));
            EXPECT_EQ(moduleBytes(simulator.tcpPort(), unit), before[unit]);
        }
    }
    // Fails the test, without stopping it, unless exactly one journal exists; with none it returns
    // an empty string, and with several it returns the first one found.
    std::string onlyJournal() const {
        const auto found = journals();
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found.front();
    }
    std::vector<std::string> journals() const { return journalsUnder(state); }

    // The simulator's trace of the pseudo-terminal up to now: a read through TCP marks where
    // "now" is, since vordctl speaks only on the pseudo-terminal.
    std::vector<std::string> serialTrace() {
        // Only pseudo-terminal lines, those containing " rtu ", are collected; TCP lines before
        // the marker are read past.
        std::vector<std::string> lines;
        // The marker read goes to unit 4, the unit named in the trace line the loop waits for.
        const auto client = testing_support::connectTcp(simulator.tcpPort(), 4);
        std::uint16_t trail = 0;
        // One register 64 past kConfigurationRegister appears in the trace as byte offset 128,
        // length 2, at two bytes per register; the read is done before waiting, so the marker is
        // already queued behind every earlier line.
        EXPECT_EQ(modbus_read_registers(client.get(), kConfigurationRegister + 64, 1, &trail), 1);
        // Each nextLine waits up to 10 s; lines up to and including the marker are consumed, so
        // the next call starts after it, and if no marker shows the loop ends on a wait that gives
        // nothing.
        while (const auto line = simulator.nextLine(10s)) {
            if (line->find(" tcp rx ") != std::string::npos &&
                line->find("unit 4, 03 read holding registers, block 1, offset 128, length 2") !=
                    std::string::npos)
                break;
            if (line->find(" rtu ") != std::string::npos)
                lines.push_back(*line);
        }
        return lines;
    }
    // Counts the requests the simulator received on the pseudo-terminal as write multiple
    // registers; answers, and requests of other kinds, are not counted.
    static std::size_t writesIn(const std::vector<std::string>& trace) {
        return std::count_if(trace.begin(), trace.end(), [](const std::string& line) {
            return line.find(" rtu rx ") != std::string::npos &&
                   line.find("10 write multiple registers") != std::string::npos;
        });
    }

    // Must stay declared before state and cabinet: their initialisers call directory.file(), and
    // members are initialised in declaration order.
    TempDir directory;
    const std::string state = directory.file("state");
    const std::string cabinet = directory.file("cabinet.toml");
    // --tcp 0 leaves the port to be read back through tcpPort(); --address limits the modules to
    // units 2, 3 and 4; --trace gives the lines serialTrace and the tests read.
    SimulatorProcess simulator{{"--pty", "--paced", "--tcp", "0", "--address", "2,3,4", "--trace"}};
    std::map<int, std::vector<std::uint8_t>> before; // the 130 bytes each held
    std::map<int, std::string> beforeFields;         // as read gives them
    std::map<int, std::vector<std::uint8_t>> target; // the 128 bytes each is to hold
};

} // namespace

TEST_F(Apply, EveryModuleGetsItsTargetAndUndoGivesBackEveryByte) {
    const auto apply = runVordctl({"apply", cabinet});
    ASSERT_EQ(apply.status, 0) << apply.err;
    const std::string journal = onlyJournal();
    // The journal path is printed both first and last; X4 already holds first.conf's target from
    // SetUp, so it is only read.
    EXPECT_EQ(apply.out, "journal: " + journal +
                             "\n"
                             "X2 (line-1, address 2): verified\n"
                             "X3 (line-1, address 3): verified\n"
                             "X4 (line-1, address 4): same, not written\n"
                             "journal: " +
                             journal + "\n");
    EXPECT_EQ(apply.err, "");
    expectTargets();
    // Exactly two write requests are expected, one each for X2 and X3; this call also drains the
    // trace, so the later count sees only the second apply.
    EXPECT_EQ(writesIn(serialTrace()), 2u);
    // steps.log records each write as writing, written and verified, and ends with done; X4, never
    // written, has no steps.
    EXPECT_EQ(readText(journal + "/steps.log"), "writing X2\nwritten X2\nverified X2\n"
                                                "writing X3\nwritten X3\nverified X3\ndone\n");
    // owner_all is read, write and execute for the owner alone, so no group or other bits may be
    // set on the journal directory.
    EXPECT_EQ(std::filesystem::status(journal).permissions(), std::filesystem::perms::owner_all);
    const std::map<int, std::string> files = {
        {2, "01-X2.conf"}, {3, "02-X3.conf"}, {4, "03-X4.conf"}};
    // Every module, X4 included, has a before and a target copy; the before copies must hold the
    // same fields a plain read gave in SetUp.
    for (const auto& [unit, name] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fieldLines(readText(journal + "/before/" + name)), beforeFields[unit]);
        EXPECT_TRUE(std::filesystem::exists(journal + "/target/" + name));
    }

    // A finished journal refuses nothing; what holds its target already is only read.
    const auto again = runVordctl({"apply", cabinet});
    // A second apply after a done journal exits 0, and X2 and X3 now report the same; the count is
    // taken from after the marker the first count left.
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("X2 (line-1, address 2): same, not written\n"
                             "X3 (line-1, address 3): same, not written\n"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(writesIn(serialTrace()), 0u);

    // Undo writes back only what the apply wrote, and X4 is reported as left alone.
    const auto undo = runVordctl({"undo", journal});
    ASSERT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(undo.out, "X2 (line-1, address 2): undone\n"
                        "X3 (line-1, address 3): undone\n"
                        "X4 (line-1, address 4): not written by the apply, left as it is\n"
                        "journal: " +
                            journal + "\n");
    // A full 130-byte comparison, so undo must restore every byte and not just the 128 a write
    // sets.
    expectBefore();
    // Undo appends to the same steps.log after done: one line per module put back, then a closing
    // undone.
    EXPECT_TRUE(readText(journal + "/steps.log").ends_with("done\nundone X2\nundone X3\nundone\n"));
    // An undone journal cannot be resumed: the expected result is exit status 1 and a message
    // saying it was undone.
    const auto resume = runVordctl({"apply", "--resume", journal});
    EXPECT_EQ(resume.status, 1);
    EXPECT_NE(resume.err.find("was undone"), std::string::npos) << resume.err;
}

TEST_F(Apply, ADryRunPrintsWhatWouldChangeAndSendsOnlyReads) {
    // Drains SetUp's trace so that the counts below cover only the dry run.
    serialTrace();
    const auto dry = runVordctl({"apply", "--dry-run", cabinet});
    EXPECT_EQ(dry.status, 0) << dry.err;
    // Each change reads old -> new, module against file; 777 and 99 are the values SetUp put on X2
    // and X3.
    EXPECT_EQ(dry.out, "X2 (line-1, address 2):\n"
                       "  comtout: 777 -> 500\n"
                       "  AD0.hi: 10 -> 20.5\n"
                       "X3 (line-1, address 3):\n"
                       "  ansdelay: 0 -> 3\n"
                       "  AD5.lo: 0 -> -1.5\n"
                       "  AD11.tflt: 99 -> 10\n"
                       "X4 (line-1, address 4): same\n");
    const auto trace = serialTrace();
    EXPECT_EQ(writesIn(trace), 0u);
    // Exactly three requests reach the line, one per module, and none of them is a write.
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const std::string& line) {
                                return line.find(" rtu rx ") != std::string::npos;
                            }),
              3);
    // A dry run leaves no journal and no module changed.
    EXPECT_TRUE(journals().empty());
    expectBefore();
}

// SIGKILL at each step of an apply: whatever the modules hold then, the journal has what they
// held before, a second apply is refused, resume finishes and undo gives every byte back.
TEST_F(Apply, KilledAtAnyStepItsJournalLetsResumeFinishAndUndoGiveEverythingBack) {
    // The same test writesIn applies, used here line by line while waiting.
    const auto isWrite = [](const std::string& line) {
        return line.find(" rtu rx ") != std::string::npos &&
               line.find("10 write multiple registers") != std::string::npos;
    };
    // One kill point; waitFor returns true once the moment has come, or false if output or trace
    // stop first.
    struct Case {
        std::string name;
        // Until the moment to kill vordctl: its output, or the simulator's trace.
        std::function<bool(Child&)> waitFor;
        int verified = 0; // a module that surely holds its target by then, 0 for none
    };
    const std::vector<Case> cases = {
        {"once journal.toml exists",
         [](Child& child) {
             // Matches the journal line that test 1 shows is printed first.
             const auto line = child.outputLine(10s);
             return line && line->starts_with("journal: ");
         }},
        {"once the first write request is on the line",
         [&](Child&) {
             // Lines read here are consumed; the serialTrace at the start of the next case drains
             // whatever remains.
             while (const auto line = simulator.nextLine(10s))
                 if (isWrite(*line))
                     return true;
             return false;
         }},
        {"once the second module is read after a write",
         [&](Child&) {
             // Waits for a write, then for the next request to unit 3; X2 comes first in the
             // cabinet, and the case expects X2 to hold its target by the time X3 is read.
             bool wrote = false;
             while (const auto line = simulator.nextLine(10s)) {
                 wrote = wrote || isWrite(*line);
                 if (wrote && line->find(" rtu rx ") != std::string::npos &&
                     line->find("unit 3, 03 read holding registers") != std::string::npos)
                     return true;
             }
             return false;
         },
         2},
    };
    // Each case ends with undo and expectBefore, so the next case starts from the same `before`
    // bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drains the trace so that waitFor sees only this run's lines.
        serialTrace();
        // vordctl is spawned directly, not through runVordctl, so it can be killed mid-run; its
        // environment is given explicitly, with XDG_STATE_HOME pointing at `state`.
        Spawn spawn;
        spawn.arguments = {VORDCTL_EXECUTABLE, "apply", cabinet};
        spawn.environment = {"XDG_STATE_HOME=" + state};
        // readOutput lets the first case read vordctl's standard output line by line while it
        // runs.
        spawn.readOutput = true;
        Child child(spawn);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(c.waitFor(child));
        ::kill(child.pid(), SIGKILL);
        // The status from finish() is checked as a wait status; SIGKILL must show as a death by
        // signal, not as an exit.
        const int status = child.finish();
        EXPECT_TRUE(WIFSIGNALED(status)) << status;

        // Earlier cases' journals end in "undone\n"; this case's journal is the one that does not,
        // or that has no steps.log yet, as after a kill right after the journal appeared. If
        // several qualified, the last one listed would win.
        std::string journal;
        for (const std::string& j : journals())
            if (!std::filesystem::exists(j + "/steps.log") ||
                !readText(j + "/steps.log").ends_with("undone\n"))
                journal = j;
        ASSERT_FALSE(journal.empty());
        // The modules' bytes right after the kill, in whatever state the kill left them.
        const auto now = bytesNow();
        // Only the case with `verified` set makes a claim about what a module holds at the kill.
        if (c.verified != 0) {
            EXPECT_EQ(written(now.at(c.verified)), target[c.verified]);
        }
        const std::map<int, std::string> files = {{2, "01-X2.conf"}, {3, "02-X3.conf"}};
        for (const auto& [unit, name] : files) {
            SCOPED_TRACE(name);
            // Only modules the apply had already changed are checked against the journal's before
            // copy; X4 is never written and is left out.
            if (now.at(unit) != before[unit]) {
                EXPECT_EQ(fieldLines(readText(journal + "/before/" + name)), beforeFields[unit]);
            }
        }

        // An unfinished journal of the same cabinet blocks a plain apply with status 1 and a
        // message naming both ways out.
        const auto refused = runVordctl({"apply", cabinet});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err,
                  "vordctl apply: the journal " + journal + " of " + cabinet +
                      " is unfinished: finish with 'vordctl apply --resume " + journal +
                      "', or put back what the modules held with 'vordctl undo " + journal + "'\n");
        // The refused apply must not touch any module.
        EXPECT_EQ(bytesNow(), now);

        // Resume takes the journal path, not the cabinet; it must bring every module to its
        // target, after which audit of the cabinet passes and steps.log ends in done.
        const auto resume = runVordctl({"apply", "--resume", journal});
        EXPECT_EQ(resume.status, 0) << resume.err << resume.out;
        expectTargets();
        const auto audit = runVordctl({"audit", cabinet});
        EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
        EXPECT_TRUE(readText(journal + "/steps.log").ends_with("done\n"));
        // Undo after resume returns all bytes to `before`, which also readies the next case.
        const auto undo = runVordctl({"undo", journal});
        EXPECT_EQ(undo.status, 0) << undo.err << undo.out;
        expectBefore();
    }
}

TEST_F(Apply, AJournalKeptElsewhereStillStopsASecondApply) {
    // A journal path outside `state`, given with --journal.
    const std::string elsewhere = directory.file("elsewhere/journal");
    Spawn spawn;
    // Spawned so it can be killed once the journal line appears, leaving an unfinished journal
    // outside the state directory.
    spawn.arguments = {VORDCTL_EXECUTABLE, "apply", cabinet, "--journal", elsewhere};
    spawn.environment = {"XDG_STATE_HOME=" + state};
    spawn.readOutput = true;
    Child child(spawn);
    ASSERT_TRUE(child.started());
    const auto line = child.outputLine(10s);
    ASSERT_TRUE(line && line->starts_with("journal: ")) << line.value_or("nothing");
    ::kill(child.pid(), SIGKILL);
    // The wait status is not checked here; the test needs only the unfinished journal the run left
    // behind.
    child.finish();

    const auto refused = runVordctl({"apply", cabinet});
    EXPECT_EQ(refused.status, 1);
    // The message names the journal by its canonical path, which std::filesystem::canonical gives
    // only for a path that exists.
    EXPECT_NE(refused.err.find("the journal " + std::filesystem::canonical(elsewhere).string() +
                               " of " + cabinet + " is unfinished"),
              std::string::npos)
        << refused.err;
    // Resume by the path exactly as it was given to --journal.
    const auto resume = runVordctl({"apply", "--resume", elsewhere});
    EXPECT_EQ(resume.status, 0) << resume.err << resume.out;
    expectTargets();
    EXPECT_EQ(runVordctl({"apply", cabinet}).status, 0); // finished: no longer in the way
}

TEST_F(Apply, AComspeedChangeIsRefusedUnlessAllowedAndThenWrittenLastOnItsBus) {
    // faster.conf is first.conf with comspeed 4 changed to 5.
    writeText(directory.file("faster.conf"),
              replaced(readText(directory.file("first.conf")), "comspeed = 4", "comspeed = 5"));
    writeCabinet({{"X2", 2, "faster.conf"}, {"X3", 3, "second.conf"}, {"X4", 4, "first.conf"}});
    serialTrace();
    // The change is expected to be refused with status 2 before any write, leaving no journal
    // behind.
    const auto refused = runVordctl({"apply", cabinet});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "vordctl apply: X2 (line-1, address 2): its configuration changes comspeed from 4 "
              "to 5, the module's own line speed, after which it no longer answers at the bus's; "
              "nothing was written. Keep its comspeed in the configuration, or give "
              "--allow-line-change to write it anyway, last on its bus\n");
    EXPECT_EQ(writesIn(serialTrace()), 0u);
    EXPECT_TRUE(journals().empty());
    expectBefore();

    // The simulator only stores the code, so the module still answers at the bus's speed.
    const auto allowed = runVordctl({"apply", "--allow-line-change", cabinet});
    // With --allow-line-change, the message tells how to find X2 afterwards and names the
    // pseudo-terminal.
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_NE(allowed.out.find("X2 (line-1, address 2): verified; it now answers at the line "
                               "speed its comspeed 5 stands for, not at the bus's: find it with "
                               "'vordctl find -c " +
                               simulator.pty() + "'\n"),
              std::string::npos)
        << allowed.out;
    // X2 is written after X3 although listed first, because its line change goes last on the bus;
    // X4 holds its target and has no steps.
    EXPECT_EQ(readText(onlyJournal() + "/steps.log"),
              "writing X3\nwritten X3\nverified X3\nwriting X2\nwritten X2\nverified X2\ndone\n");
}

TEST_F(Apply, ACabinetThatCannotBeUsedOrAModuleThatDoesNotAnswerStopsBeforeAnyWrite) {
    // The value x for AD0.lo is what the faulty-file case expects vordctl to reject.
    writeText(directory.file("faulty.conf"),
              replaced(readText(directory.file("first.conf")), "AD0.lo = 0", "AD0.lo = x"));
    // The cabinet SetUp wrote, kept as text to build the other cases from, because each case
    // overwrites the cabinet file.
    const std::string good = readText(cabinet);
    struct Case {
        std::string name;
        std::string cabinet;
        std::vector<std::string> options;
        int status;
        std::string message; // a part of standard error
    };
    // Status 2 is expected where the cabinet, options or files cannot be used, and 1 where a
    // module does not answer; address 9 is not among the simulator's, and --timeout 200 bounds the
    // wait for it.
    const std::vector<Case> cases = {
        {"TOML syntax", "name = \n", {}, 2, cabinet + ":1"},
        {"an unknown tag for --only", good, {"--only", "X9"}, 2, "has no module 'X9'"},
        {"a configuration file with a fault",
         replaced(good, "configuration = \"second.conf\"", "configuration = \"faulty.conf\""),
         {},
         2,
         "faulty.conf"},
        {"a missing configuration file",
         replaced(good, "configuration = \"second.conf\"", "configuration = \"none.conf\""),
         {},
         2,
         "none.conf"},
        {"a module that does not answer",
         good + "[[modules]]\ntag = \"X9\"\nbus = \"line-1\"\naddress = 9\nconfiguration = "
                "\"first.conf\"\n",
         {"--timeout", "200"},
         1,
         "X9 (line-1, address 9): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(cabinet, c.cabinet);
        // Drains the trace so that writesIn sees only this case's run.
        serialTrace();
        std::vector<std::string> arguments = {"apply", cabinet};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const auto apply = runVordctl(arguments);
        EXPECT_EQ(apply.status, c.status);
        EXPECT_TRUE(apply.err.starts_with("vordctl apply: ")) << apply.err;
        EXPECT_NE(apply.err.find(c.message), std::string::npos) << apply.err;
        // Nothing goes to standard output, and the checks that follow require no write, no journal
        // and no changed byte.
        EXPECT_EQ(apply.out, "");
        EXPECT_EQ(writesIn(serialTrace()), 0u);
        EXPECT_TRUE(journals().empty());
        expectBefore();
    }
}

namespace {

// A bus of its own simulator, published as a port alias so that the same connection text
// reaches it after a restart; its modules keep their flash (a file for one module, a directory
// for several). What a module holds is read through the simulator's TCP link.
struct AliasedBus {
    // The bus name the cabinet uses, matching the bus field in kModules.
    std::string name;
    std::string alias;
    // The addresses as a single comma-separated --address value.
    std::string addresses;
    std::string flash;
    // Empty until start(), which replaces it on every call.
    std::optional<SimulatorProcess> simulator;

    // reset() ends the previous simulator object before the new one is built with the same alias;
    // withFlash false leaves out --flash, so the modules start without what they stored; extra
    // arguments go last.
    void start(const std::vector<std::string>& extra = {}, bool withFlash = true) {
        simulator.reset();
        std::vector<std::string> arguments = {"--alias", alias,       "--tcp",
                                              "0",       "--address", addresses};
        if (withFlash)
            arguments.insert(arguments.end(), {"--flash", flash});
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        simulator.emplace(arguments);
        // This ASSERT returns only from start(), so callers check HasFatalFailure() themselves.
        ASSERT_TRUE(simulator->ready()) << simulator->errors();
    }
    std::string connection() const { return "serialPort:" + alias + "/38400/8/1"; }
    // The TCP port can differ after each start, so it is read from the current simulator on every
    // call.
    std::string tcp() const { return "tcp:127.0.0.1:" + std::to_string(simulator->tcpPort()); }
    std::vector<std::uint8_t> bytes(int unit) const {
        return moduleBytes(simulator->tcpPort(), unit);
    }
};

// Two buses: A2 and A3 on bus-a (A9 beside them, outside the cabinet, to learn what the target
// is as bytes), B5 on bus-b. Every module starts at the simulator's own configuration, and the
// cabinet gives each one target, with the type and revision the simulator's modules have.
class ApplyOnTwoBuses : public ::testing::Test {
protected:
    // Both XDG variables point into the temporary directory and are set before the buses start and
    // before any vordctl run.
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", directory.path().c_str(), 1);
        // Bus a serves several modules, so its flash is a directory that must exist first; bus b's
        // single module uses a file, which the type test expects not to appear.
        std::filesystem::create_directory(a.flash);
        for (AliasedBus* bus : {&a, &b}) {
            bus->start();
            // An ASSERT inside start() leaves only start(), so a bus that failed to start is
            // caught here and SetUp stops.
            if (HasFatalFailure())
                return;
        }
        // Module 9 sits on bus a but is outside the cabinet, so making it hold the target leaves
        // the cabinet's modules at the simulator's own configuration.
        ASSERT_EQ(runVordctl({"-c", a.tcp(), "-a", "9", "read", "-o", base}).status, 0);
        writeText(targetFile, replaced(replaced(readText(base), "comtout = 1000", "comtout = 500"),
                                       "AD0.hi = 10", "AD0.hi = 20.5"));
        ASSERT_EQ(runVordctl({"-c", a.tcp(), "-a", "9", "write", targetFile}).status, 0);
        // One 128-byte target serves all three modules, since each is given target.conf.
        target = written(a.bytes(9));
        writeCabinet({});
        // `before` is read after the cabinet is written and before any apply.
        before = bytesNow();
    }
    void TearDown() override {
        ::unsetenv("XDG_STATE_HOME");
        ::unsetenv("XDG_RUNTIME_DIR");
    }

    struct Kind {
        std::string tag;
        int type;
        int revision;
    };
    // Every module of type 18 revision 1, as the simulator's are, but those in `kinds`.
    void writeCabinet(const std::vector<Kind>& kinds) {
        // Both buses use their alias connections; every module gets target.conf and type 18,
        // revision 1, unless `kinds` names its tag, in which case the last matching entry wins.
        std::string text = "name = \"two buses\"\n[buses.bus-a]\nconnection = \"" + a.connection() +
                           "\"\n[buses.bus-b]\nconnection = \"" + b.connection() + "\"\n";
        for (const auto& [tag, bus, address] : kModules) {
            Kind kind{tag, 18, 1};
            for (const Kind& k : kinds)
                if (k.tag == tag)
                    kind = k;
            text += "[[modules]]\ntag = \"" + tag + "\"\nbus = \"" + bus +
                    "\"\naddress = " + std::to_string(address) +
                    "\nconfiguration = \"target.conf\"\ntype = " + std::to_string(kind.type) +
                    "\nrevision = " + std::to_string(kind.revision) + "\n";
        }
        writeText(cabinet, text);
    }

    // Keyed by tag, with each module read through its own bus's TCP port.
    std::map<std::string, std::vector<std::uint8_t>> bytesNow() const {
        std::map<std::string, std::vector<std::uint8_t>> now;
        for (const auto& [tag, bus, address] : kModules)
            now[tag] = (bus == "bus-a" ? a : b).bytes(address);
        return now;
    }
    void expectTargets() const {
        for (const auto& [tag, bytes] : bytesNow()) {
            SCOPED_TRACE(tag);
            // All three modules share one target.
            EXPECT_EQ(written(bytes), target);
        }
    }
    std::vector<std::string> journals() const { return journalsUnder(state); }
    // Runs a plain apply that must succeed and leave exactly one journal; returns that journal's
    // path, or an empty string if there is none.
    std::string applied() {
        const auto apply = runVordctl({"apply", cabinet});
        EXPECT_EQ(apply.status, 0) << apply.err;
        const auto found = journals();
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found.front();
    }

    struct Planned {
        std::string tag, bus;
        int address;
    };
    // The cabinet's three modules in the order writeCabinet writes them; inline static lets the
    // list be defined in the class body.
    inline static const std::vector<Planned> kModules = {
        {"A2", "bus-a", 2}, {"A3", "bus-a", 3}, {"B5", "bus-b", 5}};

    TempDir directory;
    const std::string state = directory.file("state");
    const std::string cabinet = directory.file("cabinet.toml");
    const std::string base = directory.file("base.conf");
    const std::string targetFile = directory.file("target.conf");
    // Bus a serves 2, 3 and 9 with a flash directory; bus b serves 5 with a flash file.
    AliasedBus a{"bus-a", "COM7", "2,3,9", directory.file("flash-a"), {}};
    AliasedBus b{"bus-b", "COM8", "5", directory.file("flash-b.bin"), {}};
    std::vector<std::uint8_t> target; // the 128 bytes each is to hold
    // Each module's full read-back by tag, taken at the end of SetUp.
    std::map<std::string, std::vector<std::uint8_t>> before;
};

} // namespace

TEST_F(ApplyOnTwoBuses, AModuleOfAnotherTypeOrRevisionStopsApplyAndDryRunBeforeAnyWrite) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::vector<Kind> kinds;
        std::string named; // the lines that name the modules
    };
    // The dry run expects the same lines as the first case, so its empty `named` falls back to
    // them; the --flash case has two mismatched modules.
    const std::vector<Case> cases = {
        {"another type on one bus, good modules on the other",
         {},
         {{"B5", 19, 1}},
         "vordctl apply: B5 (bus-b, address 5): type 18 revision 1, where the cabinet asks type 19 "
         "revision 1\n"},
        {"the dry run", {"--dry-run"}, {{"B5", 19, 1}}, ""},
        {"another revision, with --flash, and another type beside it",
         {"--flash"},
         {{"A3", 18, 2}, {"B5", 7, 1}},
         "vordctl apply: A3 (bus-a, address 3): type 18 revision 1, where the cabinet asks type 18 "
         "revision 2\n"
         "vordctl apply: B5 (bus-b, address 5): type 18 revision 1, where the cabinet asks type 7 "
         "revision 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeCabinet(c.kinds);
        std::vector<std::string> arguments = {"apply", cabinet};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const auto apply = runVordctl(arguments);
        EXPECT_EQ(apply.status, 1);
        const std::string named = c.named.empty() ? cases.front().named : c.named;
        // The count in the summary is kinds.size(), because every listed kind differs from the
        // type 18, revision 1 the simulator's modules report.
        EXPECT_EQ(apply.err,
                  named + "vordctl apply: nothing was written: " + std::to_string(c.kinds.size()) +
                      " of 3 modules answered with another type or revision than " + cabinet +
                      " gives, and no module is given a configuration planned for "
                      "another kind; correct the plan: in " +
                      cabinet +
                      " give each the type and revision of the module there, or the "
                      "bus and address of the module meant\n");
        EXPECT_EQ(apply.out, "");
        EXPECT_EQ(bytesNow(), before);
        EXPECT_TRUE(journals().empty());
        // With --flash refused as well, nothing reaches flash: bus a's directory stays empty and
        // bus b's file is never made.
        EXPECT_TRUE(std::filesystem::is_empty(a.flash));
        EXPECT_FALSE(std::filesystem::exists(b.flash));
    }
    // What the plan gives, corrected, is applied.
    writeCabinet({});
    // Once the cabinet gives the right kinds again, the same plan applies.
    applied();
    expectTargets();
}

TEST_F(ApplyOnTwoBuses, ResumeAndUndoRefuseAModuleSwappedSinceTheJournalReadIt) {
    const std::string journal = applied();
    // A2 has lost its target, which a resume would write back; B5 is now a module of type 19.
    ASSERT_EQ(runVordctl({"-c", a.tcp(), "-a", "2", "write", base}).status, 0);
    // Restarting bus b with --type 19 keeps its flash file but makes B5 report type 19.
    b.start({"--type", "19"});
    const auto now = bytesNow();
    for (const std::string command : {"apply --resume", "undo"}) {
        SCOPED_TRACE(command);
        // The prefix takes only the first word, so "apply --resume" gives "vordctl apply: ".
        const std::string prefix = "vordctl " + command.substr(0, command.find(' ')) + ": ";
        const auto refused = command == "undo" ? runVordctl({"undo", journal})
                                               : runVordctl({"apply", "--resume", journal});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(refused.err.starts_with(prefix +
                                            "B5 (bus-b, address 5): type 19 revision 1, where "
                                            "the apply read type 18 revision 1\n" +
                                            prefix + "nothing was written: 1 of 3 modules"))
            << refused.err;
        EXPECT_NE(refused.err.find("put back the module the apply read there and run 'vordctl " +
                                   command + " " + journal + "' again"),
                  std::string::npos)
            << refused.err;
        // The refusal comes before any write, so neither the swapped B5 nor the reverted A2
        // changes.
        EXPECT_EQ(bytesNow(), now);
    }

    // The module the apply read, back in its place: resume finishes and undo gives back.
    b.start();
    // With B5 back as type 18, both A2 and B5 are expected to be written again, since the restarts
    // also left B5 without its target; A3 is only read.
    const auto resume = runVordctl({"apply", "--resume", journal});
    EXPECT_EQ(resume.status, 0) << resume.err;
    EXPECT_EQ(resume.out, "A2 (bus-a, address 2): verified (written again: it no longer held it)\n"
                          "A3 (bus-a, address 3): verified before\n"
                          "B5 (bus-b, address 5): verified (written again: it no longer held it)\n"
                          "journal: " +
                              journal + "\n");
    expectTargets();
    const auto undo = runVordctl({"undo", journal});
    EXPECT_EQ(undo.status, 0) << undo.err;
    // Undo still gives back every byte, B5's included after its two restarts.
    EXPECT_EQ(bytesNow(), before);
}

TEST_F(ApplyOnTwoBuses, ResumeReadsEveryModuleAgainAndSaysWhatIsTrue) {
    const std::string journal = applied();
    // Restarted without its flash, B5 has lost what the journal shows verified.
    b.start({}, false);
    // Resume on a done journal reads every module again instead of going by the journal, and
    // rewrites only B5.
    const auto resume = runVordctl({"apply", "--resume", journal});
    EXPECT_EQ(resume.status, 0) << resume.err;
    EXPECT_EQ(resume.out, "A2 (bus-a, address 2): verified before\n"
                          "A3 (bus-a, address 3): verified before\n"
                          "B5 (bus-b, address 5): verified (written again: it no longer held it)\n"
                          "journal: " +
                              journal + "\n");
    expectTargets();
    // The new steps are appended after the earlier done, with no second done line.
    EXPECT_TRUE(
        readText(journal + "/steps.log").ends_with("done\nwriting B5\nwritten B5\nverified B5\n"));

    // A module that cannot be read is not taken for one that holds its target.
    b.start({"--fault", "silent"}, false);
    // A silent B5 is reported as failed, not as verified, and resume exits 1 with a message
    // pointing back to itself.
    const auto silent = runVordctl({"--timeout", "200", "apply", "--resume", journal});
    EXPECT_EQ(silent.status, 1);
    EXPECT_NE(silent.out.find("B5 (bus-b, address 5): failed: "), std::string::npos) << silent.out;
    EXPECT_NE(silent.err.find("vordctl apply: not every module holds its configuration; finish "
                              "with 'vordctl apply --resume " +
                              journal + "'"),
              std::string::npos)
        << silent.err;
    // An undo cut short names its own way out first.
    const auto undo = runVordctl({"--timeout", "200", "undo", journal});
    // Undo with B5 still silent also exits 1, with its own instruction.
    EXPECT_EQ(undo.status, 1);
    EXPECT_NE(undo.err.find("vordctl undo: not every module holds what it held before; fix the "
                            "cause and run 'vordctl undo " +
                            journal + "' again, which gives back only what is left"),
              std::string::npos)
        << undo.err;
}

TEST_F(ApplyOnTwoBuses, ApplyFlashLeavesEveryModuleWithItsTargetInFlash) {
    // A3 holds its target, while its flash holds what it held before.
    ASSERT_EQ(runVordctl({"-c", a.tcp(), "-a", "3", "write", base, "--flash"}).status, 0);
    ASSERT_EQ(runVordctl({"-c", a.tcp(), "-a", "3", "write", targetFile}).status, 0);

    // The dry run reports A3 as the same but still to be written, because --flash asks for the
    // store.
    const auto dry = runVordctl({"apply", "--dry-run", "--flash", cabinet});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("A3 (bus-a, address 3): same; --flash writes it again to store it in "
                           "flash\n"),
              std::string::npos)
        << dry.out;

    const auto apply = runVordctl({"apply", "--flash", cabinet});
    EXPECT_EQ(apply.status, 0) << apply.err;
    EXPECT_NE(apply.out.find("A2 (bus-a, address 2): verified\n"
                             "A3 (bus-a, address 3): stored in flash and verified (it held it "
                             "already)\n"
                             "B5 (bus-b, address 5): verified\n"),
              std::string::npos)
        << apply.out;
    // Both buses are restarted with their flash, so matching targets afterwards shows the apply
    // stored them there.
    a.start();
    b.start();
    expectTargets();
}
