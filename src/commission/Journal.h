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
//                         "verified TAG", "failed TAG: why", "undone TAG", "done", "undone";
//                         written by WriteProtocol alone

#include "com/Outcome.h"
#include "files/Lock.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace commission {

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

// Why `given` cannot hold a new journal ("DIR is not empty; ..."): it must be missing or an
// empty directory; empty when it can.
std::string givenJournalProblem(const std::string& given);

// A new directory for a journal, 0700 with any missing parent: `given` when it is not empty
// (givenJournalProblem has passed it), else ROOT/STEM-STAMP (STAMP-2 and on when taken).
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

// The lock of the cabinet at `cabinet` (its canonical path, as the journal keeps it): apply,
// resume and undo take it before anything else, so that one cabinet has one run at a time,
// whether or not the first has written its journal yet.
files::LockTry holdCabinet(const std::string& cabinet);

// The steps log and when each step reaches the disk, decided here alone as a pager decides
// for its journal: "writing TAG" is synced before the write it announces goes out, so that undo
// knows the module may hold its target whatever happens next; "done" and "undone" are synced
// before they are reported; every other step is synced soon by a thread of the log's own, so
// that a bus does not wait for the disk where nothing depends on it. Every bus's thread appends
// through one mutex. Once the disk has refused a line, every later step fails with that reason:
// a step that returns nothing is reported by the next one that must be on disk.
class WriteProtocol {
public:
    // Opens (creates) DIRECTORY/steps.log and locks it against a second program on the journal.
    static com::Outcome<std::unique_ptr<WriteProtocol>> open(const std::string& directory);
    ~WriteProtocol(); // syncs what is left
    WriteProtocol(const WriteProtocol&) = delete;
    WriteProtocol& operator=(const WriteProtocol&) = delete;

    com::Outcome<void> writing(const std::string& tag); // on disk before it returns
    void written(const std::string& tag);
    void verified(const std::string& tag);
    void failed(const std::string& tag, const std::string& why); // `why` put on one line
    void undone(const std::string& tag);
    com::Outcome<void> done();      // every module holds its target; on disk before it returns
    com::Outcome<void> undoneAll(); // every module holds what it held before; likewise

private:
    WriteProtocol(int fd, std::string path);
    com::Outcome<void> append(const std::string& line, bool durable);
    void flushLoop();

    int fd_;
    std::string path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    long appended_ = 0;
    long synced_ = 0;
    std::string failure_;
    bool closing_ = false;
    std::thread flusher_;
};

} // namespace commission
