/*
 * Runs the find command and holds the sweep helpers that scan and cabinet init also use. The
 * options become SweepTargets, through linksOf and then targetsOf, which adds likely addresses,
 * and SweepRules, through rulesOf. findOnLinks hands both to commission::sweepLinks. Its callback
 * prints newly found modules and redraws one progress line per bus, and its stop test reads the
 * interrupt flag. reportSweep, nothingFoundWords and collisionWords turn the resulting snapshot
 * into messages. findCommand also writes the snapshot as JSON and picks the exit status.
 */
#include "vordctl/Find.h"

#include "serial/SerialPorts.h"
#include "text/Json.h"
#include "vordctl/Interrupt.h"
#include "vordctl/Progress.h"
#include "vordctl/Reach.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace vordctl {

using commission::BusProgress;
using commission::BusSummary;
using commission::Findings;
using commission::FoundCollision;
using commission::FoundModule;
using commission::parseTarget;
using commission::SweepClock;
using commission::SweepRules;
using commission::SweepTarget;

namespace {

using namespace std::chrono_literals;

// When a type is present, the revision is dereferenced along with it, so the two are taken as
// present together.
std::string moduleLine(const FoundModule& m) {
    std::string line = m.connection + "  address " + std::to_string(m.address);
    if (m.type)
        line += "  type " + std::to_string(*m.type) + "  revision " + std::to_string(*m.revision);
    else
        line += "  (refused the read of bytes 128 to 129)";
    line += "  answered in " + millisecondsText(m.answerMilliseconds) + " ms";
    // late marks an answer that arrived after the module's wait had ended.
    if (m.late)
        line += " (heard after its wait)";
    return line;
}

std::string findJson(const Findings::Snapshot& s) {
    auto modules = s.modules;
    // stable_sort works on a copy, ordering by bus and then by address while keeping sweep order
    // among equal keys; the snapshot stays as found. For example, bus 1 address 5 comes before bus
    // 2 address 1.
    std::stable_sort(modules.begin(), modules.end(), [](const auto& a, const auto& b) {
        return std::tie(a.bus, a.address) < std::tie(b.bus, b.address);
    });
    // A missing type or revision is written as JSON null.
    const auto optionalNumber = [](const std::optional<int>& n) {
        return n ? std::to_string(*n) : std::string("null");
    };
    std::string out = "{\n  \"modules\": [";
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const auto& m = modules[i];
        // Every element but the first is preceded by a comma, so the array has no trailing comma.
        out += std::string(i ? "," : "") +
               "\n    {\"connection\": " + text::jsonString(m.connection) +
               ", \"address\": " + std::to_string(m.address) +
               ", \"type\": " + optionalNumber(m.type) +
               ", \"revision\": " + optionalNumber(m.revision) +
               ", \"answer_ms\": " + millisecondsText(m.answerMilliseconds) + "}";
    }
    // An empty array closes as "[]" on the same line, while a filled one closes on a line of its
    // own. The same pattern follows for each array.
    out += modules.empty() ? "],\n" : "\n  ],\n";
    out += "  \"collisions\": [";
    for (std::size_t i = 0; i < s.collisions.size(); ++i) {
        const auto& c = s.collisions[i];
        out += std::string(i ? "," : "") +
               "\n    {\"connection\": " + text::jsonString(c.connection) +
               ", \"address\": " + std::to_string(c.address) +
               ", \"why\": " + text::jsonString(collisionWords(c)) + "}";
    }
    out += s.collisions.empty() ? "],\n" : "\n  ],\n";
    out += "  \"hints\": [";
    for (std::size_t i = 0; i < s.hints.size(); ++i) {
        // Each hint's detail is added in parentheses, as reportSweep does on standard error.
        const auto& h = s.hints[i];
        out += std::string(i ? "," : "") +
               "\n    {\"connection\": " + text::jsonString(h.connection) +
               ", \"why\": " + text::jsonString(h.detail.empty() ? h.why : h.why + " (" + h.detail + ")") + "}";
    }
    out += s.hints.empty() ? "],\n" : "\n  ],\n";
    out += "  \"links\": [";
    for (std::size_t i = 0; i < s.buses.size(); ++i) {
        const auto& b = s.buses[i];
        out += std::string(i ? "," : "") +
               "\n    {\"connection\": " + text::jsonString(b.connection) +
               ", \"settings_tried\": " + std::to_string(b.settingsTried) +
               ", \"complete\": " + (b.complete ? "true" : "false");
        // The failure key is left out entirely for a link with no failure.
        if (!b.failure.empty())
            out += ", \"failure\": " + text::jsonString(b.failure);
        out += "}";
    }
    // links is the last key, so it closes the object with no comma.
    out += s.buses.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::vector<SweepTarget> linksOf(const FindOptions& options) {
    std::vector<SweepTarget> targets;
    for (const std::string& text : options.connections)
        targets.push_back(*parseTarget(text)); // checked with the command line
    // With --ports, each serial device present now is added unless a -c text already names that
    // same device, so no port is swept twice.
    if (options.ports)
        for (const auto& port : serial::serialPortsNow()) {
            const bool named = std::any_of(targets.begin(), targets.end(), [&](const auto& t) {
                const auto* serial = std::get_if<driver::SerialLink>(&t.link);
                return serial && serial->device == port.device;
            });
            if (!named)
                targets.push_back(*parseTarget(port.device));
        }
    return targets;
}

// Every link the options name, each with its likely addresses: --likely's, the cabinet's
// for that bus, then the ones any bus may hold.
std::vector<SweepTarget> targetsOf(const FindOptions& options,
                                   const plan::Cabinet* cabinet = nullptr) {
    std::vector<SweepTarget> targets = linksOf(options);
    for (auto& target : targets) {
        // The likely addresses are built per target because the cabinet's addresses depend on the
        // bus.
        std::vector<int> named = options.likelyAddresses;
        if (cabinet)
            for (const int a : commission::cabinetAddresses(*cabinet, target))
                named.push_back(a);
        target.likely = commission::likelyAddresses(named);
    }
    return targets;
}

SweepRules rulesOf(const FindOptions& options) {
    SweepRules rules;
    rules.from = options.from;
    rules.to = options.to;
    rules.settings = options.lineSettings;
    rules.thorough = options.thorough;
    rules.quick = options.quick;
    // quick also turns on listening after each change of setting.
    rules.listenAfterSetting = options.quick;
    // Without a given answer delay, the longest one is assumed.
    rules.answerDelayMilliseconds = options.answerDelay.value_or(kLongestAnswerDelayMilliseconds);
    // The budget becomes an absolute deadline counted from when the rules are made, just before
    // the sweep starts.
    if (options.budgetTime)
        rules.deadline = SweepClock::now() + *options.budgetTime;
    rules.expect = options.expect;
    return rules;
}

// A bus's progress line: where its sweep stands, or what it found.
std::string progressLine(const SweepTarget& target, const BusProgress& p) {
    std::string line = target.name + ": ";
    // A finished bus shows only its count. A running bus shows its setting, when it has one, then
    // the address being asked, the count so far and the time left.
    if (p.done)
        return line + "done, " + std::to_string(p.found) + " found";
    return line + (p.setting.empty() ? "" : p.setting + ", ") + "address " +
           std::to_string(p.address) + ", " + std::to_string(p.found) + " found, " +
           timeLeftText(p.left) + " left";
}

} // namespace

std::string millisecondsText(double ms) {
    char text[32];
    // One decimal, rounded: 7.26 prints as "7.3".
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

std::string collisionWords(const FoundCollision& collision) {
    return collision.why + "; take all but one of them off the bus, give that one another "
                           "address, then the next, and run find again";
}

Findings::Snapshot findOnLinks(const GlobalOptions& global, const FindOptions& options,
                               Streams streams, bool printModules, const plan::Cabinet* cabinet) {
    const std::vector<SweepTarget> targets = targetsOf(options, cabinet);
    // With no target, an empty snapshot is returned and no sweep runs.
    if (targets.empty())
        return Findings(0, std::nullopt).snapshot();
    // Progress lines are drawn only when standard error is a terminal and modules are being
    // printed, so JSON output never gets them.
    ProgressLines progress(streams.err, streams.errIsTerminal && printModules);
    const auto watch = [&](const std::vector<FoundModule>& fresh, const Findings::Snapshot& all) {
        if (printModules && !fresh.empty()) {
            // The progress lines are cleared before module lines are written, so the two do not
            // interleave on the terminal.
            progress.clear();
            for (const auto& m : fresh)
                streams.out << moduleLine(m) << std::endl;
        }
        std::vector<std::string> lines;
        // all.progress is indexed like targets, so progress[i] describes targets[i].
        for (std::size_t i = 0; i < targets.size(); ++i)
            lines.push_back(progressLine(targets[i], all.progress[i]));
        progress.draw(lines);
    };
    SweepRules rules = rulesOf(options);
    // listenFirst comes from the global options rather than from find's own.
    rules.listenFirst = listenFirstOf(global);
    const auto all = commission::sweepLinks(
        targets, rules, [] { return interrupted != 0; }, watch, kProgressRefresh);
    // The last progress lines are cleared once the sweep returns.
    progress.clear();
    return all;
}

void reportSweep(const Findings::Snapshot& all, const std::string& command, Streams streams) {
    // Collisions go first, then hints, then failed links, each prefixed with the command name.
    for (const auto& c : all.collisions)
        streams.err << "vordctl " << command << ": " << c.connection << ": " << collisionWords(c)
                    << "\n";
    for (const auto& h : all.hints)
        streams.err << "vordctl " << command << ": " << h.connection << ": " << h.why
                    << (h.detail.empty() ? "" : " (" + h.detail + ")") << "\n";
    // With more than one link, a failed link's line adds that the other links went on.
    for (const auto& b : all.buses)
        if (!b.failure.empty())
            streams.err << "vordctl " << command << ": " << b.connection << ": " << b.failure
                        << (all.buses.size() > 1 ? "; the other links went on" : "") << "\n";
}

std::string nothingFoundWords(const Findings::Snapshot& found) {
    // closed counts the links that were not opened.
    const auto closed = std::count_if(found.buses.begin(), found.buses.end(),
                                      [](const BusSummary& b) { return !b.opened; });
    const auto all = static_cast<long>(found.buses.size());
    // When every link opened, silence is the only reason left.
    if (closed == 0)
        return "no module answered on any link";
    const auto polled = std::count_if(found.buses.begin(), found.buses.end(),
                                      [](const BusSummary& b) { return b.polled; });
    // For example, with three links of which one could not be opened, the last branch gives "no
    // module answered on the links that opened; 1 of 3 could not be opened".
    if (closed == all && polled == all)
        return std::string(all == 1 ? "nothing was sent on the link"
                                    : "nothing was sent on any link") +
               ", so no module was asked; see why above";
    if (closed == all)
        return std::string(all == 1 ? "the link could not be opened" : "no link could be opened") +
               ", so no module was asked; see why above, put that right and run again";
    return "no module answered on the links that opened; " + std::to_string(closed) + " of " +
           std::to_string(all) + " could not be opened (named above)";
}

void reportPassedOverPorts(const FindOptions& options, const std::string& command,
                           Streams streams) {
    if (!options.ports)
        return;
    std::vector<serial::PassedOverPort> passedOver;
    // Called only for the passed-over list it fills; its returned port list is dropped.
    serial::serialPortsNow({}, &passedOver);
    for (const auto& line : serial::describePassedOver(passedOver))
        streams.err << "vordctl " << command << ": " << line << "\n";
}

int findCommand(const GlobalOptions& global, const FindOptions& options, Streams streams) {
    std::optional<plan::Cabinet> cabinet;
    if (!options.cabinet.empty()) {
        // An unreadable cabinet ends the command with 2 before anything is swept.
        auto read = plan::readCabinet(options.cabinet);
        if (!read) {
            streams.err << "vordctl find: --cabinet: " << read.problem()
                        << "; mend it, or leave --cabinet out\n";
            return 2;
        }
        cabinet = std::move(*read);
    }
    reportPassedOverPorts(options, "find", streams);
    // linksOf runs here only to check that there is something to sweep. findOnLinks builds the
    // targets again, so with --ports the device list is read twice.
    if (linksOf(options).empty()) {
        streams.err << "vordctl find: this machine has no serial device, and no -c was given\n";
        return 1;
    }
    const InterruptWatch watch;
    const auto all =
        findOnLinks(global, options, streams, !options.json, cabinet ? &*cabinet : nullptr);
    // The deadline message needs all of these: text output, a budget, an unmet expectation, and
    // some bus left incomplete without a failure, which is a bus the deadline cut short.
    const bool hasDeadline = options.budgetTime.has_value();
    if (options.json)
        streams.out << findJson(all) << std::flush;
    else
        reportSweep(all, "find", streams);
    const bool failedLink = std::any_of(all.buses.begin(), all.buses.end(),
                                        [](const BusSummary& b) { return !b.failure.empty(); });
    const std::string count =
        std::to_string(all.modules.size()) + (all.modules.size() == 1 ? " module" : " modules");
    // The interrupt is tested after the output, so whatever was found is still shown.
    if (interrupted) {
        streams.err << "vordctl find: interrupted; " << count << " found so far\n";
        return kInterruptedStatus;
    }
    // expected holds only when an expected count was given and at least that many modules were
    // found.
    const bool expected = options.expect && static_cast<int>(all.modules.size()) >= *options.expect;
    if (!options.json && hasDeadline && !expected &&
        std::any_of(all.buses.begin(), all.buses.end(),
                    [](const BusSummary& b) { return !b.complete && b.failure.empty(); }))
        streams.err << "vordctl find: the budget of " << options.budget << " ran out; " << count
                    << " found by then\n";
    if (all.modules.empty()) {
        if (!options.json)
            streams.err << "vordctl find: " << nothingFoundWords(all) << "\n";
        // Finding nothing exits 1 in JSON mode too, although the reason is then not printed.
        return 1;
    }
    // Modules were found, but a collision or a failed link still gives 1.
    return all.collisions.empty() && !failedLink ? 0 : 1;
}

} // namespace vordctl
