// apply: the cabinet's chosen modules read on every bus at once, refused as a whole before any
// write when one cannot be read or is of another kind, the journal made whole on disk, then each
// module that differs written and read back.
#include "commission/Apply.h"

#include "commission/ApplyRun.h"
#include "commission/Buses.h"
#include "commission/Clock.h"
#include "device/ConfigurationText.h"
#include "files/OutputFile.h"
#include "plan/ConfigurationFile.h"
#include "text/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace commission {

namespace {

// RFC 3339 in UTC to the second ("2026-12-17T06:55:01Z"), or compact for a directory's name
// ("20261217T065501Z").
std::string utcStamp(bool compact) {
    std::string stamp = rfc3339Now(false);
    if (compact)
        std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    return stamp;
}

// The journal's copies are configuration files as read writes them.
std::string configurationText(const Unit& unit, const plan::FieldTexts& texts,
                              const std::vector<std::uint8_t>& bytes, const std::string& time) {
    // The two bytes right after the image go into the file's header only when the read returned
    // both of them; otherwise both are zero.
    const std::size_t trail = device::kConfigurationImageLength;
    return plan::configurationFileText(
        {unit.address,
         unit.connection,
         time,
         {bytes.size() > trail + 1 ? bytes[trail] : std::uint8_t{0},
          bytes.size() > trail + 1 ? bytes[trail + 1] : std::uint8_t{0}}},
        texts);
}

// Removes a journal that no module was written for, so that it blocks no later apply.
void removeJournal(const std::string& directory, bool created) {
    // The error_code overloads make removal failures silent.
    std::error_code error;
    // A directory this run made goes entirely; a directory given by the choices stays, and only
    // its contents are removed.
    if (created) {
        std::filesystem::remove_all(directory, error);
        return;
    }
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
        std::filesystem::remove_all(entry.path(), error);
}

// A log line is one line whatever a tag holds.
std::string oneLine(std::string text) {
    // Bytes below 0x20, such as a newline or tab, become spaces; bytes from 0x80 are kept, so
    // UTF-8 text survives.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return text;
}

// Each field whose bytes would change, with the module's text and the file's.
std::vector<FieldChange> changesOf(const ModuleConfiguration& read,
                                   const device::ConfigurationImage& image,
                                   const plan::FieldTexts& target) {
    std::vector<FieldChange> changes;
    const auto& fields = device::configurationFields();
    // Fields are listed in configurationFields order, and read.texts and target are indexed by the
    // same field number f.
    for (std::size_t f = 0; f < fields.size(); ++f) {
        const auto& field = fields[f];
        const auto from = read.bytes.begin() + field.offset;
        if (std::equal(from, from + field.width, image.begin() + field.offset))
            continue;
        changes.push_back(
            {device::qualifiedName(field), text::toUtf8(read.texts[f]), text::toUtf8(target[f])});
    }
    return changes;
}

// The apply's read phase and write phase, every bus's thread kept from one to the other so that
// its link stays open: the threads read, hand over what they read, and wait at a gate until the
// journal is on disk (write) or the apply ends without writing (stop).
class CabinetApply {
public:
    // choices and loaded are held by reference and must outlive the object.
    CabinetApply(const ApplyChoices& choices, const plan::LoadedCabinet& loaded, Reach reach)
        : choices_(choices), loaded_(loaded), reach_(std::move(reach)) {}
    // An early return can leave the bus threads parked at the gate; opening it to Stop lets them
    // return so that the join cannot hang.
    ~CabinetApply() {
        if (runner_.joinable()) {
            openGate(Gate::Stop);
            runner_.join();
        }
    }
    CabinetApply(const CabinetApply&) = delete;
    CabinetApply& operator=(const CabinetApply&) = delete;
    ApplyReport run();

private:
    // Closed while the buses read; Write sends each bus thread on to write; Stop makes them return
    // without writing.
    enum class Gate { Closed, Write, Stop };

    std::string chooseUnits();
    bool makeJournal(const std::string& root);
    void startRecord(const std::string& cabinetPath);
    void busWork(std::size_t b);
    void readBus(std::size_t b, std::optional<Module>& module, PortWatch& watch);
    void keepCopies(std::size_t i);
    ApplyReport afterReading();
    std::string lineChangeProblem() const;
    ApplyReport writePhase();
    void openGate(Gate to);
    ApplyReport stopped(Ending ending, std::string problem = {});
    ApplyReport finished(Ending ending, std::string problem = {});
    // Used before any bus thread starts, so the report carries no module results.
    ApplyReport refused(Ending ending, std::string problem, std::string journal = {}) const {
        return {ApplyMode::Apply,
                ending,
                std::move(problem),
                std::move(journal),
                loaded_.cabinet.path,
                choices_.flash,
                {},
                {}};
    }

    const ApplyChoices& choices_;
    const plan::LoadedCabinet& loaded_;
    Reach reach_;
    std::vector<Unit> units_;
    // Points into loaded_ and runs parallel to units_, as do cabinetIndex_, reads_, results_ and
    // record_.modules; index i means the same module in each.
    std::vector<const plan::FieldTexts*> targetTexts_;
    std::vector<std::size_t> cabinetIndex_;
    std::vector<Bus> buses_;
    std::vector<Read> reads_;
    std::vector<ModuleReport> results_;
    JournalRecord record_;
    std::string journal_;
    std::string problem_; // why the journal cannot be made
    bool created_ = false;
    std::unique_ptr<WriteProtocol> protocol_;
    files::Lock cabinetLock_; // held for the whole run
    std::thread runner_;

    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_; run waits until it reaches zero.
    std::size_t reading_ = 0; // buses still reading
    Gate gate_ = Gate::Closed;
    // The journal's files, written while the buses go on reading.
    std::vector<std::future<com::Outcome<void>>> files_;
};

// The chosen modules, each with its target; why one cannot be applied, or empty.
std::string CabinetApply::chooseUnits() {
    const plan::Cabinet& cabinet = loaded_.cabinet;
    const auto& only = choices_.only;
    // Walking in cabinet order keeps units_, and the report, in the cabinet's order.
    for (std::size_t i = 0; i < cabinet.modules.size(); ++i) {
        const plan::CabinetModule& m = cabinet.modules[i];
        // A tag in `only` that no module has matches nothing.
        if (!only.empty() && std::find(only.begin(), only.end(), m.tag) == only.end())
            continue;
        if (std::any_of(m.tag.begin(), m.tag.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            return "module '" + oneLine(m.tag) +
                   "': a tag with a control character cannot stand in the journal";
        const auto bus = std::find_if(cabinet.buses.begin(), cabinet.buses.end(),
                                      [&](const plan::CabinetBus& b) { return b.name == m.bus; });
        Unit unit{m.tag, m.bus,  bus->connection, m.address, loaded_.configurations[i].image,
                  false, m.type, m.revision};
        // The flash choice is packed into the target image before any comparison, so the
        // difference checks and the writes use the same image.
        device::packFlashStoreSignature(unit.image, choices_.flash);
        units_.push_back(std::move(unit));
        targetTexts_.push_back(&loaded_.configurations[i].file.texts);
        cabinetIndex_.push_back(i);
    }
    return {};
}

// The journal's directory with its before/ and target/, and its log open; false with the
// report's problem set when it cannot be had.
bool CabinetApply::makeJournal(const std::string& root) {
    // The journal's directory is named after the cabinet file's stem and a compact UTC stamp.
    const std::string stem = std::filesystem::path(loaded_.cabinet.path).stem().string();
    auto made = makeJournalDirectory(choices_.journal, root, stem, utcStamp(true), &created_);
    if (!made) {
        problem_ = made.problem();
        return false;
    }
    journal_ = *made;
    for (const char* part : {"/before", "/target"})
        if (::mkdir((journal_ + part).c_str(), 0700) != 0) {
            problem_ = "cannot make " + journal_ + part + ": " + std::strerror(errno);
            removeJournal(journal_, created_);
            return false;
        }
    auto opened = WriteProtocol::open(journal_);
    if (!opened) {
        removeJournal(journal_, created_);
        problem_ = opened.problem();
        return false;
    }
    protocol_ = std::move(*opened);
    return true;
}

void CabinetApply::startRecord(const std::string& cabinetPath) {
    // Module entries follow units_, and their file names come from the cabinet index and the tag.
    record_ = {cabinetPath, utcStamp(false), choices_.flash, choices_.allowLineChange, {}};
    for (std::size_t k = 0; k < units_.size(); ++k) {
        const std::string name = moduleFileName(cabinetIndex_[k], units_[k].tag);
        record_.modules.push_back({units_[k].tag,
                                   units_[k].bus,
                                   units_[k].connection,
                                   units_[k].address,
                                   "before/" + name,
                                   "target/" + name,
                                   false,
                                   false,
                                   {}});
    }
}

ApplyReport CabinetApply::run() {
    std::error_code error;
    // The path is made absolute and canonical so that the lock and the unfinished-journal search
    // see one cabinet however it was named; errors are ignored.
    const std::string cabinetPath =
        std::filesystem::weakly_canonical(std::filesystem::absolute(loaded_.cabinet.path, error),
                                          error)
            .string();
    files::LockTry held = holdCabinet(cabinetPath);
    // A non-empty holder means another program holds the cabinet; any other problem taking the
    // lock ends as BeforeJournal.
    if (!held.holder.empty())
        return refused(Ending::BeforeHeld, held.holder);
    if (!held.problem.empty())
        return refused(Ending::BeforeJournal, held.problem);
    cabinetLock_ = std::move(held.lock);
    if (std::string unfit = chooseUnits(); !unfit.empty())
        return refused(Ending::BeforeTag, unfit);
    const std::string root = choices_.journalsRoot.empty() ? journalsRoot() : choices_.journalsRoot;
    // A dry run skips the checks and never makes a journal, so journal_ stays empty, keepCopies
    // never runs and protocol_ stays null.
    if (!choices_.dryRun)
        if (const auto open = unfinishedJournals(root, cabinetPath); !open.empty())
            return refused(Ending::BeforeUnfinished, {}, open.front());
    if (!choices_.dryRun && !choices_.journal.empty())
        if (std::string unfit = givenJournalProblem(choices_.journal); !unfit.empty())
            return refused(Ending::BeforeGivenJournal, unfit);
    if (!choices_.dryRun && !makeJournal(root))
        return refused(Ending::BeforeJournal, problem_);
    startRecord(cabinetPath);
    buses_ = unitBuses(units_);
    // Sized before the threads start, so each bus thread writes only the entries of its own units.
    reads_.resize(units_.size());
    results_ = reportsOf(units_);
    // Set before the runner starts, so the wait below cannot pass before any bus has read.
    reading_ = buses_.size();
    runner_ =
        std::thread([this] { onEveryBus(buses_.size(), [this](std::size_t b) { busWork(b); }); });
    {
        std::unique_lock lock(mutex_);
        // Once this wait ends, every bus thread is parked at the gate with its link still open.
        changed_.wait(lock, [&] { return reading_ == 0; });
    }
    return afterReading();
}

void CabinetApply::busWork(std::size_t b) {
    // The watch and the open module live across both phases of this bus.
    PortWatch watch(buses_[b].connection, reach_.reconnect);
    std::optional<Module> module;
    readBus(b, module, watch);
    std::unique_lock lock(mutex_);
    // The count drops and the notify happens under the lock; the last bus to finish reading wakes
    // run.
    --reading_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return gate_ != Gate::Closed; });
    if (gate_ != Gate::Write)
        return;
    // The lock is released before writing so that the buses write in parallel.
    lock.unlock();
    writeBus(module, buses_[b], units_, results_, *protocol_, ApplyMode::Apply, reach_, watch);
}

void CabinetApply::readBus(std::size_t b, std::optional<Module>& module, PortWatch& watch) {
    const Bus& bus = buses_[b];
    // Once stop is asked, the remaining units are left with neither a configuration nor a failure.
    for (std::size_t k = 0; k < bus.units.size() && !reach_.stop(); ++k) {
        const std::size_t i = bus.units[k];
        // After the port has gone, later modules are marked as not asked without trying them.
        if (watch.gone()) {
            reads_[i].failure = watch.notAskedText();
            continue;
        }
        const auto read = [&](Module& m) {
            // Resetting on each attempt keeps a later success from carrying an earlier failure.
            reads_[i] = {};
            try {
                m.setAddress(units_[i].address);
                reads_[i].configuration = m.readConfiguration();
            } catch (const std::exception& error) {
                reads_[i].failure = failureText(error);
            }
        };
        std::string message;
        // bus.units.size() - k - 1 is how many modules on this bus come after this one. Any turn
        // other than Asked records the message as the failure.
        if (withPort(module, bus, units_[i], reach_, watch, bus.units.size() - k - 1, read, read,
                     message) != PortTurn::Asked)
            reads_[i].failure = message;
        if (reads_[i].configuration && !journal_.empty())
            keepCopies(i);
    }
}

// The module's before and target files, written while its bus goes on reading.
void CabinetApply::keepCopies(std::size_t i) {
    // Both files carry the same stamp and the header bytes read from the module.
    const std::string time = utcStamp(false);
    const auto& bytes = reads_[i].configuration->bytes;
    std::string before = configurationText(units_[i], reads_[i].configuration->texts, bytes, time);
    std::string target = configurationText(units_[i], *targetTexts_[i], bytes, time);
    // files_ is shared by every bus thread. The files are written asynchronously so that the bus
    // goes on reading.
    const std::lock_guard lock(mutex_);
    for (auto& file : {std::pair{journal_ + "/" + record_.modules[i].before, std::move(before)},
                       std::pair{journal_ + "/" + record_.modules[i].target, std::move(target)}})
        files_.push_back(std::async(
            std::launch::async, [file] { return files::replaceFile(file.first, file.second); }));
}

void CabinetApply::openGate(Gate to) {
    {
        // The gate is set under the lock so that no waiting thread misses the change.
        const std::lock_guard lock(mutex_);
        gate_ = to;
    }
    changed_.notify_all();
}

ApplyReport CabinetApply::finished(Ending ending, std::string problem) {
    // results_ is moved into the report, so this runs once per apply.
    if (runner_.joinable())
        runner_.join();
    return {ApplyMode::Apply,     ending,         std::move(problem),  journal_,
            loaded_.cabinet.path, choices_.flash, std::move(results_), {}};
}

// Ends the apply before any module is written.
ApplyReport CabinetApply::stopped(Ending ending, std::string problem) {
    // Stop releases the parked threads. A journal that was opened is removed and journal_ is
    // cleared, so the report names none.
    openGate(Gate::Stop);
    runner_.join();
    if (protocol_) {
        protocol_.reset();
        removeJournal(journal_, created_);
        journal_.clear();
    }
    return finished(ending, std::move(problem));
}

ApplyReport CabinetApply::afterReading() {
    std::string journalProblem;
    // Every pending file write is waited for, even when stopping, so that none is still writing
    // into a journal about to be removed; the first failure is kept.
    for (auto& file : files_)
        if (const auto written = file.get(); !written && journalProblem.empty())
            journalProblem = written.problem();
    if (reach_.stop())
        return stopped(Ending::BeforeStopped);
    std::size_t silent = 0;
    // Any module that could not be read refuses the whole apply.
    for (std::size_t i = 0; i < units_.size(); ++i)
        if (!reads_[i].configuration) {
            results_[i].happened = Happened::Unread;
            results_[i].message = reads_[i].failure;
            ++silent;
        }
    if (silent > 0)
        return stopped(Ending::BeforeUnread);
    if (markForeign(units_, reads_, ApplyMode::Apply, results_) > 0)
        return stopped(Ending::BeforeWrongType);
    const std::size_t offset = comSpeedOffset();
    // Every module has a configuration here. Example: a comspeed byte read as 3 against a target
    // of 5 marks a line change.
    for (std::size_t i = 0; i < units_.size(); ++i) {
        const auto& bytes = reads_[i].configuration->bytes;
        record_.modules[i].beforeBytes = bytes;
        record_.modules[i].differs = results_[i].differs = !holds(bytes, units_[i].image);
        units_[i].lineChange = bytes[offset] != units_[i].image[offset];
        record_.modules[i].lineChange = results_[i].lineChange = units_[i].lineChange;
        results_[i].comSpeedRead = bytes[offset];
    }
    // Changes are listed only for modules that differ. stopped then finds no protocol, so there is
    // no journal to remove.
    if (choices_.dryRun) {
        for (std::size_t i = 0; i < units_.size(); ++i)
            if (results_[i].differs)
                results_[i].changes =
                    changesOf(*reads_[i].configuration, units_[i].image, *targetTexts_[i]);
        return stopped(Ending::DryRun);
    }
    if (!choices_.allowLineChange)
        if (std::string problem = lineChangeProblem(); !problem.empty())
            return stopped(Ending::BeforeLineChange, problem);
    // The journal file is written only after all its copies are on disk. Its success is the point
    // from which modules may be written.
    if (journalProblem.empty())
        if (const auto written = files::replaceFile(journal_ + "/" + std::string(kJournalFile),
                                                    journalText(record_));
            !written)
            journalProblem = written.problem();
    if (!journalProblem.empty())
        return stopped(Ending::BeforeNotKept, journalProblem);
    return writePhase();
}

std::string CabinetApply::lineChangeProblem() const {
    for (std::size_t i = 0; i < units_.size(); ++i)
        if (units_[i].lineChange)
            return unitName(units_[i]) + ": its configuration changes comspeed from " +
                   std::to_string(results_[i].comSpeedRead) + " to " +
                   std::to_string(results_[i].comSpeedTarget) +
                   ", the module's own line speed, after which it no longer answers at the "
                   "bus's; nothing was written";
    return {};
}

// From here the journal holds what every module held. With flash every module is written, so
// that each ends with its target in flash.
ApplyReport CabinetApply::writePhase() {
    // Sent on the caller's thread before the gate opens.
    reach_.progress({ApplyEvent::Kind::JournalKept, journal_, 0});
    const auto toWrite = [&](std::size_t i) {
        // With flash, even a module that already holds its target is written, to store it.
        return record_.modules[i].differs || choices_.flash;
    };
    std::vector<std::size_t> writes;
    for (std::size_t i = 0; i < units_.size(); ++i) {
        if (toWrite(i))
            writes.push_back(i);
        else
            results_[i].happened = Happened::Same;
        results_[i].storedOnly = !record_.modules[i].differs && choices_.flash;
    }
    // The plan is made while every bus thread is still parked, before the gate lets them write.
    planWork(buses_, units_, toWrite);
    openGate(Gate::Write);
    // The join returns once every bus has finished writing.
    runner_.join();
    // A stop ends as Interrupted even if some modules were written.
    if (reach_.stop())
        return finished(Ending::Interrupted);
    if (!allHold(results_, writes))
        return finished(Ending::Incomplete);
    // The journal is closed only when every written module holds its target; a refused close ends
    // as NotClosed.
    if (const auto closed = protocol_->done(); !closed)
        return finished(Ending::NotClosed, closed.problem());
    return finished(Ending::Complete);
}

} // namespace

ApplyReport apply(const ApplyChoices& choices, const plan::LoadedCabinet& loaded,
                  const ApplyProgress& progress, const std::function<bool()>& stop) {
    return runReaching<CabinetApply>(reachOf(choices, progress, stop), choices, loaded);
}

} // namespace commission
