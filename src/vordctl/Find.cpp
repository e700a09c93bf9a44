#include "vordctl/Find.h"

#include "serial/SerialPorts.h"
#include "text/Json.h"
#include "vordctl/Interrupt.h"
#include "vordctl/Progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <thread>

namespace vordctl {

using commission::BusProgress;
using commission::BusSummary;
using commission::Findings;
using commission::FoundModule;
using commission::parseTarget;
using commission::SweepClock;
using commission::SweepRules;
using commission::SweepTarget;

namespace {

using namespace std::chrono_literals;

struct Bus {
    std::string given;
    SweepTarget target;
};

std::string millisecondsText(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

// Runs every bus's sweep on a thread of its own; `tick` is called on this thread every
// kProgressRefresh until all have ended, and once more after.
void sweepAll(const std::vector<Bus>& buses, const SweepRules& rules, Findings& findings,
              const std::function<void()>& tick) {
    const std::function<bool()> stopAsked = [] { return interrupted != 0; };
    std::vector<std::thread> threads;
    threads.reserve(buses.size());
    for (std::size_t i = 0; i < buses.size(); ++i)
        threads.emplace_back(
            [&, i] { sweepBus(i, buses[i].given, buses[i].target, rules, findings, stopAsked); });
    for (;;) {
        const auto snapshot = findings.snapshot();
        if (std::all_of(snapshot.progress.begin(), snapshot.progress.end(),
                        [](const BusProgress& p) { return p.done; }))
            break;
        tick();
        findings.awaitChange(kProgressRefresh);
    }
    for (auto& thread : threads)
        thread.join();
    tick();
}

std::string moduleLine(const FoundModule& m) {
    std::string line = m.connection + "  address " + std::to_string(m.address);
    if (m.type)
        line += "  type " + std::to_string(*m.type) + "  revision " + std::to_string(*m.revision);
    else
        line += "  (refused the read of bytes 128 to 129)";
    line += "  answered in " + millisecondsText(m.answerMilliseconds) + " ms";
    if (m.late)
        line += " (heard after its wait)";
    return line;
}

std::string findJson(const Findings::Snapshot& s) {
    auto modules = s.modules;
    std::stable_sort(modules.begin(), modules.end(), [](const auto& a, const auto& b) {
        return std::tie(a.bus, a.address) < std::tie(b.bus, b.address);
    });
    const auto optionalNumber = [](const std::optional<int>& n) {
        return n ? std::to_string(*n) : std::string("null");
    };
    std::string out = "{\n  \"modules\": [";
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const auto& m = modules[i];
        out += std::string(i ? "," : "") +
               "\n    {\"connection\": " + text::jsonString(m.connection) +
               ", \"address\": " + std::to_string(m.address) +
               ", \"type\": " + optionalNumber(m.type) +
               ", \"revision\": " + optionalNumber(m.revision) +
               ", \"answer_ms\": " + millisecondsText(m.answerMilliseconds) + "}";
    }
    out += modules.empty() ? "],\n" : "\n  ],\n";
    out += "  \"collisions\": [";
    for (std::size_t i = 0; i < s.collisions.size(); ++i) {
        const auto& c = s.collisions[i];
        out += std::string(i ? "," : "") +
               "\n    {\"connection\": " + text::jsonString(c.connection) +
               ", \"address\": " + std::to_string(c.address) +
               ", \"why\": " + text::jsonString(c.why) + "}";
    }
    out += s.collisions.empty() ? "],\n" : "\n  ],\n";
    out += "  \"hints\": [";
    for (std::size_t i = 0; i < s.hints.size(); ++i) {
        const auto& h = s.hints[i];
        out += std::string(i ? "," : "") +
               "\n    {\"connection\": " + text::jsonString(h.connection) +
               ", \"why\": " + text::jsonString(h.why + " (" + h.detail + ")") + "}";
    }
    out += s.hints.empty() ? "],\n" : "\n  ],\n";
    out += "  \"links\": [";
    for (std::size_t i = 0; i < s.buses.size(); ++i) {
        const auto& b = s.buses[i];
        out += std::string(i ? "," : "") +
               "\n    {\"connection\": " + text::jsonString(b.connection) +
               ", \"settings_tried\": " + std::to_string(b.settingsTried) +
               ", \"complete\": " + (b.complete ? "true" : "false");
        if (!b.failure.empty())
            out += ", \"failure\": " + text::jsonString(b.failure);
        out += "}";
    }
    out += s.buses.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::vector<Bus> busesOf(const Options& options) {
    std::vector<Bus> buses;
    for (const std::string& text : options.connections)
        buses.push_back({text, *parseTarget(text)}); // checked with the command line
    if (options.ports)
        for (const auto& port : serial::serialPortsNow()) {
            const bool named = std::any_of(buses.begin(), buses.end(), [&](const Bus& b) {
                const auto* serial = std::get_if<driver::SerialLink>(&b.target.link);
                return serial && serial->device == port.device;
            });
            if (!named)
                buses.push_back({port.device, *parseTarget(port.device)});
        }
    return buses;
}

} // namespace

Findings::Snapshot sweepLinks(const Options& options, Streams streams, bool printModules) {
    const std::vector<Bus> buses = busesOf(options);
    if (buses.empty())
        return Findings(0, std::nullopt).snapshot();
    SweepRules rules;
    rules.from = options.from;
    rules.to = options.to;
    rules.settings = options.lineSettings;
    rules.thorough = options.thorough;
    rules.quick = options.quick;
    rules.listenAfterSetting = options.quick;
    rules.answerDelayMilliseconds = options.answerDelay.value_or(kLongestAnswerDelayMilliseconds);
    if (options.budgetTime)
        rules.deadline = SweepClock::now() + *options.budgetTime;
    rules.expect = options.expect;

    Findings findings(buses.size(), options.expect);
    ProgressLines progress(streams.err, streams.errIsTerminal && printModules);
    sweepAll(buses, rules, findings, [&] {
        const auto fresh = findings.takeNew();
        if (printModules && !fresh.empty()) {
            progress.clear();
            for (const auto& m : fresh)
                streams.out << moduleLine(m) << std::endl;
        }
        const auto snapshot = findings.snapshot();
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < buses.size(); ++i) {
            const BusProgress& p = snapshot.progress[i];
            std::string line = buses[i].given + ": ";
            if (p.done)
                line += "done, " + std::to_string(p.found) + " found";
            else
                line += (p.setting.empty() ? "" : p.setting + ", ") + "address " +
                        std::to_string(p.address) + ", " + std::to_string(p.found) + " found, " +
                        timeLeftText(p.left) + " left";
            lines.push_back(line);
        }
        progress.draw(lines);
    });
    progress.clear();
    return findings.snapshot();
}

void reportSweep(const Findings::Snapshot& all, const std::string& command, Streams streams) {
    for (const auto& c : all.collisions)
        streams.err << "vordctl " << command << ": " << c.connection << ": " << c.why << "\n";
    for (const auto& h : all.hints)
        streams.err << "vordctl " << command << ": " << h.connection << ": " << h.why << " ("
                    << h.detail << ")\n";
    for (const auto& b : all.buses)
        if (!b.failure.empty())
            streams.err << "vordctl " << command << ": " << b.connection << ": " << b.failure
                        << (all.buses.size() > 1 ? "; the other links went on" : "") << "\n";
}

std::string nothingFoundWords(const Findings::Snapshot& found) {
    const auto closed = std::count_if(found.buses.begin(), found.buses.end(),
                                      [](const BusSummary& b) { return !b.opened; });
    const auto all = static_cast<long>(found.buses.size());
    if (closed == 0)
        return "no module answered on any link";
    if (closed == all)
        return std::string(all == 1 ? "the link could not be opened" : "no link could be opened") +
               ", so no module was asked; see why above, put that right and run again";
    return "no module answered on the links that opened; " + std::to_string(closed) + " of " +
           std::to_string(all) + " could not be opened (named above)";
}

void reportPassedOverPorts(const Options& options, const std::string& command, Streams streams) {
    if (!options.ports)
        return;
    std::vector<serial::PassedOverPort> passedOver;
    serial::serialPortsNow({}, &passedOver);
    for (const auto& line : serial::describePassedOver(passedOver))
        streams.err << "vordctl " << command << ": " << line << "\n";
}

int findCommand(const Options& options, Streams streams) {
    reportPassedOverPorts(options, "find", streams);
    if (busesOf(options).empty()) {
        streams.err << "vordctl find: this machine has no serial device, and no -c was given\n";
        return 1;
    }
    const InterruptWatch watch;
    const auto all = sweepLinks(options, streams, !options.json);
    const bool hasDeadline = options.budgetTime.has_value();
    if (options.json)
        streams.out << findJson(all) << std::flush;
    else
        reportSweep(all, "find", streams);
    const bool failedLink = std::any_of(all.buses.begin(), all.buses.end(),
                                        [](const BusSummary& b) { return !b.failure.empty(); });
    const std::string count =
        std::to_string(all.modules.size()) + (all.modules.size() == 1 ? " module" : " modules");
    if (interrupted) {
        streams.err << "vordctl find: interrupted; " << count << " found so far\n";
        return kInterruptedStatus;
    }
    const bool expected = options.expect && static_cast<int>(all.modules.size()) >= *options.expect;
    if (!options.json && hasDeadline && !expected &&
        std::any_of(all.buses.begin(), all.buses.end(),
                    [](const BusSummary& b) { return !b.complete && b.failure.empty(); }))
        streams.err << "vordctl find: the budget of " << options.budget << " ran out; " << count
                    << " found by then\n";
    if (all.modules.empty()) {
        if (!options.json)
            streams.err << "vordctl find: " << nothingFoundWords(all) << "\n";
        return 1;
    }
    return all.collisions.empty() && !failedLink ? 0 : 1;
}

int scanCommand(const Options& options, Streams streams) {
    const int wait = options.timeout.value_or(kScanTimeoutMilliseconds);
    auto target = parseTarget(options.connection);
    if (!target) {
        streams.err << "vordctl scan: " << target.problem() << "\n";
        return 1;
    }
    SweepRules rules;
    rules.from = options.from;
    rules.to = options.to;
    rules.settings = {target->given.value_or(device::kDefaultLineSetting)};
    target->given = rules.settings.front();
    rules.answerDelayMilliseconds = wait;
    rules.listenAfterSetting = true;
    const std::vector<Bus> buses{{options.connection, *target}};
    Findings findings(1, std::nullopt);
    const int total = options.to - options.from + 1;
    const InterruptWatch watch;
    sweepAll(buses, rules, findings, [&] {
        const auto snapshot = findings.snapshot();
        const auto fresh = findings.takeNew();
        bool cleared = false;
        for (const auto& m : fresh) {
            if (m.late)
                continue;
            if (streams.errIsTerminal && !cleared)
                streams.err << "\r\033[K" << std::flush; // keep the list clear of the bar
            cleared = true;
            streams.out << m.address << std::endl;
        }
        if (streams.errIsTerminal && !snapshot.progress[0].done) {
            constexpr int kWidth = 30;
            const int done = std::max(0, snapshot.progress[0].address - options.from);
            const int filled = total ? done * kWidth / total : kWidth;
            streams.err << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, ' ')
                        << "] " << done << "/" << total << ", " << snapshot.progress[0].found
                        << " found" << std::flush;
        }
    });
    if (streams.errIsTerminal)
        streams.err << "\r\033[K" << std::flush;

    const auto all = findings.snapshot();
    int inTime = 0, late = 0;
    for (const auto& m : all.modules) {
        if (!m.late) {
            ++inTime;
            continue;
        }
        ++late;
        // Rounded up to ten, with room for an adapter's latency.
        const int catches = (static_cast<int>(std::ceil(m.answerMilliseconds)) + 20 + 9) / 10 * 10;
        streams.err << "vordctl scan: address " << m.address << " answered after "
                    << millisecondsText(m.answerMilliseconds) << " ms, later than the wait of "
                    << wait << " ms; --timeout " << std::max(catches, wait + 10)
                    << " would catch it\n";
    }
    for (const auto& c : all.collisions)
        streams.err << "vordctl scan: address " << c.address << ": " << c.why << "\n";
    for (const auto& h : all.hints)
        streams.err << "vordctl scan: address " << h.address << ": " << h.detail << "\n";
    if (!all.buses[0].failure.empty()) {
        streams.err << "vordctl scan: " << all.buses[0].failure << "\n";
        return 1;
    }
    if (interrupted) {
        streams.err << "vordctl scan: interrupted; addresses " << options.from << " to "
                    << all.progress[0].address << " asked, " << inTime
                    << (inTime == 1 ? " module" : " modules") << " found\n";
        return kInterruptedStatus;
    }
    if (inTime == 0) {
        streams.err << "vordctl scan: no module answered at addresses " << options.from << " to "
                    << options.to << " within " << wait << " ms"
                    << (late ? "; " + std::to_string(late) + " answered later, named above" : "")
                    << "\n";
        return 1;
    }
    return 0;
}

} // namespace vordctl
