#pragma once
// A cabinet's modules given their configurations, every bus at once, through a journal that
// holds what each module held before it is written; the journal finished (resume) or taken back
// (undo) after whatever cut the apply short. Each returns what became of every module as facts;
// the front end words them and chooses what to tell the technician next.

#include "commission/Guard.h"
#include "commission/Journal.h"
#include "commission/Reconnect.h"
#include "plan/Cabinet.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace commission {

enum class ApplyMode { Apply, Resume, Undo };

struct ApplyChoices {
    bool flash = false;            // each module written asks to keep its configuration in flash,
                                   // and one that holds its target already is written too
    bool dryRun = false;           // only read: the report lists what would change, no journal
    std::vector<std::string> only; // the tags of the modules chosen (the cabinet holds each);
                                   // empty: every module
    std::string journal;           // the directory to keep the journal in, missing or empty;
                                   // empty: a new one under `journalsRoot`
    std::string journalsRoot;      // where every journal is found; empty: journalsRoot()
    bool allowLineChange = false;  // a target that changes comspeed is written, last on its bus;
                                   // without it the apply is refused
    std::optional<int> timeout;    // the driver's answer timeout in ms; none: the driver's own
    std::u16string silenceAdvice;  // after the message of a module that did not answer
    ListenFirst listenFirst;       // each bus's line listened to once before its first request
    ReconnectChoices reconnect;    // how long a bus's port that went away is waited for
};

// What resume and undo take: the journal gives every other choice.
struct JournalChoices {
    std::optional<int> timeout;
    std::u16string silenceAdvice;
    ListenFirst listenFirst;
    ReconnectChoices reconnect;
};

// What became of one module.
enum class Happened {
    NotTouched,  // its turn did not come: stopped first
    Unread,      // it did not answer the read before any write (message)
    WrongType,   // it answered with another type or revision than it must have (message)
    Same,        // it held what it should and was not to be written (undo: never written)
    Verified,    // it holds what it should, read back (or found so; see the flags)
    NotReadBack, // written, then stopped before its read-back
    Failed,      // message
};

// A field a dry run would change: its name ("AD0.hi") and both texts.
struct FieldChange {
    std::string field;
    std::string from;
    std::string to;
};

struct ModuleReport {
    std::string tag;
    std::string bus;
    std::string connection;
    int address = 1;
    Happened happened = Happened::NotTouched;
    std::string message;      // the driver's message, or what is wrong with its type
    bool written = false;     // its write was answered
    bool heldAlready = false; // Verified: it held it when read, nothing was written
    bool earlier = false;     // Verified: by a run before this one
    bool storedOnly = false;  // it held its target, and is written again to store it in flash
    bool lost = false;        // the journal had it holding what it should, but it no longer did
    bool differs = false;     // apply: it did not hold its target when read
    bool lineChange = false;  // its target changes comspeed, its own line speed
    int comSpeedRead = 0;     // apply: the comspeed it held when read
    int comSpeedTarget = 0;   // the comspeed it is given
    std::vector<FieldChange> changes; // dry run: what would change, in the fields' order
};

// How the job ended. Before* endings touched no module, and the journal (if one was made) is
// gone again.
enum class Ending {
    Complete,           // every module holds what it should, and the journal says so
    Incomplete,         // one does not, or could not be reached
    NotClosed,          // every one does, but the journal's last line was refused (problem)
    Interrupted,        // stopped while writing
    DryRun,             // the dry run's modules are listed
    BeforeHeld,         // another program runs the cabinet (problem: "vordctl apply, process 42")
    BeforeUnfinished,   // apply: `journal` of the same cabinet is neither done nor undone
    BeforeGivenJournal, // apply: the directory chosen for the journal cannot take it (problem)
    BeforeJournal,      // the journal cannot be made or read (problem)
    BeforeTag,          // apply: a tag cannot stand in the journal (problem)
    BeforeWasUndone,    // resume: the journal was undone
    BeforeStopped,      // stopped while reading
    BeforeUnread,       // apply: some modules did not answer (Unread)
    BeforeWrongType,    // some modules are of another kind (WrongType)
    BeforeLineChange,   // apply: a target changes comspeed without allowLineChange (problem)
    BeforeNotKept,      // apply: the journal's files could not be written (problem)
};

struct ApplyReport {
    ApplyMode mode = ApplyMode::Apply;
    Ending ending = Ending::Complete;
    std::string problem; // the reason of the endings that carry one, a sentence of its own
    std::string journal; // the journal kept, continued or found unfinished; empty: none
    std::string cabinet; // the cabinet file as given (apply) or as the journal holds it
    bool flash = false;
    std::vector<ModuleReport> modules; // the chosen ones, in the cabinet's order
    // For each bus whose port went away and did not come back, the one message that names it,
    // the module it went away at and how many were not asked.
    std::vector<std::string> lostPorts;
};

// What the job tells as it goes.
struct ApplyEvent {
    enum class Kind {
        JournalKept, // apply: the journal is on disk and the writes begin; on the caller's thread
        ModuleDone,  // `module` has its result; on its bus's thread
    } kind;
    std::string journal;
    std::size_t module = 0;
};
using ApplyProgress = std::function<void(const ApplyEvent&)>;

// `stop` is asked between two exchanges, from every bus's thread.
ApplyReport apply(const ApplyChoices& choices, const plan::LoadedCabinet& loaded,
                  const ApplyProgress& progress, const std::function<bool()>& stop);
ApplyReport resume(const JournalChoices& choices, const std::string& journal,
                   const ApplyProgress& progress, const std::function<bool()>& stop);
ApplyReport undo(const JournalChoices& choices, const std::string& journal,
                 const ApplyProgress& progress, const std::function<bool()>& stop);

// What resume and undo do with a module of the journal, before and once it is read.
enum class Redo {
    Read,       // read it, then decide
    DoneBefore, // leave it: a run before this one verified (undo: undid) it
    Same,       // leave it: it holds what it should and never differed (undo: never written)
    Holds,      // it holds what it should: logged now, not written
    Write,      // it does not hold what it should: written
    WriteAgain, // resume: it no longer holds what the journal shows it held: written again
    Store,      // resume with flash: it holds its target but is not shown written: written again
};

// Before reading, a module a step each. Resume reads every module but one verified with a new
// comspeed, which no longer answers at its bus's speed; undo reads those the apply may have
// written that are not undone yet.
std::vector<Redo> resumeWork(const JournalRecord& record, const JournalState& state);
std::vector<Redo> undoWork(const JournalRecord& record, const JournalState& state);
// Once read: `holds` tells whether it holds its target (undo: what it held before).
Redo resumeOnceRead(const JournalModule& module, const JournalState& state, bool flash, bool holds);
Redo undoOnceRead(bool holds);

} // namespace commission
