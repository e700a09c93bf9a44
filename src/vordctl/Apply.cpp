#include "vordctl/Apply.h"

#include "com/Services.h"
#include "commission/Buses.h"
#include "commission/Clock.h"
#include "commission/Module.h"
#include "device/ConfigurationText.h"
#include "driver/Connection.h"
#include "files/OutputFile.h"
#include "files/WholeFile.h"
#include "plan/Cabinet.h"
#include "plan/ConfigurationFile.h"
#include "text/Failure.h"
#include "text/Utf8.h"
#include "vordctl/Advice.h"
#include "vordctl/Interrupt.h"
#include "vordctl/Journal.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace vordctl {

using commission::answeredStatus;
using commission::Module;
using commission::ModuleConfiguration;
using commission::onEveryBus;
using commission::rfc3339Now;
using commission::typeMismatch;
using commission::wide;

namespace {

// RFC 3339 in UTC to the second ("2026-12-17T06:55:01Z"), or compact for a directory's name
// ("20261217T065501Z").
std::string utcStamp(bool compact) {
    std::string stamp = rfc3339Now(false);
    if (compact)
        std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    return stamp;
}

std::string failureText(const std::exception& failure) {
    if (const auto* ours = dynamic_cast<const text::Failure*>(&failure))
        return text::toUtf8(ours->message());
    return failure.what();
}

// A log line is one line whatever a driver's message holds.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return text;
}

const device::ConfigurationField& comSpeedField() {
    const auto& fields = device::configurationFields();
    return *std::find_if(fields.begin(), fields.end(), [](const auto& field) {
        return field.kind == device::FieldKind::ComSpeed;
    });
}

// The module holds `image`: every byte but the flash-store signature, as a read-back checks.
bool holds(const std::vector<std::uint8_t>& bytes, const device::ConfigurationImage& image) {
    if (bytes.size() < image.size())
        return false;
    constexpr std::size_t kSignatureEnd =
        device::kFlashStoreSignatureOffset + device::kFlashStoreSignature.size();
    for (std::size_t i = 0; i < image.size(); ++i)
        if ((i < device::kFlashStoreSignatureOffset || i >= kSignatureEnd) && bytes[i] != image[i])
            return false;
    return true;
}

// A module as every phase knows it, and what it is to hold: its target, or for undo what it
// held before.
struct Unit {
    std::string tag;
    std::string bus;
    std::string connection;
    int address = 1;
    device::ConfigurationImage image{};
    bool lineChange = false;
    // What its bytes 128 and 129 must be: the cabinet's for apply (none: any), what the apply
    // read for resume and undo.
    std::optional<int> type;
    std::optional<int> revision;
};

std::string unitName(const Unit& unit) {
    return unit.tag + " (" + unit.bus + ", address " + std::to_string(unit.address) + ")";
}

struct Result {
    enum class State { NotTouched, Same, Verified, Failed, NotReadBack };
    State state = State::NotTouched;
    bool written = false; // its write was answered
    bool heldAlready = false;
    bool earlier = false;    // by a run before this one
    bool storedOnly = false; // it held its target, and is written again to store it in flash
    bool lost = false;       // the journal had it holding what it should, but it no longer did
    std::string message;
};

enum class Mode { Apply, Resume, Undo };

struct Bus {
    std::string name;
    std::string connection;
    std::vector<std::size_t> units; // every one on it, in the cabinet's order
    std::vector<std::size_t> work;  // those to write, a line change last
};

std::vector<Bus> busesOf(const std::vector<Unit>& units) {
    std::vector<Bus> buses;
    for (std::size_t i = 0; i < units.size(); ++i) {
        auto bus = std::find_if(buses.begin(), buses.end(),
                                [&](const Bus& b) { return b.name == units[i].bus; });
        if (bus == buses.end())
            bus = buses.insert(buses.end(), Bus{units[i].bus, units[i].connection, {}, {}});
        bus->units.push_back(i);
    }
    return buses;
}

// A module whose line speed changes answers at another setting from then on; the others of its
// bus go first.
void planWork(std::vector<Bus>& buses, const std::vector<Unit>& units,
              const std::function<bool(std::size_t)>& toWrite) {
    for (Bus& bus : buses) {
        bus.work.clear();
        for (const bool lineChange : {false, true})
            for (const std::size_t i : bus.units)
                if (units[i].lineChange == lineChange && toWrite(i))
                    bus.work.push_back(i);
    }
}

// What reaches a module whose comspeed was changed: find at its port.
std::string findHint(const std::string& connection) {
    const auto link = driver::parseConnection(*text::fromUtf8(connection));
    std::string target = connection;
    if (link)
        if (const auto* serial = std::get_if<driver::SerialLink>(&*link))
            target = serial->port;
    return "find it with 'vordctl find -c " + target + "'";
}

std::string lineChangeNote(const Unit& unit) {
    return "it now answers at the line speed its comspeed " +
           std::to_string(unit.image[static_cast<std::size_t>(comSpeedField().offset)]) +
           " stands for, not at the bus's: " + findHint(unit.connection);
}

// Bytes 128 and 129 against the type and revision the module must have; empty when they fit.
std::string kindMismatch(const Unit& unit, const std::vector<std::uint8_t>& bytes, Mode mode) {
    constexpr std::size_t kType = device::kConfigurationImageLength;
    if (bytes.size() < kType + 2)
        return "its type and revision (bytes 128 and 129) were not read";
    return typeMismatch(unit.type, unit.revision, bytes[kType], bytes[kType + 1],
                        mode == Mode::Apply ? "the cabinet asks" : "the apply read");
}

// Runs `work` on a thread of the bus's own, with the module reached through its link, or null
// and the reason it cannot be reached. The component services keep an apartment per thread.
std::thread busThread(const Bus& bus, int firstAddress, std::optional<int> timeout,
                      std::function<void(Module*, const std::string&)> work) {
    return std::thread([&bus, firstAddress, timeout, work = std::move(work)] {
        const bool apartment = SUCCEEDED(CoInitialize(nullptr));
        {
            std::optional<Module> module;
            std::string failure;
            try {
                const auto connection = text::fromUtf8(bus.connection);
                if (!connection)
                    throw Failure{"the connection text of bus " + bus.name + " is not UTF-8"};
                module.emplace(*connection, firstAddress, timeout, std::u16string(kSilenceAdvice));
            } catch (const Failure& refusal) {
                failure = refusal.message;
            } catch (const std::exception& error) {
                failure = failureText(error);
            }
            work(module ? &*module : nullptr, failure);
        }
        if (apartment)
            CoUninitialize();
    });
}

// Writes one module its image and reads it back. "writing" is on disk before the write goes
// out, so that whatever happens next, undo knows the module may hold its target.
void bringTo(Module& module, const Unit& unit, Result& result, StepsLog& log, Mode mode) {
    const std::string done = (mode == Mode::Undo ? "undone " : "verified ") + unit.tag;
    try {
        module.setAddress(unit.address);
        if (interrupted)
            return;
        if (mode != Mode::Undo) {
            if (const auto recorded = log.record("writing " + unit.tag, true); !recorded) {
                result.state = Result::State::Failed;
                result.message = "not written: " + recorded.problem();
                return;
            }
        }
        module.writeImage(unit.image);
        result.written = true;
        if (mode != Mode::Undo)
            (void)log.record("written " + unit.tag, false);
        if (interrupted) {
            result.state = Result::State::NotReadBack;
            result.message = "written, not read back: interrupted";
            return;
        }
        module.verifyImage(unit.image);
    } catch (const std::exception& error) {
        result.state = Result::State::Failed;
        result.message = failureText(error);
        (void)log.record("failed " + unit.tag + ": " + oneLine(result.message), false);
        return;
    }
    result.state = Result::State::Verified;
    (void)log.record(done, false);
}

// `each` for every module of each bus's work list, every bus at once, a thread a bus; a module
// whose bus cannot be reached gets `unreachable` with the reason.
void onEachModule(const std::vector<Bus>& buses, const std::vector<Unit>& units,
                  std::optional<int> timeout, const std::function<void(Module&, std::size_t)>& each,
                  const std::function<void(std::size_t, const std::string&)>& unreachable) {
    std::vector<std::thread> threads;
    for (std::size_t b = 0; b < buses.size(); ++b) {
        if (buses[b].work.empty())
            continue;
        threads.push_back(busThread(buses[b], units[buses[b].work.front()].address, timeout,
                                    [&, b](Module* module, const std::string& failure) {
                                        for (const std::size_t i : buses[b].work) {
                                            if (interrupted)
                                                break;
                                            if (module)
                                                each(*module, i);
                                            else
                                                unreachable(i, failure);
                                        }
                                    }));
    }
    for (auto& thread : threads)
        thread.join();
}

void runWork(const std::vector<Bus>& buses, const std::vector<Unit>& units,
             std::vector<Result>& results, StepsLog& log, Mode mode, std::optional<int> timeout) {
    onEachModule(
        buses, units, timeout,
        [&](Module& module, std::size_t i) { bringTo(module, units[i], results[i], log, mode); },
        [&](std::size_t i, const std::string& failure) {
            results[i].state = Result::State::Failed;
            results[i].message = failure;
        });
}

bool allHold(const std::vector<Result>& results, const std::vector<std::size_t>& which) {
    return std::all_of(which.begin(), which.end(), [&](std::size_t i) {
        return results[i].state == Result::State::Verified ||
               results[i].state == Result::State::Same;
    });
}

std::string resultText(const Unit& unit, const Result& result, Mode mode) {
    using State = Result::State;
    const std::string done = mode == Mode::Undo ? "undone" : "verified";
    switch (result.state) {
    case State::Same:
        return mode == Mode::Undo ? "not written by the apply, left as it is" : "same, not written";
    case State::Verified:
        if (result.earlier)
            return done + " before";
        if (result.storedOnly)
            return "stored in flash and " + done + " (it held it already)";
        if (result.lost)
            return done + " (written again: it no longer held it)";
        if (result.heldAlready)
            return done + " (it held it already)";
        return unit.lineChange && mode != Mode::Undo ? done + "; " + lineChangeNote(unit) : done;
    case State::NotReadBack:
        return result.message;
    case State::Failed:
        if (unit.lineChange && result.written && mode != Mode::Undo)
            return "written, not verified: the read-back failed (" + result.message + "); " +
                   lineChangeNote(unit);
        return "failed: " + result.message;
    case State::NotTouched:
        return "not written: interrupted";
    }
    return {};
}

void printSummary(std::ostream& out, const std::vector<Unit>& units,
                  const std::vector<Result>& results, Mode mode, const std::string& journal) {
    for (std::size_t i = 0; i < units.size(); ++i)
        out << unitName(units[i]) << ": " << resultText(units[i], results[i], mode) << "\n";
    out << "journal: " << journal << std::endl;
}

std::string waysOut(const std::string& journal, Mode mode = Mode::Apply) {
    if (mode == Mode::Undo)
        return "fix the cause and run 'vordctl undo " + journal +
               "' again, which gives back only what is left; or give the modules their "
               "configurations after all with 'vordctl apply --resume " +
               journal + "'";
    return "finish with 'vordctl apply --resume " + journal +
           "', or put back what the modules held with 'vordctl undo " + journal + "'";
}

// The journal's copies are configuration files as read writes them.
std::string configurationText(const Unit& unit, const plan::FieldTexts& texts,
                              const std::vector<std::uint8_t>& bytes, const std::string& time) {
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
    std::error_code error;
    if (created) {
        std::filesystem::remove_all(directory, error);
        return;
    }
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
        std::filesystem::remove_all(entry.path(), error);
}

// The apply's read phase and write phase, every bus's thread kept from one to the other so that
// its link stays open: the threads read, hand over what they read, and wait at a gate until the
// journal is on disk (write) or the apply ends without writing (stop).
struct Phases {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t reading = 0; // buses still reading
    enum class Gate { Closed, Write, Stop } gate = Gate::Closed;
    // The journal's files, written while the buses go on reading.
    std::vector<std::future<com::Outcome<void>>> files;

    void open(Gate to) {
        {
            const std::lock_guard lock(mutex);
            gate = to;
        }
        changed.notify_all();
    }
};

struct Read {
    std::optional<ModuleConfiguration> configuration;
    std::string failure;
};

// Names on `err` each module read whose type or revision is not what it must be; how many. Such
// a module is never written: the bytes meant for another kind of module, or for the module that
// sat there before, would be foreign to it.
std::size_t reportForeign(std::ostream& err, const std::string& command,
                          const std::vector<Unit>& units, const std::vector<Read>& reads,
                          Mode mode) {
    std::size_t foreign = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (!reads[i].configuration)
            continue;
        if (const std::string mismatch =
                kindMismatch(units[i], reads[i].configuration->bytes, mode);
            !mismatch.empty()) {
            err << "vordctl " << command << ": " << unitName(units[i]) << ": " << mismatch << "\n";
            ++foreign;
        }
    }
    return foreign;
}

// Why nothing is written when `foreign` modules are not of the kind they must be; `plan` is the
// cabinet file (apply) or the journal (resume and undo).
std::string foreignRefusal(std::size_t foreign, std::size_t of, Mode mode,
                           const std::string& plan) {
    const std::string counted = std::to_string(foreign) + " of " + std::to_string(of) + " modules";
    if (mode == Mode::Apply)
        return "nothing was written: " + counted + " answered with another type or revision than " +
               plan +
               " gives, and no module is given a configuration planned for another kind; correct "
               "the plan: in " +
               plan +
               " give each the type and revision of the module there, or the bus and "
               "address of the module meant";
    const std::string again = mode == Mode::Undo ? "'vordctl undo " + plan + "'"
                                                 : "'vordctl apply --resume " + plan + "'";
    return "nothing was written: " + counted +
           " answered with another type or revision than when the apply read them, so another "
           "module may sit there now, and none is given another's bytes; put back the module the "
           "apply read there and run " +
           again +
           " again; a module that is to stay there is planned in the cabinet file, applied once "
           "this journal is finished";
}

// What --dry-run prints: each module the same, or each field that would change.
void printDryRun(std::ostream& out, const std::vector<Unit>& units, const std::vector<Read>& reads,
                 const std::vector<const plan::FieldTexts*>& targetTexts,
                 const JournalRecord& record) {
    const auto& fields = device::configurationFields();
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (!record.modules[i].differs) {
            out << unitName(units[i]) << ": same"
                << (record.flash ? "; --flash writes it again to store it in flash" : "") << "\n";
            continue;
        }
        out << unitName(units[i]) << ":\n";
        const auto& read = *reads[i].configuration;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const auto& field = fields[f];
            const auto from = read.bytes.begin() + field.offset;
            if (std::equal(from, from + field.width, units[i].image.begin() + field.offset))
                continue;
            out << "  " << device::qualifiedName(field) << ": " << text::toUtf8(read.texts[f])
                << " -> " << text::toUtf8((*targetTexts[i])[f]) << "\n";
        }
        if (units[i].lineChange)
            out << "  (comspeed is the module's own line speed: apply writes it only "
                   "with --allow-line-change, and then it answers at another speed)\n";
    }
}

int applyCabinet(const Options& options, Streams streams) {
    const auto loaded = plan::loadCabinet(options.cabinet);
    if (!loaded)
        throw Failure{loaded.problem(), 2};
    const plan::Cabinet& cabinet = loaded->cabinet;
    for (const std::string& tag : options.only)
        if (std::none_of(cabinet.modules.begin(), cabinet.modules.end(),
                         [&](const plan::CabinetModule& m) { return m.tag == tag; }))
            throw Failure{"--only: " + plan::noModuleMessage(cabinet, tag), 2};

    std::vector<Unit> units;
    std::vector<const plan::FieldTexts*> targetTexts;
    std::vector<std::size_t> cabinetIndex;
    for (std::size_t i = 0; i < cabinet.modules.size(); ++i) {
        const plan::CabinetModule& m = cabinet.modules[i];
        if (!options.only.empty() &&
            std::find(options.only.begin(), options.only.end(), m.tag) == options.only.end())
            continue;
        if (std::any_of(m.tag.begin(), m.tag.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            throw Failure{"module '" + oneLine(m.tag) +
                              "': a tag with a control character cannot stand in the journal",
                          2};
        const auto bus = std::find_if(cabinet.buses.begin(), cabinet.buses.end(),
                                      [&](const plan::CabinetBus& b) { return b.name == m.bus; });
        Unit unit{m.tag, m.bus,  bus->connection, m.address, loaded->configurations[i].image,
                  false, m.type, m.revision};
        device::packFlashStoreSignature(unit.image, options.flash);
        units.push_back(std::move(unit));
        targetTexts.push_back(&loaded->configurations[i].file.texts);
        cabinetIndex.push_back(i);
    }

    std::error_code error;
    const std::string cabinetPath =
        std::filesystem::weakly_canonical(std::filesystem::absolute(options.cabinet, error), error)
            .string();
    const std::string root = journalsRoot();
    if (!options.dryRun)
        if (const auto open = unfinishedJournals(root, cabinetPath); !open.empty())
            throw Failure{"the journal " + open.front() + " of " + cabinet.path +
                          " is unfinished: " + waysOut(open.front())};

    const InterruptWatch watch;
    std::string journal;
    bool created = false;
    std::unique_ptr<StepsLog> log;
    if (!options.dryRun) {
        const std::string stem = std::filesystem::path(options.cabinet).stem().string();
        auto made = makeJournalDirectory(options.journal, root, stem, utcStamp(true), &created);
        if (!made)
            throw Failure{made.problem()};
        journal = *made;
        for (const char* part : {"/before", "/target"})
            if (::mkdir((journal + part).c_str(), 0700) != 0) {
                const std::string reason = std::strerror(errno);
                removeJournal(journal, created);
                throw Failure{"cannot make " + journal + part + ": " + reason};
            }
        auto opened = StepsLog::open(journal);
        if (!opened) {
            removeJournal(journal, created);
            throw Failure{opened.problem()};
        }
        log = std::move(*opened);
    }

    JournalRecord record{cabinetPath, utcStamp(false), options.flash, options.allowLineChange, {}};
    for (std::size_t k = 0; k < units.size(); ++k) {
        const std::string name = moduleFileName(cabinetIndex[k], units[k].tag);
        record.modules.push_back({units[k].tag,
                                  units[k].bus,
                                  units[k].connection,
                                  units[k].address,
                                  "before/" + name,
                                  "target/" + name,
                                  false,
                                  false,
                                  {}});
    }

    std::vector<Bus> buses = busesOf(units);
    std::vector<Read> reads(units.size());
    std::vector<Result> results(units.size());
    Phases phases;
    phases.reading = buses.size();
    std::vector<std::thread> threads;
    for (std::size_t b = 0; b < buses.size(); ++b) {
        threads.push_back(busThread(
            buses[b], units[buses[b].units.front()].address, options.timeout,
            [&, b](Module* module, const std::string& failure) {
                for (const std::size_t i : buses[b].units) {
                    if (interrupted)
                        break;
                    if (!module) {
                        reads[i].failure = failure;
                        continue;
                    }
                    try {
                        module->setAddress(units[i].address);
                        reads[i].configuration = module->readConfiguration();
                    } catch (const std::exception& error) {
                        reads[i].failure = failureText(error);
                        continue;
                    }
                    if (journal.empty())
                        continue;
                    const std::string time = utcStamp(false);
                    const auto& bytes = reads[i].configuration->bytes;
                    std::string before =
                        configurationText(units[i], reads[i].configuration->texts, bytes, time);
                    std::string target = configurationText(units[i], *targetTexts[i], bytes, time);
                    const std::lock_guard lock(phases.mutex);
                    for (auto& file :
                         {std::pair{journal + "/" + record.modules[i].before, std::move(before)},
                          std::pair{journal + "/" + record.modules[i].target, std::move(target)}})
                        phases.files.push_back(std::async(std::launch::async, [file] {
                            return files::replaceFile(file.first, file.second);
                        }));
                }
                std::unique_lock lock(phases.mutex);
                --phases.reading;
                phases.changed.notify_all();
                phases.changed.wait(lock, [&] { return phases.gate != Phases::Gate::Closed; });
                if (phases.gate != Phases::Gate::Write || !module)
                    return;
                lock.unlock();
                for (const std::size_t i : buses[b].work) {
                    if (interrupted)
                        break;
                    bringTo(*module, units[i], results[i], *log, Mode::Apply);
                }
            }));
    }
    {
        std::unique_lock lock(phases.mutex);
        phases.changed.wait(lock, [&] { return phases.reading == 0; });
    }
    std::string journalProblem;
    for (auto& file : phases.files)
        if (const auto written = file.get(); !written && journalProblem.empty())
            journalProblem = written.problem();
    // Ends the apply before any module is written.
    const auto stop = [&](const std::string& message, int status) {
        phases.open(Phases::Gate::Stop);
        for (auto& thread : threads)
            thread.join();
        if (log) {
            log.reset();
            removeJournal(journal, created);
        }
        if (!message.empty())
            streams.err << "vordctl apply: " << message << "\n";
        return status;
    };

    if (interrupted)
        return stop("interrupted while reading the modules; nothing was written",
                    kInterruptedStatus);
    std::size_t silent = 0;
    for (std::size_t i = 0; i < units.size(); ++i)
        if (!reads[i].configuration) {
            streams.err << "vordctl apply: " << unitName(units[i]) << ": " << reads[i].failure
                        << "\n";
            ++silent;
        }
    if (silent > 0)
        return stop("nothing was written: " + std::to_string(silent) + " of " +
                        std::to_string(units.size()) +
                        " modules could not be read, and every one is read before any is written",
                    1);
    if (const std::size_t foreign = reportForeign(streams.err, "apply", units, reads, Mode::Apply);
        foreign > 0)
        return stop(foreignRefusal(foreign, units.size(), Mode::Apply, cabinet.path), 1);

    const auto& comSpeed = comSpeedField();
    const auto offset = static_cast<std::size_t>(comSpeed.offset);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto& bytes = reads[i].configuration->bytes;
        record.modules[i].beforeBytes = bytes;
        record.modules[i].differs = !holds(bytes, units[i].image);
        units[i].lineChange = bytes[offset] != units[i].image[offset];
        record.modules[i].lineChange = units[i].lineChange;
    }

    if (options.dryRun) {
        printDryRun(streams.out, units, reads, targetTexts, record);
        return stop("", 0);
    }

    if (!options.allowLineChange)
        for (std::size_t i = 0; i < units.size(); ++i)
            if (units[i].lineChange)
                return stop(
                    unitName(units[i]) + ": its configuration changes comspeed from " +
                        std::to_string(reads[i].configuration->bytes[offset]) + " to " +
                        std::to_string(units[i].image[offset]) +
                        ", the module's own line speed, after which it no longer answers at "
                        "the bus's; nothing was written. Keep its comspeed in the configuration, "
                        "or give --allow-line-change to write it anyway, last on its bus",
                    2);
    if (journalProblem.empty())
        if (const auto written =
                files::replaceFile(journal + "/" + std::string(kJournalFile), journalText(record));
            !written)
            journalProblem = written.problem();
    if (!journalProblem.empty())
        return stop("nothing was written: the journal cannot be kept: " + journalProblem, 1);

    // From here the journal holds what every module held.
    streams.out << "journal: " << journal << std::endl;
    // With --flash every module is written, so that each ends with its target in flash.
    const auto toWrite = [&](std::size_t i) { return record.modules[i].differs || options.flash; };
    std::vector<std::size_t> writes;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (toWrite(i))
            writes.push_back(i);
        else
            results[i].state = Result::State::Same;
        results[i].storedOnly = !record.modules[i].differs && options.flash;
    }
    planWork(buses, units, toWrite);
    phases.open(Phases::Gate::Write);
    for (auto& thread : threads)
        thread.join();

    const bool complete = !interrupted && allHold(results, writes);
    std::string closing;
    if (complete)
        if (const auto recorded = log->record("done", true); !recorded)
            closing = recorded.problem();
    printSummary(streams.out, units, results, Mode::Apply, journal);
    if (interrupted) {
        streams.err << "vordctl apply: interrupted; " << waysOut(journal) << "\n";
        return kInterruptedStatus;
    }
    if (!complete || !closing.empty()) {
        const auto left = std::count_if(writes.begin(), writes.end(), [&](std::size_t i) {
            return results[i].state != Result::State::Verified;
        });
        streams.err << "vordctl apply: "
                    << (closing.empty()
                            ? std::to_string(left) + " of " + std::to_string(units.size()) +
                                  " modules do not hold their configuration" +
                                  (options.flash ? " in flash" : "")
                            : "the journal cannot be closed: " + closing)
                    << "; " << waysOut(journal) << "\n";
        return 1;
    }
    return 0;
}

// The journal's modules, each with its target (resume) or what it held before (undo).
std::vector<Unit> journalUnits(const std::string& journal, const JournalRecord& record, Mode mode) {
    std::vector<Unit> units;
    for (const JournalModule& m : record.modules) {
        constexpr std::size_t kType = device::kConfigurationImageLength;
        Unit unit{m.tag, m.bus,        m.connection,         m.address,
                  {},    m.lineChange, m.beforeBytes[kType], m.beforeBytes[kType + 1]};
        if (mode == Mode::Undo) {
            std::copy_n(m.beforeBytes.begin(), unit.image.size(), unit.image.begin());
        } else {
            const std::string path = journal + "/" + m.target;
            const auto content = files::readWhole(path);
            if (!content)
                throw Failure{"cannot read " + path + ": " + content.problem()};
            const auto file = plan::parseConfigurationFile(*content, path);
            if (!file)
                throw Failure{file.problem()};
            const auto image = plan::imageOf(*file, path, false);
            if (!image)
                throw Failure{image.problem()};
            unit.image = *image;
        }
        device::packFlashStoreSignature(unit.image, record.flash);
        units.push_back(std::move(unit));
    }
    return units;
}

// Each module of each bus's work list read, every bus at once, before anything is written.
std::vector<Read> readWork(const std::vector<Bus>& buses, const std::vector<Unit>& units,
                           std::optional<int> timeout) {
    std::vector<Read> reads(units.size());
    onEachModule(
        buses, units, timeout,
        [&](Module& module, std::size_t i) {
            try {
                module.setAddress(units[i].address);
                reads[i].configuration = module.readConfiguration();
            } catch (const std::exception& error) {
                reads[i].failure = failureText(error);
            }
        },
        [&](std::size_t i, const std::string& failure) { reads[i].failure = failure; });
    return reads;
}

// What resume and undo know of one module before they write.
struct Standing {
    const JournalModule& journal;
    const JournalState& state;
    bool flash; // the apply's --flash
    Mode mode;
};

// Whether a module that resume or undo has read is to be written; when it is not, its result.
// resume writes one that no longer holds its target, whatever the journal says, and with --flash
// one the journal does not show written, so that its flash holds it too.
bool needsWriting(const Unit& unit, const Read& read, const Standing& standing, Result& result,
                  StepsLog& log) {
    if (!read.configuration) {
        result.state = Result::State::Failed;
        result.message = read.failure;
        (void)log.record("failed " + unit.tag + ": " + oneLine(read.failure), false);
        return false;
    }
    const std::string& tag = unit.tag;
    const bool verified = standing.state.verified.contains(tag);
    const bool held = holds(read.configuration->bytes, unit.image);
    if (standing.mode == Mode::Undo) {
        if (held) {
            result = {Result::State::Verified, false, true, false, false, false, {}};
            (void)log.record("undone " + tag, false);
        }
        return !held;
    }
    if (!held) {
        result.lost = verified || !standing.journal.differs;
        return true;
    }
    if (standing.flash && !verified && !standing.state.written.contains(tag)) {
        result.storedOnly = true;
        return true;
    }
    if (verified)
        result = {Result::State::Verified, false, false, true, false, false, {}};
    else if (!standing.journal.differs)
        result.state = Result::State::Same;
    else {
        result = {Result::State::Verified, false, true, false, false, false, {}};
        (void)log.record("verified " + tag, false);
    }
    return false;
}

// After a failed resume or undo: what is wrong, and the ways out.
int reportUnfinished(std::ostream& err, const std::string& command, Mode mode,
                     const std::string& journal, const std::string& closing) {
    err << "vordctl " << command << ": "
        << (closing.empty() ? std::string("not every module holds ") +
                                  (mode == Mode::Undo ? "what it held before" : "its configuration")
                            : "the journal cannot be closed: " + closing)
        << "; " << waysOut(journal, mode) << "\n";
    return 1;
}

// apply --resume and undo: the modules the journal leaves to do (resume: every one) read on
// every bus, refused as a whole when one is not the module the apply read, then each written
// that does not hold what it should.
int continueJournal(const Options& options, Streams streams, Mode mode) {
    const std::string command = mode == Mode::Undo ? "undo" : "apply";
    const std::string& journal = options.journal;
    const auto record = readJournal(journal);
    if (!record)
        throw Failure{record.problem()};
    auto opened = StepsLog::open(journal);
    if (!opened)
        throw Failure{opened.problem()};
    const std::unique_ptr<StepsLog> log = std::move(*opened);
    const auto state = readJournalState(journal, *record);
    if (!state)
        throw Failure{state.problem()};
    if (mode == Mode::Resume && state->undoneAll)
        throw Failure{"the journal " + journal + " was undone; apply the cabinet " +
                      record->cabinet + " again for a new journal"};

    const std::vector<Unit> units = journalUnits(journal, *record, mode);
    std::vector<Bus> buses = busesOf(units);
    std::vector<Result> results(units.size());
    // Undo leaves alone what the apply never wrote and what it has undone already; resume, a
    // module verified at the line speed of its new comspeed, which no longer answers at the bus's.
    const auto toRead = [&](std::size_t i) {
        const std::string& tag = units[i].tag;
        if (mode == Mode::Resume)
            return !(units[i].lineChange && state->verified.contains(tag));
        return state->writing.contains(tag) && !state->undone.contains(tag);
    };
    for (std::size_t i = 0; i < units.size(); ++i)
        if (!toRead(i) && (mode == Mode::Resume || state->undone.contains(units[i].tag)))
            results[i] = {Result::State::Verified, false, false, true, false, false, {}};
        else if (!toRead(i))
            results[i].state = Result::State::Same;
    planWork(buses, units, toRead);
    const InterruptWatch watch;
    const std::vector<Read> reads = readWork(buses, units, options.timeout);
    if (interrupted)
        throw Failure{"interrupted while reading the modules; nothing was written",
                      kInterruptedStatus};
    if (const std::size_t foreign = reportForeign(streams.err, command, units, reads, mode);
        foreign > 0)
        throw Failure{foreignRefusal(foreign, units.size(), mode, journal), 1};

    std::vector<bool> toWrite(units.size(), false);
    for (const Bus& bus : buses)
        for (const std::size_t i : bus.work)
            toWrite[i] =
                needsWriting(units[i], reads[i], {record->modules[i], *state, record->flash, mode},
                             results[i], *log);
    planWork(buses, units, [&](std::size_t i) { return toWrite[i]; });
    runWork(buses, units, results, *log, mode, options.timeout);
    std::vector<std::size_t> every(units.size());
    std::iota(every.begin(), every.end(), std::size_t{0});
    const bool complete = !interrupted && allHold(results, every);
    std::string closing;
    const bool closed = mode == Mode::Undo ? state->undoneAll : state->done;
    if (complete && !closed)
        if (const auto recorded = log->record(mode == Mode::Undo ? "undone" : "done", true);
            !recorded)
            closing = recorded.problem();
    printSummary(streams.out, units, results, mode, journal);
    if (interrupted) {
        streams.err << "vordctl " << command << ": interrupted; " << waysOut(journal, mode) << "\n";
        return kInterruptedStatus;
    }
    if (!complete || !closing.empty())
        return reportUnfinished(streams.err, command, mode, journal, closing);
    return 0;
}

int reportRefusal(const std::string& command, const Failure& refusal, Streams streams) {
    streams.err << "vordctl " << command << ": " << refusal.message << "\n";
    return refusal.status;
}

} // namespace

int applyCommand(const Options& options, Streams streams) {
    try {
        return options.resume ? continueJournal(options, streams, Mode::Resume)
                              : applyCabinet(options, streams);
    } catch (const Failure& refusal) {
        return reportRefusal("apply", refusal, streams);
    }
}

int undoCommand(const Options& options, Streams streams) {
    try {
        return continueJournal(options, streams, Mode::Undo);
    } catch (const Failure& refusal) {
        return reportRefusal("undo", refusal, streams);
    }
}

} // namespace vordctl
