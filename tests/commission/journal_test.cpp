// The journal of an apply: its text both ways, what its steps log says, the protocol that
// writes the log, and what resume and undo choose to do for what the log says.

#include "commission/Apply.h"
#include "commission/Journal.h"
#include "files/OutputFile.h"
#include "files/WholeFile.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using commission::JournalModule;
using commission::JournalRecord;
using commission::JournalState;
using commission::Redo;

// Gives 130 bytes as uppercase two-digit hex separated by single spaces, counting up from `first`;
// from 0x70 this runs 70 71 … F1.
std::string hexOf(std::uint8_t first) {
    std::string text;
    for (int i = 0; i < 130; ++i) {
        char pair[4];
        // The cast keeps each byte below 256, so a start near 0xFF would wrap to 00.
        std::snprintf(pair, sizeof pair, "%02X", static_cast<std::uint8_t>(first + i));
        text += (i == 0 ? "" : " ") + std::string(pair);
    }
    return text;
}

// A journal as an apply of this layout writes it: it must read back to the same bytes.
const std::string kJournal =
    R"(# What vordctl apply found and did; apply --resume and undo read it (docs/apply.md).
cabinet = "/home/tech/line \"4\".toml"
when = "2026-12-17T06:55:01Z"
flash = true
allow_line_change = false

[[modules]]
tag = "X3.4"
bus = "rs485-1"
connection = "serialPort:COM3/38400/8/2"
address = 2
before = "before/01-X3.4.conf"
target = "target/01-X3.4.conf"
differs = true
line_change = false
before_bytes = ")" +
    hexOf(0) + R"("

[[modules]]
tag = "X 5"
bus = "tcp"
connection = "tcp:127.0.0.1:1502"
address = 247
before = "before/02-X_5.conf"
target = "target/02-X_5.conf"
differs = false
line_change = true
before_bytes = ")" +
    hexOf(0x70) + R"("
)";

// The test journal holds two modules whose text must come back byte for byte, including the
// escaped quotes in the cabinet path, the tag with a space and the 130 hex bytes of before_bytes.
TEST(Journal, ItsTextReadsBackToTheSameRecordAndTheSameBytes) {
    const auto record = commission::parseJournal(kJournal, "/j/journal.toml");
    ASSERT_TRUE(record) << record.problem();
    EXPECT_EQ(record->cabinet, "/home/tech/line \"4\".toml");
    EXPECT_EQ(record->when, "2026-12-17T06:55:01Z");
    EXPECT_TRUE(record->flash);
    EXPECT_FALSE(record->allowLineChange);
    ASSERT_EQ(record->modules.size(), 2u);
    const JournalModule& second = record->modules[1];
    EXPECT_EQ(second.tag, "X 5");
    EXPECT_EQ(second.bus, "tcp");
    EXPECT_EQ(second.connection, "tcp:127.0.0.1:1502");
    EXPECT_EQ(second.address, 247);
    EXPECT_EQ(second.target, "target/02-X_5.conf");
    EXPECT_FALSE(second.differs);
    EXPECT_TRUE(second.lineChange);
    ASSERT_EQ(second.beforeBytes.size(), 130u);
    EXPECT_EQ(second.beforeBytes.front(), 0x70);
    EXPECT_EQ(second.beforeBytes.back(), static_cast<std::uint8_t>(0x70 + 129));
    // Writing the parsed record must reproduce the text exactly, header line and blank lines
    // included.
    EXPECT_EQ(commission::journalText(*record), kJournal);
    // Index 1 gives the prefix "02", and the space in the tag becomes an underscore, as in the
    // target path above.
    EXPECT_EQ(commission::moduleFileName(1, "X 5"), "02-X_5.conf");
}

TEST(Journal, AJournalThatLacksAPartOrHoldsTooFewBytesIsNamedWithWhatIsWrong) {
    struct Case {
        std::string from, to, problem;
    };
    // Each case replaces the first occurrence of `from` with `to`; "address = 247\n" occurs only
    // in the second module, because the first module's line reads "address = 2".
    const std::vector<Case> cases = {
        {"address = 247\n", "", "/j/journal.toml: 'address' is missing or of another type"},
        {"flash = true", "flash = \"true\"",
         "/j/journal.toml: 'flash' is missing or of another type"},
        {hexOf(0), hexOf(0).substr(3),
         "/j/journal.toml: module X3.4: before_bytes is not 130 bytes in hex"},
        {hexOf(0), "0G" + hexOf(0).substr(2),
         "/j/journal.toml: module X3.4: before_bytes is not 130 bytes in hex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        std::string text = kJournal;
        text.replace(text.find(c.from), c.from.size(), c.to);
        const auto record = commission::parseJournal(text, "/j/journal.toml");
        ASSERT_FALSE(record);
        EXPECT_EQ(record.problem(), c.problem);
    }
    // A value missing after '=' is a syntax error, reported with the path and line number 1 as a
    // prefix; rfind at position 0 tests for that prefix.
    const auto broken = commission::parseJournal("cabinet = \n", "/j/journal.toml");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.problem().rfind("/j/journal.toml:1: ", 0), 0u) << broken.problem();
}

TEST(Journal, TheStepsLogSaysWhatCompletedAndALineCutShortCountsForNothing) {
    const std::vector<std::string> tags = {"A", "B", "C"};
    struct Case {
        const char* name;
        std::string steps;
        std::set<std::string> writing, written, verified, undone;
        bool done, undoneAll;
    };
    // Each case lists the tags expected in each set after reading the steps, along with the two
    // flags for the whole run.
    const std::vector<Case> cases = {
        {"empty", "", {}, {}, {}, {}, false, false},
        {"a whole apply",
         "writing A\nwritten A\nverified A\nwriting B\nwritten B\nverified B\ndone\n",
         {"A", "B"},
         {"A", "B"},
         {"A", "B"},
         {},
         true,
         false},
        {"the last line cut short",
         "writing A\nwritten A\nverified A",
         {"A"},
         {"A"},
         {},
         {},
         false,
         false},
        {"done cut short", "writing A\nverified A\ndon", {"A"}, {}, {"A"}, {}, false, false},
        {"a failure and an unknown tag",
         "writing B\nfailed B: no answer\nwriting Z\nverified Z\n",
         {"B"},
         {},
         {},
         {},
         false,
         false},
        {"a tag's prefix is not the tag",
         "writing AB\nverified A \n",
         {},
         {},
         {},
         {},
         false,
         false},
        {"undone after verified",
         "writing A\nverified A\nundone A\nundone\n",
         {"A"},
         {},
         {},
         {"A"},
         false,
         true},
        {"verified again after undone",
         "writing C\nverified C\nundone C\nverified C\n",
         {"C"},
         {},
         {"C"},
         {},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A line counts only when a newline ends it and its tag matches one of `tags` exactly;
        // "Z", "AB" and "A " with a trailing space are ignored.
        const JournalState state = commission::journalState(c.steps, tags);
        EXPECT_EQ(state.writing, c.writing);
        EXPECT_EQ(state.written, c.written);
        EXPECT_EQ(state.verified, c.verified);
        EXPECT_EQ(state.undone, c.undone);
        EXPECT_EQ(state.done, c.done);
        EXPECT_EQ(state.undoneAll, c.undoneAll);
        // An apply is finished once it is done or all its changes are undone.
        EXPECT_EQ(state.finished(), c.done || c.undoneAll);
    }
}

TEST(WriteProtocol, WritesEachStepAsALineOfItsOwnAndLocksTheJournalAgainstASecond) {
    const testing_support::TempDir dir;
    {
        auto opened = commission::WriteProtocol::open(dir.path());
        ASSERT_TRUE(opened) << opened.problem();
        auto& protocol = **opened;
        // writing() returns whether the step was logged, and later steps rely on that.
        ASSERT_TRUE(protocol.writing("A"));
        protocol.written("A");
        protocol.verified("A");
        ASSERT_TRUE(protocol.writing("B"));
        // Newlines in the reason become spaces and the carriage return becomes a space, keeping
        // the failure on one line.
        protocol.failed("B", "Writing block 1:\nno answer\r");
        protocol.undone("A");
        EXPECT_TRUE(protocol.done());
        EXPECT_TRUE(protocol.undoneAll());

        // A second open of the same directory while the first is still held must fail and name the
        // journal as in use.
        const auto second = commission::WriteProtocol::open(dir.path());
        ASSERT_FALSE(second);
        EXPECT_NE(second.problem().find("the journal " + dir.path() + " is in use"),
                  std::string::npos)
            << second.problem();
    }
    // The file is read only after the block, once the first protocol has gone out of scope.
    const auto steps = files::readWhole(dir.file("steps.log"));
    ASSERT_TRUE(steps) << steps.problem();
    // Every call adds exactly one newline-terminated line, in call order.
    EXPECT_EQ(*steps, "writing A\nwritten A\nverified A\nwriting B\nfailed B: Writing block 1: no "
                      "answer \nundone A\ndone\nundone\n");
    // Once closed it can be opened again, and appends to what is there.
    auto again = commission::WriteProtocol::open(dir.path());
    // Opening the directory again succeeds once the earlier protocol has been destroyed.
    ASSERT_TRUE(again) << again.problem();
}

TEST(WriteProtocol, AJournalDirectoryThatCannotTakeTheLogIsNamed) {
    const testing_support::TempDir dir;
    // A directory named steps.log means the log file cannot be opened, and the error must give
    // that path.
    ASSERT_EQ(::mkdir(dir.file("steps.log").c_str(), 0700), 0);
    const auto opened = commission::WriteProtocol::open(dir.path());
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.problem().find(dir.file("steps.log")), std::string::npos) << opened.problem();
}

TEST(Journal, OnlyTheUnfinishedJournalsOfTheCabinetAreFound) {
    const testing_support::TempDir root;
    const auto record = commission::parseJournal(kJournal, "/j/journal.toml");
    ASSERT_TRUE(record) << record.problem();
    JournalRecord other = *record;
    other.cabinet = "/home/tech/other.toml";
    // Writes journal.toml and writes steps.log only when steps are given, so "line-3" has no log
    // at all.
    const auto journal = [&](const std::string& name, const JournalRecord& r,
                             const std::string& steps) {
        ASSERT_EQ(::mkdir(root.file(name).c_str(), 0700), 0);
        ASSERT_TRUE(
            files::replaceFile(root.file(name) + "/journal.toml", commission::journalText(r)));
        if (!steps.empty()) {
            ASSERT_TRUE(files::replaceFile(root.file(name) + "/steps.log", steps));
        }
    };
    journal("line-1", *record, "writing X3.4\n");
    journal("line-2", *record, "writing X3.4\nverified X3.4\ndone\n");
    journal("line-3", *record, "");
    journal("line-4", other, "writing X3.4\n");
    journal("line-5", *record, "writing X3.4\nundone X3.4\nundone\n");
    journal("line-6", *record, "writing X3.4\nverified X3.4\ndone");
    ASSERT_EQ(::mkdir(root.file("empty").c_str(), 0700), 0);
    // Expected: line-1, which is still writing; line-3, which has no log; and line-6, whose "done"
    // lacks its newline. Left out are the finished line-2, line-4 of another cabinet, line-5 that
    // was undone, and "empty" with no journal file.
    EXPECT_EQ(
        commission::unfinishedJournals(root.path(), record->cabinet),
        (std::vector<std::string>{root.file("line-1"), root.file("line-3"), root.file("line-6")}));
}

JournalRecord recordOf(const std::vector<JournalModule>& modules) {
    // The cabinet and time are filled in; both flags are false.
    return {"/c.toml", "2026-12-17T06:55:01Z", false, false, modules};
}

JournalModule moduleOf(const std::string& tag, bool differs, bool lineChange) {
    JournalModule m;
    m.tag = tag;
    m.differs = differs;
    m.lineChange = lineChange;
    return m;
}

TEST(ResumeAndUndo, BeforeReadingEachLeavesAloneWhatNeedsNothingMore) {
    // A and D differ without a line change, B differs with a line change, and C only changes the
    // line.
    const JournalRecord record = recordOf({moduleOf("A", true, false), moduleOf("B", true, true),
                                           moduleOf("C", false, true), moduleOf("D", true, false)});
    const std::vector<std::string> tags = {"A", "B", "C", "D"};
    struct Case {
        const char* name;
        std::string steps;
        std::vector<Redo> resume, undo;
    };
    using enum Redo;
    // Expected results: resume gives DoneBefore only to verified modules that are not undone, and
    // Read to the rest. Undo gives Read to modules that were announced and not undone, DoneBefore
    // to undone ones, and Same where nothing was announced.
    const std::vector<Case> cases = {
        {"nothing written", "", {Read, Read, Read, Read}, {Same, Same, Same, Same}},
        {"cut short after announcing A",
         "writing A\n",
         {Read, Read, Read, Read},
         {Read, Same, Same, Same}},
        // B answers at its new comspeed only: resume does not look for it at the bus's.
        {"B verified with its new comspeed",
         "writing A\nwritten A\nwriting B\nwritten B\nverified B\n",
         {Read, DoneBefore, Read, Read},
         {Read, Read, Same, Same}},
        {"C verified, D failed",
         "writing D\nfailed D: no answer\nverified C\n",
         {Read, Read, DoneBefore, Read},
         {Same, Same, Same, Read}},
        {"A undone, D not yet",
         "writing A\nwriting D\nverified A\nverified D\nundone A\n",
         {Read, Read, Read, Read},
         {DoneBefore, Same, Same, Read}},
        {"done, then all undone",
         "writing A\nverified A\nwriting B\nverified B\ndone\nundone A\nundone B\nundone\n",
         {Read, Read, Read, Read},
         {DoneBefore, DoneBefore, Same, Same}},
    };
    // Each step list is read into a state first; resume and undo are then judged from that state
    // and the record alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JournalState state = commission::journalState(c.steps, tags);
        EXPECT_EQ(commission::resumeWork(record, state), c.resume);
        EXPECT_EQ(commission::undoWork(record, state), c.undo);
    }
}

TEST(ResumeAndUndo, OnceReadAModuleIsWrittenWhereItDoesNotHoldWhatItShould) {
    struct Case {
        const char* name;
        bool differs;
        std::string steps;
        bool flash, holds;
        Redo resume;
    };
    using enum Redo;
    // Each case combines whether the module differed, what the log says of it, whether flash is on
    // and whether the module reads back what it should, with the Redo expected.
    const std::vector<Case> cases = {
        {"differed, not written, does not hold it", true, "", false, false, Write},
        {"differed, written, lost it again", true, "writing M\nverified M\n", false, false,
         WriteAgain},
        {"never differed, lost it", false, "", false, false, WriteAgain},
        {"written but not verified, holds it", true, "writing M\nwritten M\n", false, true, Holds},
        {"announced only, holds it", true, "writing M\n", false, true, Holds},
        {"verified, holds it", true, "writing M\nverified M\n", false, true, DoneBefore},
        {"never differed, holds it", false, "", false, true, Same},
        {"flash: holds it, never written", false, "", true, true, Store},
        {"flash: holds it, announced only", true, "writing M\n", true, true, Store},
        {"flash: holds it, written", true, "writing M\nwritten M\n", true, true, Holds},
        {"flash: holds it, verified", false, "writing M\nverified M\n", true, true, DoneBefore},
        {"flash: lost it", false, "writing M\nwritten M\n", true, false, WriteAgain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The module is tagged "M" and the steps name it, so the state refers to it.
        const JournalState state = commission::journalState(c.steps, {"M"});
        EXPECT_EQ(
            commission::resumeOnceRead(moduleOf("M", c.differs, false), state, c.flash, c.holds),
            c.resume);
    }
    // With true, undo expects Holds; with false, Write.
    EXPECT_EQ(commission::undoOnceRead(true), Holds);
    EXPECT_EQ(commission::undoOnceRead(false), Write);
}

} // namespace
