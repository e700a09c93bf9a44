// apply --resume and undo: the modules the journal leaves to do read on every bus, refused as a
// whole when one is not the module the apply read, then each written that does not hold what it
// should.
#include "commission/Apply.h"

#include "commission/ApplyRun.h"
#include "files/WholeFile.h"
#include "plan/ConfigurationFile.h"

#include <algorithm>
#include <numeric>

namespace commission {

// One entry per journal module, in record order, so it indexes alongside units_. A module whose
// line speed changed and which the journal shows verified is DoneBefore and not read: it now
// answers at its new comspeed, not the bus's. Every other module is Read.
std::vector<Redo> resumeWork(const JournalRecord& record, const JournalState& state) {
    std::vector<Redo> work;
    for (const JournalModule& m : record.modules)
        work.push_back(m.lineChange && state.verified.contains(m.tag) ? Redo::DoneBefore
                                                                      : Redo::Read);
    return work;
}

// A module the journal shows being written and not yet undone is read. One already undone is
// DoneBefore. One the apply never wrote is Same and left alone. For example, with writing {A, B}
// and undone {B}, A is Read, B is DoneBefore and C is Same.
std::vector<Redo> undoWork(const JournalRecord& record, const JournalState& state) {
    std::vector<Redo> work;
    for (const JournalModule& m : record.modules) {
        const bool undone = state.undone.contains(m.tag);
        if (state.writing.contains(m.tag) && !undone)
            work.push_back(Redo::Read);
        else
            work.push_back(undone ? Redo::DoneBefore : Redo::Same);
    }
    return work;
}

// A module that no longer holds its target is written whatever the journal says, and with flash
// one the journal does not show written, so that its flash holds it.
Redo resumeOnceRead(const JournalModule& module, const JournalState& state, bool flash,
                    bool holds) {
    const bool verified = state.verified.contains(module.tag);
    // The module lost what it held if it was verified earlier or never differed, which gives
    // WriteAgain (reported as lost). Otherwise it gets its first Write.
    if (!holds)
        return verified || !module.differs ? Redo::WriteAgain : Redo::Write;
    // It holds the target, but with flash and no logged write or verify it is stored so that the
    // flash keeps it.
    if (flash && !verified && !state.written.contains(module.tag))
        return Redo::Store;
    if (verified)
        return Redo::DoneBefore;
    // Holds is logged as verified by needsWriting. Same is a module that never differed from its
    // target.
    return module.differs ? Redo::Holds : Redo::Same;
}

// Undo needs only whether the module already holds what it held before the apply.
Redo undoOnceRead(bool holds) {
    return holds ? Redo::Holds : Redo::Write;
}

namespace {

// The target a journal copied for a module, as its file holds it.
com::Outcome<device::ConfigurationImage> targetOf(const std::string& journal,
                                                  const JournalModule& m) {
    // The target file sits in the journal directory under the module's recorded target name. A
    // read or parse failure carries the path in its problem.
    const std::string path = journal + "/" + m.target;
    const auto content = files::readWhole(path);
    if (!content)
        return com::problem("cannot read " + path + ": " + content.problem());
    const auto file = plan::parseConfigurationFile(*content, path);
    if (!file)
        return com::problem(file.problem());
    return plan::imageOf(*file, path, false);
}

// The journal's modules, each with its target (resume) or what it held before (undo).
com::Outcome<std::vector<Unit>> journalUnits(const std::string& journal,
                                             const JournalRecord& record, ApplyMode mode) {
    std::vector<Unit> units;
    for (const JournalModule& m : record.modules) {
        // beforeBytes holds the image followed by the two bytes at kType and kType + 1. Those two
        // bytes are taken from it in both modes.
        constexpr std::size_t kType = device::kConfigurationImageLength;
        Unit unit{m.tag, m.bus,        m.connection,         m.address,
                  {},    m.lineChange, m.beforeBytes[kType], m.beforeBytes[kType + 1]};
        // Undo restores the image's length of bytes from beforeBytes. Resume reads each target
        // file, and the first module that fails ends the whole list with its problem.
        if (mode == ApplyMode::Undo) {
            std::copy_n(m.beforeBytes.begin(), unit.image.size(), unit.image.begin());
        } else {
            const auto image = targetOf(journal, m);
            if (!image)
                return com::problem(image.problem());
            unit.image = *image;
        }
        // The record's flash choice is packed into every image before it is compared with a read
        // or written.
        device::packFlashStoreSignature(unit.image, record.flash);
        units.push_back(std::move(unit));
    }
    return units;
}

// One resume or undo of a journal. run() opens, reads the modules still to be read, then writes.
// results_, units_ and record_.modules share one index.
class JournalRun {
public:
    JournalRun(ApplyMode mode, std::string journal, Reach reach)
        : mode_(mode), journal_(std::move(journal)), reach_(std::move(reach)) {}
    ApplyReport run();

private:
    std::string open();
    void leaveUnread(std::vector<Redo>& work);
    bool needsWriting(std::size_t i, const Read& read);
    ApplyReport writePhase(const std::vector<Read>& reads);
    ApplyReport report(Ending ending, std::string problem = {});

    ApplyMode mode_;
    std::string journal_;
    Reach reach_;
    JournalRecord record_;
    JournalState state_;
    std::unique_ptr<WriteProtocol> protocol_;
    files::Lock cabinetLock_; // held for the whole run
    std::string heldBy_;      // the cabinet's lock is another's: its holder
    std::vector<Unit> units_;
    std::vector<Bus> buses_;
    std::vector<ModuleReport> results_;
};

// results_ is moved out, so a run reports once, at its end.
ApplyReport JournalRun::report(Ending ending, std::string problem) {
    return {mode_,           ending,        std::move(problem),  journal_,
            record_.cabinet, record_.flash, std::move(results_), {}};
}

// The journal read, its log locked and read, its modules with what each is to hold; why not.
std::string JournalRun::open() {
    // The order matters. The cabinet lock is taken before the write protocol opens and the state
    // is read, so no other run changes the journal meanwhile. An empty string means success.
    auto record = readJournal(journal_);
    if (!record)
        return record.problem();
    record_ = std::move(*record);
    files::LockTry held = holdCabinet(record_.cabinet);
    // Another holder is kept in heldBy_ so that run reports BeforeHeld rather than BeforeJournal.
    if (!held.holder.empty()) {
        heldBy_ = held.holder;
        return held.holder;
    }
    if (!held.problem.empty())
        return held.problem;
    cabinetLock_ = std::move(held.lock);
    auto opened = WriteProtocol::open(journal_);
    if (!opened)
        return opened.problem();
    protocol_ = std::move(*opened);
    auto state = readJournalState(journal_, record_);
    if (!state)
        return state.problem();
    state_ = std::move(*state);
    // A journal already fully undone has nothing to resume, so no units are built. run reports
    // this case.
    if (mode_ == ApplyMode::Resume && state_.undoneAll)
        return {};
    auto units = journalUnits(journal_, record_, mode_);
    if (!units)
        return units.problem();
    units_ = std::move(*units);
    return {};
}

// Undo leaves alone what the apply never wrote and what it has undone already; resume, a module
// verified at the line speed of its new comspeed, which no longer answers at the bus's.
void JournalRun::leaveUnread(std::vector<Redo>& work) {
    // The work list has one entry per record module, and units_ has the same count, which
    // journalUnits guarantees. Modules settled here get their results now and are not read.
    work = mode_ == ApplyMode::Undo ? undoWork(record_, state_) : resumeWork(record_, state_);
    for (std::size_t i = 0; i < units_.size(); ++i)
        if (work[i] == Redo::DoneBefore) {
            results_[i].happened = Happened::Verified;
            results_[i].earlier = true;
        } else if (work[i] == Redo::Same) {
            results_[i].happened = Happened::Same;
        }
}

// Whether a module read is to be written; when it is not, its result, logged where it is new.
bool JournalRun::needsWriting(std::size_t i, const Read& read) {
    const std::string& tag = units_[i].tag;
    ModuleReport& result = results_[i];
    // A failed read is reported as Failed and logged through the protocol. It is not written.
    if (!read.configuration) {
        result.happened = Happened::Failed;
        result.message = read.failure;
        protocol_->failed(tag, read.failure);
        return false;
    }
    const bool held = holds(read.configuration->bytes, units_[i].image);
    const Redo redo = mode_ == ApplyMode::Undo
                          ? undoOnceRead(held)
                          : resumeOnceRead(record_.modules[i], state_, record_.flash, held);
    // Both flags are set before the switch, so they hold whatever the outcome.
    result.lost = redo == Redo::WriteAgain;
    result.storedOnly = redo == Redo::Store;
    switch (redo) {
    case Redo::Write:
    case Redo::WriteAgain:
    case Redo::Store:
        return true;
    case Redo::Holds:
        result.happened = Happened::Verified;
        result.heldAlready = true;
        // A module found already holding is logged, so a later run counts it as done before.
        if (mode_ == ApplyMode::Undo)
            protocol_->undone(tag);
        else
            protocol_->verified(tag);
        return false;
    case Redo::DoneBefore:
        result.happened = Happened::Verified;
        result.earlier = true;
        return false;
    case Redo::Same:
    case Redo::Read:
        result.happened = Happened::Same;
        return false;
    }
    return false;
}

ApplyReport JournalRun::run() {
    // A failure in open returns at once, before any bus is touched.
    if (std::string problem = open(); !problem.empty())
        return report(heldBy_.empty() ? Ending::BeforeJournal : Ending::BeforeHeld, problem);
    if (mode_ == ApplyMode::Resume && state_.undoneAll)
        return report(Ending::BeforeWasUndone);
    buses_ = unitBuses(units_);
    results_ = reportsOf(units_);
    std::vector<Redo> work;
    leaveUnread(work);
    // Only modules marked Read are planned onto their buses. reads comes back indexed like units_.
    planWork(buses_, units_, [&](std::size_t i) { return work[i] == Redo::Read; });
    const std::vector<Read> reads = readWork(buses_, units_, reach_);
    if (reach_.stop())
        return report(Ending::BeforeStopped);
    // One module of a foreign type refuses the whole run before anything is written.
    if (markForeign(units_, reads, mode_, results_) > 0)
        return report(Ending::BeforeWrongType);
    return writePhase(reads);
}

ApplyReport JournalRun::writePhase(const std::vector<Read>& reads) {
    std::vector<bool> toWrite(units_.size(), false);
    // Only modules read on a bus are judged. The rest stay false and are not written.
    for (const Bus& bus : buses_)
        for (const std::size_t i : bus.work)
            toWrite[i] = needsWriting(i, reads[i]);
    planWork(buses_, units_, [&](std::size_t i) { return toWrite[i]; });
    runWork(buses_, units_, results_, *protocol_, mode_, reach_);
    // every covers all modules, including those settled without a read.
    std::vector<std::size_t> every(units_.size());
    std::iota(every.begin(), every.end(), std::size_t{0});
    const bool stopped = reach_.stop();
    const bool complete = !stopped && allHold(results_, every);
    std::string closing;
    // A journal that is already closed is not recorded closed again. A failure to record the
    // closing is kept and reported only once the run is otherwise complete.
    const bool closed = mode_ == ApplyMode::Undo ? state_.undoneAll : state_.done;
    if (complete && !closed)
        if (const auto recorded =
                mode_ == ApplyMode::Undo ? protocol_->undoneAll() : protocol_->done();
            !recorded)
            closing = recorded.problem();
    // The endings take precedence in this order: a stop, then a module that does not hold, then an
    // unrecorded closing.
    if (stopped)
        return report(Ending::Interrupted);
    if (!complete)
        return report(Ending::Incomplete);
    if (!closing.empty())
        return report(Ending::NotClosed, closing);
    return report(Ending::Complete);
}

ApplyReport continueJournal(ApplyMode mode, const JournalChoices& choices,
                            const std::string& journal, const ApplyProgress& progress,
                            const std::function<bool()>& stop) {
    // The run gets its reach from the choices, progress and stop, and its mode and journal as
    // constructor arguments.
    return runReaching<JournalRun>(reachOf(choices, progress, stop), mode, journal);
}

} // namespace

ApplyReport resume(const JournalChoices& choices, const std::string& journal,
                   const ApplyProgress& progress, const std::function<bool()>& stop) {
    // Resume and undo differ only in the mode passed on.
    return continueJournal(ApplyMode::Resume, choices, journal, progress, stop);
}

ApplyReport undo(const JournalChoices& choices, const std::string& journal,
                 const ApplyProgress& progress, const std::function<bool()>& stop) {
    return continueJournal(ApplyMode::Undo, choices, journal, progress, stop);
}

} // namespace commission
