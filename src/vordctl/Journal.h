#pragma once
// The journal of an apply: what every module held before it was written, what it is to hold,
// and each step as it completes, so that an apply cut short by anything, a crash or a power cut
// included, can be finished (apply --resume) or taken back (undo). docs/apply.md has the layout:
//
//   journal.toml          the cabinet, when, flash, and each module: tag, bus, connection,
//                         address, its before and target files, whether it differs, the 130
//                         bytes it held; written last, so a directory without it holds no
//                         journal and no module was written for it
//   before/NN-TAG.conf    the module's configuration as read, a configuration file
//   target/NN-TAG.conf    the configuration it is to hold, a configuration file
//   steps.log             one step a line, appended: "writing TAG", "written TAG",
//                         "verified TAG", "failed TAG: why", "undone TAG", "done", "undone"

#include "com/Outcome.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vordctl {

inline constexpr std::string_view kJournalFile = "journal.toml";
inline constexpr std::string_view kStepsFile = "steps.log";

struct JournalModule {
    std::string tag;
    std::string bus;
    std::string connection;
    int address = 1;
    std::string before; // relative to the journal
    std::string target;
    bool differs = false;                  // it did not hold its target when read
    bool lineChange = false;               // its target changes comspeed
    std::vector<std::uint8_t> beforeBytes; // block 1's 130 bytes as read
};

struct JournalRecord {
    std::string cabinet; // absolute
    std::string when;    // RFC 3339, UTC
    bool flash = false;
    bool allowLineChange = false;
    std::vector<JournalModule> modules; // in the cabinet's order
};

std::string journalText(const JournalRecord& record);
// The record, or "PATH: what is wrong".
com::Outcome<JournalRecord> parseJournal(std::string_view content, const std::string& path);
// The journal at `directory`, read whole.
com::Outcome<JournalRecord> readJournal(const std::string& directory);

// A file name for a module's configuration in before/ and target/: its place in the cabinet,
// so that names never collide, and its tag with what a file name cannot hold replaced.
std::string moduleFileName(std::size_t index, const std::string& tag);

// $XDG_STATE_HOME/vord/journals, or ~/.local/state/vord/journals when it is unset or empty.
std::string journalsRoot();

// A new directory for a journal, 0700 with any missing parent: `given` when it is not empty
// (it must be missing or an empty directory), else ROOT/STEM-STAMP (STAMP-2 and on when taken).
// `created` tells whether the directory itself is new.
com::Outcome<std::string> makeJournalDirectory(const std::string& given, const std::string& root,
                                               const std::string& stem, const std::string& stamp,
                                               bool* created);

// What a steps log says, by the tags of its journal; a last line without its newline was cut
// short by a crash and counts for nothing.
struct JournalState {
    std::set<std::string> writing, written, verified, undone;
    bool done = false;
    bool undoneAll = false;
    bool finished() const { return done || undoneAll; }
};
JournalState journalState(std::string_view steps, const std::vector<std::string>& tags);
com::Outcome<JournalState> readJournalState(const std::string& directory,
                                            const JournalRecord& record);

// The journals under `root` of the cabinet at `cabinet` (absolute) that are neither done nor
// undone.
std::vector<std::string> unfinishedJournals(const std::string& root, const std::string& cabinet);

// The steps log, appended to by every bus's thread through one mutex. A line is on disk
// (fdatasync) before record returns when it is durable; any other is synced at once by a thread
// of the log's own, so that a bus does not wait for the disk where nothing depends on it.
class StepsLog {
public:
    // Opens (creates) DIRECTORY/steps.log and locks it: a second vordctl on the same journal is
    // refused.
    static com::Outcome<std::unique_ptr<StepsLog>> open(const std::string& directory);
    ~StepsLog(); // syncs what is left
    StepsLog(const StepsLog&) = delete;
    StepsLog& operator=(const StepsLog&) = delete;

    com::Outcome<void> record(const std::string& line, bool durable);

private:
    StepsLog(int fd, std::string path);
    void flushLoop();

    int fd_;
    std::string path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    long appended_ = 0;
    long synced_ = 0;
    std::string failure_; // once the disk has refused, every later record fails with it
    bool closing_ = false;
    std::thread flusher_;
};

} // namespace vordctl
