/*
 * Turns what commission's apply, resume or undo reports into the lines the technician reads and
 * the command's exit status. applyCommand loads the cabinet, checks each --only tag, fills
 * ApplyChoices and runs commission::apply. Resume and undo go through continueCommand, which
 * builds JournalChoices from the journal path instead. All three pass their report to reportOf,
 * which sorts it by ending: runs that reached the writes get a summary per module and the ways
 * out, a dry run gets its field changes, and every other ending is a refusal from before any
 * write. An InterruptWatch is held while the library runs, and stopAsked lets the library poll the
 * shared interrupted flag.
 */
#include "vordctl/Apply.h"

#include "commission/Apply.h"
#include "driver/Connection.h"
#include "plan/Cabinet.h"
#include "text/Utf8.h"
#include "vordctl/Advice.h"
#include "vordctl/Interrupt.h"
#include "vordctl/Reach.h"

#include <algorithm>
#include <ostream>

namespace vordctl {

using commission::ApplyMode;
using commission::ApplyReport;
using commission::Ending;
using commission::Happened;
using commission::ModuleReport;

namespace {

// Names a module on every line about it: tag P1 on bus B1 at address 5 gives "P1 (B1, address 5)".
std::string moduleName(const ModuleReport& m) {
    return m.tag + " (" + m.bus + ", address " + std::to_string(m.address) + ")";
}

// Resume is reported as "apply" because it is invoked as 'vordctl apply --resume'.
std::string commandOf(ApplyMode mode) {
    return mode == ApplyMode::Undo ? "undo" : "apply";
}

// What reaches a module whose comspeed was changed: find at its port.
std::string findHint(const std::string& connection) {
    // When the connection parses as a serial link, the hint names only its port; any other link,
    // or one that does not parse, is named as given.
    const auto link = driver::parseConnection(*text::fromUtf8(connection));
    std::string target = connection;
    if (link)
        if (const auto* serial = std::get_if<driver::SerialLink>(&*link))
            target = serial->port;
    return "find it with 'vordctl find -c " + target + "'";
}

std::string lineChangeNote(const ModuleReport& m) {
    return "it now answers at the line speed its comspeed " + std::to_string(m.comSpeedTarget) +
           " stands for, not at the bus's: " + findHint(m.connection);
}

// Apply and resume offer the same two ways out, so only Undo gets its own wording; the default
// suits callers that know no mode.
std::string waysOut(const std::string& journal, ApplyMode mode = ApplyMode::Apply) {
    if (mode == ApplyMode::Undo)
        return "fix the cause and run 'vordctl undo " + journal +
               "' again, which gives back only what is left; or give the modules their "
               "configurations after all with 'vordctl apply --resume " +
               journal + "'";
    return "finish with 'vordctl apply --resume " + journal +
           "', or put back what the modules held with 'vordctl undo " + journal + "'";
}

// The Verified cases are tested in order, so a module verified earlier in the journal is reported
// that way even if it was also stored only, lost or held already. The line-change note follows
// only a fresh verified write, and never in an undo.
std::string resultText(const ModuleReport& m, ApplyMode mode) {
    const bool undo = mode == ApplyMode::Undo;
    const std::string done = undo ? "undone" : "verified";
    switch (m.happened) {
    case Happened::Same:
        return undo ? "not written by the apply, left as it is" : "same, not written";
    case Happened::Verified:
        if (m.earlier)
            return done + " before";
        if (m.storedOnly)
            return "stored in flash and " + done + " (it held it already)";
        if (m.lost)
            return done + " (written again: it no longer held it)";
        if (m.heldAlready)
            return done + " (it held it already)";
        return m.lineChange && !undo ? done + "; " + lineChangeNote(m) : done;
    case Happened::NotReadBack:
        return "written, not read back: interrupted";
    case Happened::Failed:
        // When the comspeed was written but could not be read back, the module may answer only at
        // its new speed, so the note on how to find it follows the failure.
        if (m.lineChange && m.written && !undo)
            return "written, not verified: the read-back failed (" + m.message + "); " +
                   lineChangeNote(m);
        return "failed: " + m.message;
    // A module left unwritten in a run that reached the writes is reported as interrupted,
    // whichever of these three it is.
    case Happened::NotTouched:
    case Happened::Unread:
    case Happened::WrongType:
        return "not written: interrupted";
    }
    // Reached only for a value outside the listed Happened cases.
    return {};
}

void printSummary(std::ostream& out, const ApplyReport& report) {
    for (const ModuleReport& m : report.modules)
        out << moduleName(m) << ": " << resultText(m, report.mode) << "\n";
    // std::endl flushes, so the journal path is out even if the later error lines are not.
    out << "journal: " << report.journal << std::endl;
}

// What --dry-run prints: each module the same, or each field that would change.
void printDryRun(std::ostream& out, const ApplyReport& report) {
    for (const ModuleReport& m : report.modules) {
        if (!m.differs) {
            out << moduleName(m) << ": same"
                << (report.flash ? "; --flash writes it again to store it in flash" : "") << "\n";
            continue;
        }
        out << moduleName(m) << ":\n";
        for (const auto& change : m.changes)
            out << "  " << change.field << ": " << change.from << " -> " << change.to << "\n";
        if (m.lineChange)
            out << "  (comspeed is the module's own line speed: apply writes it only "
                   "with --allow-line-change, and then it answers at another speed)\n";
    }
}

// Names each module that `happened` so, with its message; how many.
std::size_t reportModules(std::ostream& err, const ApplyReport& report, Happened happened) {
    // The modules are named on err before the caller's refusal line, which then gives only their
    // count.
    std::size_t count = 0;
    for (const ModuleReport& m : report.modules)
        if (m.happened == happened) {
            err << "vordctl " << commandOf(report.mode) << ": " << moduleName(m) << ": "
                << m.message << "\n";
            ++count;
        }
    return count;
}

// Why nothing is written when `foreign` modules are not of the kind they must be; `plan` is the
// cabinet file (apply) or the journal (resume and undo).
std::string foreignRefusal(std::size_t foreign, std::size_t of, ApplyMode mode,
                           const std::string& plan) {
    // For example, foreign 2 and of 5 give "2 of 5 modules".
    const std::string counted = std::to_string(foreign) + " of " + std::to_string(of) + " modules";
    // For apply, the fault is in the cabinet file. For resume and undo, the journal recorded other
    // types, so the module there may have been replaced.
    if (mode == ApplyMode::Apply)
        return "nothing was written: " + counted + " answered with another type or revision than " +
               plan +
               " gives, and no module is given a configuration planned for another kind; correct "
               "the plan: in " +
               plan +
               " give each the type and revision of the module there, or the bus and "
               "address of the module meant";
    // Names the command to run again: undo keeps to undo, and resume to apply --resume.
    const std::string again = mode == ApplyMode::Undo ? "'vordctl undo " + plan + "'"
                                                      : "'vordctl apply --resume " + plan + "'";
    return "nothing was written: " + counted +
           " answered with another type or revision than when the apply read them, so another "
           "module may sit there now, and none is given another's bytes; put back the module the "
           "apply read there and run " +
           again +
           " again; a module that is to stay there is planned in the cabinet file, applied once "
           "this journal is finished";
}

// Prints one refusal line and hands back the status, so each case can return it directly.
int refuse(std::ostream& err, ApplyMode mode, const std::string& message, int status) {
    err << "vordctl " << commandOf(mode) << ": " << message << "\n";
    return status;
}

// What was wrong before any module was written.
int reportBeforeWrites(std::ostream& err, const ApplyReport& report) {
    const std::string size = std::to_string(report.modules.size());
    const ApplyMode mode = report.mode;
    // Status 2 is for faults in the cabinet or the command's own choices (a bad tag, a line change
    // not allowed), kInterruptedStatus is for a stop while reading, and 1 is for everything else
    // found before writing.
    switch (report.ending) {
    case Ending::BeforeTag:
        return refuse(err, mode, report.problem, 2);
    case Ending::BeforeHeld:
        return refuse(err, mode,
                      "the cabinet " + report.cabinet + " is in use by " + report.problem +
                          "; nothing was sent; let it finish or stop it, then try again",
                      1);
    case Ending::BeforeUnfinished:
        return refuse(err, mode,
                      "the journal " + report.journal + " of " + report.cabinet +
                          " is unfinished: " + waysOut(report.journal),
                      1);
    case Ending::BeforeGivenJournal:
        return refuse(err, mode, "--journal: " + report.problem, 1);
    case Ending::BeforeWasUndone:
        return refuse(err, mode,
                      "the journal " + report.journal + " was undone; apply the cabinet " +
                          report.cabinet + " again for a new journal",
                      1);
    case Ending::BeforeStopped:
        return refuse(err, mode, "interrupted while reading the modules; nothing was written",
                      kInterruptedStatus);
    case Ending::BeforeUnread:
        // reportModules writes each unread module's line first, and its count then goes into this
        // message, for example "1 of 4 modules could not be read".
        return refuse(
            err, mode,
            "nothing was written: " + std::to_string(reportModules(err, report, Happened::Unread)) +
                " of " + size +
                " modules could not be read, and every one is read before any is "
                "written",
            1);
    // The braces scope `foreign` to this case.
    case Ending::BeforeWrongType: {
        const std::size_t foreign = reportModules(err, report, Happened::WrongType);
        return refuse(err, mode,
                      foreignRefusal(foreign, report.modules.size(), mode,
                                     mode == ApplyMode::Apply ? report.cabinet : report.journal),
                      1);
    }
    case Ending::BeforeLineChange:
        return refuse(err, mode,
                      report.problem + ". Keep its comspeed in the configuration, or give "
                                       "--allow-line-change to write it anyway, last on its bus",
                      2);
    case Ending::BeforeNotKept:
        return refuse(err, mode,
                      "nothing was written: the journal cannot be kept: " + report.problem, 1);
    // Any other ending that comes before the writes is reported with the library's own problem
    // text.
    default:
        return refuse(err, mode, report.problem, 1);
    }
}

// The summary, and after a run that did not end well what is wrong and the ways out.
int reportRun(Streams streams, const ApplyReport& report) {
    const ApplyMode mode = report.mode;
    const std::string command = commandOf(mode);
    printSummary(streams.out, report);
    // An interruption returns before any count, with the ways out for the current mode.
    if (report.ending == Ending::Interrupted) {
        streams.err << "vordctl " << command << ": interrupted; " << waysOut(report.journal, mode)
                    << "\n";
        return kInterruptedStatus;
    }
    if (report.ending == Ending::Complete)
        return 0;
    std::string what;
    // NotClosed is tested first, because a journal that cannot be closed is the fault even when
    // every module holds its configuration.
    if (report.ending == Ending::NotClosed)
        what = "the journal cannot be closed: " + report.problem;
    else if (mode != ApplyMode::Apply)
        what = std::string("not every module holds ") +
               (mode == ApplyMode::Undo ? "what it held before" : "its configuration");
    else
        what = std::to_string(std::count_if(report.modules.begin(), report.modules.end(),
                                            [](const ModuleReport& m) {
                                                return m.happened != Happened::Same &&
                                                       m.happened != Happened::Verified;
                                            })) +
               " of " + std::to_string(report.modules.size()) +
               " modules do not hold their configuration" + (report.flash ? " in flash" : "");
    streams.err << "vordctl " << command << ": " << what << "; " << waysOut(report.journal, mode)
                << "\n";
    return 1;
}

int reportOf(Streams streams, const ApplyReport& report) {
    // Lost ports are printed first, whatever the ending.
    for (const std::string& lost : report.lostPorts)
        streams.err << "vordctl " << commandOf(report.mode) << ": " << lost << "\n";
    // The four run endings all reached the writes and get a summary; any other ending except
    // DryRun stopped before any write.
    switch (report.ending) {
    case Ending::Complete:
    case Ending::Incomplete:
    case Ending::NotClosed:
    case Ending::Interrupted:
        return reportRun(streams, report);
    case Ending::DryRun:
        printDryRun(streams.out, report);
        return 0;
    default:
        return reportBeforeWrites(streams.err, report);
    }
}

bool stopAsked() {
    // Polled by the library between steps; the flag is set outside this code and only read here.
    return interrupted != 0;
}

// The journal's path as soon as it holds what every module held.
commission::ApplyProgress journalLine(std::ostream& out) {
    // The callback holds `out` by reference, so it is used only while the command's streams live.
    // Only JournalKept events print anything; every other kind is ignored.
    return [&out](const commission::ApplyEvent& event) {
        if (event.kind == commission::ApplyEvent::Kind::JournalKept)
            out << "journal: " << event.journal << std::endl;
    };
}

int continueCommand(const GlobalOptions& global, const std::string& journal, Streams streams,
                    ApplyMode mode) {
    // Resume and undo read their modules and configurations from the journal, so only the reaching
    // choices are passed.
    const commission::JournalChoices choices{global.timeout, std::u16string(kSilenceAdvice),
                                             listenFirstOf(global), reconnectOf(global)};
    // Held for the whole library call so that an interrupt can reach stopAsked while modules are
    // being read or written.
    const InterruptWatch watch;
    const auto progress = journalLine(streams.out);
    return reportOf(streams, mode == ApplyMode::Undo
                                 ? commission::undo(choices, journal, progress, stopAsked)
                                 : commission::resume(choices, journal, progress, stopAsked));
}

} // namespace

int applyCommand(const GlobalOptions& global, const ApplyOptions& options, Streams streams) {
    // A resume takes everything from its journal, so no cabinet is loaded.
    if (options.resume)
        return continueCommand(global, options.journal, streams, ApplyMode::Resume);
    const auto loaded = plan::loadCabinet(options.cabinet);
    if (!loaded)
        return refuse(streams.err, ApplyMode::Apply, loaded.problem(), 2);
    const plan::Cabinet& cabinet = loaded->cabinet;
    // Every --only tag must name a module of the cabinet; the first one that does not refuses the
    // whole command with status 2.
    for (const std::string& tag : options.only)
        if (std::none_of(cabinet.modules.begin(), cabinet.modules.end(),
                         [&](const plan::CabinetModule& m) { return m.tag == tag; }))
            return refuse(streams.err, ApplyMode::Apply,
                          "--only: " + plan::noModuleMessage(cabinet, tag), 2);
    commission::ApplyChoices choices;
    choices.flash = options.flash;
    choices.dryRun = options.dryRun;
    choices.only = options.only;
    choices.journal = options.journal;
    choices.allowLineChange = options.allowLineChange;
    choices.timeout = global.timeout;
    choices.silenceAdvice = std::u16string(kSilenceAdvice);
    choices.listenFirst = listenFirstOf(global);
    choices.reconnect = reconnectOf(global);
    // Held until commission::apply returns, so that stopAsked sees an interrupt during the run.
    const InterruptWatch watch;
    return reportOf(streams,
                    commission::apply(choices, *loaded, journalLine(streams.out), stopAsked));
}

int undoCommand(const GlobalOptions& global, const ApplyOptions& options, Streams streams) {
    return continueCommand(global, options.journal, streams, ApplyMode::Undo);
}

} // namespace vordctl
