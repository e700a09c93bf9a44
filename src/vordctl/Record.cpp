/*
 * Takes a cabinet's commissioning record, or checks a saved page. To take a record, it loads the
 * cabinet, checks that both output paths can be written, and asks every bus's modules while a line
 * per bus is redrawn on standard error. The page, and the JSON if asked for, are written only when
 * nothing was interrupted and no bus was polled by another master or lost its port. --verify reads
 * a page and reports the verdict. Any Failure thrown below recordCommand becomes a message on
 * standard error and its status.
 */
#include "vordctl/Record.h"

#include "commission/Record.h"
#include "commission/RecordJson.h"
#include "commission/RecordPage.h"
#include "files/OutputFile.h"
#include "files/WholeFile.h"
#include "plan/Cabinet.h"
#include "vordctl/Advice.h"
#include "vordctl/Interrupt.h"
#include "vordctl/Progress.h"
#include "vordctl/Reach.h"

#include <filesystem>
#include <ostream>
#include <pwd.h>
#include <unistd.h>

namespace vordctl {

namespace {

constexpr int kBadCabinetStatus = 2; // as audit: the command line's, nothing touched

// Uses the user database's name for the real user; without an entry, it gives "uid" followed by
// the number.
std::string loginName() {
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_name)
        return entry->pw_name;
    return "uid " + std::to_string(getuid());
}

// Refused before a module is asked: what is taken is not lost to a directory that is missing.
void checkWritable(const std::string& path) {
    namespace fs = std::filesystem;
    // A bare file name has an empty parent, meaning the current directory, so only a named
    // directory is checked.
    const fs::path directory = fs::path(path).parent_path();
    std::error_code error;
    // The error code keeps is_directory from throwing, so a directory that cannot be examined
    // counts as missing.
    if (!directory.empty() && !fs::is_directory(directory, error))
        throw Failure{"cannot write " + path + ": its directory " + directory.string() +
                      " does not exist"};
    if (fs::is_directory(path, error))
        throw Failure{"cannot write " + path + ": it is a directory"};
}

// The check that failed, in the words of docs/record.md.
std::string verdictWords(const std::string& path, const commission::PageVerdict& verdict) {
    using commission::PageCheck;
    switch (verdict.check) {
    case PageCheck::Ok:
        return path + ": ok, the page is the one its record makes, SHA-256 " + verdict.digest;
    case PageCheck::NoRecord:
        return path + ": no record found in the page";
    case PageCheck::NoSeal:
        return path + ": no SHA-256 printed on the page";
    case PageCheck::SealDiffers:
        return path + ": the record's SHA-256 is " + verdict.digest + ", not the one printed";
    case PageCheck::RecordDoesNotRead:
        return path + ": the record does not read: " + verdict.problem;
    case PageCheck::PageDiffers:
        return path + ": the page is not the one its record makes: it was changed after it was "
                      "made";
    }
    // Reached only for a value outside the enumerators handled above.
    return path + ": not checked";
}

int verifyCommand(const std::string& path, Streams streams) {
    const auto page = files::readWhole(path);
    if (!page)
        throw Failure{"cannot read " + path + ": " + page.problem()};
    const commission::PageVerdict verdict = commission::verifyPage(*page);
    // Any verdict but Ok is thrown, so it reaches standard error with the Failure's status. Ok
    // alone is printed to standard output and returns 0.
    if (verdict.check != commission::PageCheck::Ok)
        throw Failure{verdictWords(path, verdict)};
    streams.out << verdictWords(path, verdict) << "\n";
    return 0;
}

commission::RecordChoices recordChoices(const GlobalOptions& global, const RecordOptions& options) {
    commission::RecordChoices choices;
    // An empty --by falls back to the login name.
    choices.by = options.by.empty() ? loginName() : options.by;
    choices.seconds = options.recordSeconds;
    choices.timeoutMilliseconds = global.timeout;
    choices.silenceAdvice = std::u16string(kSilenceAdvice);
    choices.listenFirst = listenFirstOf(global);
    choices.reconnect = reconnectOf(global);
    return choices;
}

// Asks the modules with a line a bus on a terminal, cleared before anything else is printed;
// `polled` gets the message of each bus whose line another master polls or whose port went
// away.
commission::Record askModules(const GlobalOptions& global, const RecordOptions& options,
                              const plan::LoadedCabinet& loaded, Streams streams,
                              std::vector<std::string>& polled) {
    const plan::Cabinet& cabinet = loaded.cabinet;
    ProgressLines progress(streams.err, streams.errIsTerminal);
    BusLines lines(cabinet.buses.size());
    // One slot per bus, each written only by that bus's own callback, and read here only after
    // takeRecord has returned.
    std::vector<std::string> polledOn(cabinet.buses.size()); // each bus's by its own thread
    for (std::size_t b = 0; b < cabinet.buses.size(); ++b)
        lines.set(b, cabinet.buses[b].name + ": starting");
    const commission::RecordProgress shown{
        [&](const commission::RecordStep& step) {
            const std::string& bus = cabinet.buses[step.bus].name;
            // Once a bus is done, its message is taken: another master's polling first, otherwise
            // a lost port, and empty when neither happened.
            if (step.done)
                polledOn[step.bus] = !step.polled.empty() ? step.polled : step.lost;
            lines.set(step.bus, step.done ? bus + ": done"
                                          : moduleProgress(bus, step.tag, step.index, step.count));
        },
        [&] { progress.draw(lines.lines()); }, kProgressRefresh};
    commission::Record record = commission::takeRecord(recordChoices(global, options), loaded,
                                                       shown, [] { return interrupted != 0; });
    // Cleared before returning, so the messages and summary printed next do not mix with the
    // progress lines.
    progress.clear();
    for (const std::string& message : polledOn)
        if (!message.empty())
            polled.push_back(message);
    return record;
}

void write(const std::string& path, const std::string& content, Streams streams) {
    if (const auto written = files::writeOutput(path, content, streams.out); !written)
        throw Failure{written.problem()};
}

int takeRecord(const GlobalOptions& global, const RecordOptions& options, Streams streams) {
    // A cabinet that does not load ends with status 2, before any path is checked or any module is
    // asked.
    const auto loaded = plan::loadCabinet(options.cabinet);
    if (!loaded)
        throw Failure{loaded.problem(), kBadCabinetStatus};
    // Both paths are checked before sampling starts, so a long record is not lost to a missing
    // directory or to a path that is a directory.
    checkWritable(options.output);
    if (!options.jsonFile.empty())
        checkWritable(options.jsonFile);
    const InterruptWatch watch;
    std::vector<std::string> polled;
    const commission::Record record = askModules(global, options, *loaded, streams, polled);
    // An interrupted record writes nothing at all, not even a partial page.
    if (interrupted) {
        streams.err << "vordctl record: interrupted; nothing written\n";
        return kInterruptedStatus;
    }
    // A record of modules not asked is no record of the cabinet.
    for (const std::string& message : polled)
        streams.err << "vordctl record: " << message << "\n";
    // Any bus that was polled or lost gives status 1, and no page is written.
    if (!polled.empty())
        return 1;
    // The page is written first. A failure there throws, so the JSON is then never written.
    write(options.output, commission::renderPage(record), streams);
    if (!options.jsonFile.empty())
        write(options.jsonFile, commission::recordJson(record), streams);
    const std::size_t toLook = commission::modulesToLookAt(record);
    // For example, 12 modules with 2 to look at prints "10 modules ok, 2 to look at" and returns
    // 1.
    streams.out << "wrote " << options.output << ": " << record.modules.size() - toLook
                << " modules ok, " << toLook << " to look at\n";
    return toLook ? 1 : 0;
}

} // namespace

int recordCommand(const GlobalOptions& global, const RecordOptions& options, Streams streams) {
    try {
        // With --verify, the cabinet field holds the page's path.
        if (options.verify)
            return verifyCommand(options.cabinet, streams);
        return takeRecord(global, options, streams);
    } catch (const Failure& failure) {
        streams.err << "vordctl record: " << failure.message << "\n";
        return failure.status;
    }
}

} // namespace vordctl
