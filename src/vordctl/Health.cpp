/*
 * Runs the health command. busesToAsk takes the buses and units either from a cabinet file or from
 * the global connection and the given addresses. askBuses passes them to commission::checkHealth
 * while showing one progress line per bus. The report is printed as aligned tables or as JSON. The
 * exit status is 1 when any bus failed or has a diagnosis, the interrupt status on a stop, and
 * kBadCabinetStatus when the cabinet cannot be loaded.
 */
#include "vordctl/Health.h"

#include "commission/Health.h"
#include "commission/RecordJson.h"
#include "plan/Cabinet.h"
#include "text/Json.h"
#include "vordctl/Advice.h"
#include "vordctl/Interrupt.h"
#include "vordctl/Progress.h"
#include "vordctl/Reach.h"

#include <algorithm>
#include <ostream>

namespace vordctl {

using commission::BusHealth;
using commission::UnitHealth;

namespace {

constexpr int kBadCabinetStatus = 2; // as audit: the command line's, nothing touched

std::vector<commission::HealthBus> busesToAsk(const GlobalOptions& global,
                                              const HealthOptions& options) {
    // Without a cabinet, the command makes one bus whose name and connection are both the global
    // connection text. Each address becomes a unit with an empty tag.
    if (options.cabinet.empty()) {
        commission::HealthBus bus{global.connection, global.connection, {}};
        for (const int address : options.addresses)
            bus.units.push_back({"", address});
        return {bus};
    }
    const auto loaded = plan::loadCabinet(options.cabinet);
    // The Failure is caught by healthCommand before any bus is asked, and it keeps status 2.
    if (!loaded)
        throw Failure{loaded.problem(), kBadCabinetStatus};
    return commission::healthBusesOf(loaded->cabinet);
}

// The member pointer picks which answer time to show. A unit without times shows "-".
std::string milliseconds(const std::optional<commission::AnswerTimes>& times,
                         double commission::AnswerTimes::*which) {
    return times ? commission::fixedDecimals((*times).*which, 1) : "-";
}

// A unit's row: its counts in the order of docs/health.md.
std::vector<std::string> unitCells(const UnitHealth& unit) {
    const commission::LinkCounts& c = unit.counts;
    const auto n = [](long value) { return std::to_string(value); };
    // The cells must stay in the same order as the header row in printBus.
    return {n(unit.address),
            unit.tag.empty() ? "-" : unit.tag,
            n(c.exchanges),
            n(c.answers),
            n(c.exceptions),
            n(c.noAnswers),
            n(c.checksumErrors),
            n(c.badAnswers),
            n(c.echoMismatches),
            n(c.zeroLedAnswers) + "/" + n(c.leadingZeros),
            n(c.strayBytes),
            milliseconds(unit.times, &commission::AnswerTimes::medianMs),
            milliseconds(unit.times, &commission::AnswerTimes::percentile99Ms),
            milliseconds(unit.times, &commission::AnswerTimes::largestMs)};
}

// Prints a bus's header line, its table, then its failure and diagnoses, or "no fault seen" when
// it has neither.
void printBus(std::ostream& out, const BusHealth& bus) {
    // A bus given by -c is named by its text alone.
    out << bus.name << (bus.name == bus.connection ? "" : " (" + bus.connection + ")") << ", "
        << commission::fixedDecimals(bus.seconds, 1) << " s\n";
    std::vector<std::vector<std::string>> rows{
        {"UNIT", "TAG", "SENT", "ANSWERS", "EXCEPTIONS", "NO-ANSWER", "CRC", "BAD", "ECHO-DIFFERS",
         "ZERO-LED/BYTES", "STRAY", "MEDIAN-MS", "P99-MS", "LARGEST-MS"}};
    for (const UnitHealth& unit : bus.units)
        rows.push_back(unitCells(unit));
    // Each column is as wide as its widest cell, header included, so the padding below is never
    // negative.
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows)
        for (std::size_t k = 0; k < row.size(); ++k)
            widths[k] = std::max(widths[k], row[k].size());
    for (const auto& row : rows) {
        out << " ";
        for (std::size_t k = 0; k < row.size(); ++k) {
            const std::string pad(widths[k] - row[k].size(), ' ');
            // The tag to the left, the numbers to the right.
            out << " " << (k == 1 ? row[k] + pad : pad + row[k]);
        }
        out << "\n";
    }
    if (!bus.failure.empty())
        out << "  not asked throughout: " << bus.failure << "\n";
    for (const std::string& diagnosis : bus.diagnoses)
        out << "  - " << diagnosis << "\n";
    if (bus.failure.empty() && bus.diagnoses.empty())
        out << "  no fault seen\n";
}

// JSON gives times to three decimals, the table to one. A missing time is null.
std::string optionalNumber(const std::optional<commission::AnswerTimes>& times,
                           double commission::AnswerTimes::*which) {
    return times ? commission::fixedDecimals((*times).*which, 3) : "null";
}

// Unlike the table, the JSON also carries echoes and answer_delay_ms, the delay being null when
// absent.
std::string unitJson(const UnitHealth& u) {
    const commission::LinkCounts& c = u.counts;
    const auto n = [](long value) { return std::to_string(value); };
    return "{\"unit\": " + n(u.address) + ", \"tag\": " + text::jsonString(u.tag) +
           ", \"exchanges\": " + n(c.exchanges) + ", \"answers\": " + n(c.answers) +
           ", \"exceptions\": " + n(c.exceptions) + ", \"no_answers\": " + n(c.noAnswers) +
           ", \"crc_errors\": " + n(c.checksumErrors) + ", \"bad_answers\": " + n(c.badAnswers) +
           ", \"echoes\": " + n(c.echoes) + ", \"echo_mismatches\": " + n(c.echoMismatches) +
           ", \"zero_led_answers\": " + n(c.zeroLedAnswers) +
           ", \"leading_zeros\": " + n(c.leadingZeros) + ", \"stray_bytes\": " + n(c.strayBytes) +
           ", \"answer_delay_ms\": " + (u.answerDelayMs ? n(*u.answerDelayMs) : "null") +
           ", \"median_ms\": " + optionalNumber(u.times, &commission::AnswerTimes::medianMs) +
           ", \"p99_ms\": " + optionalNumber(u.times, &commission::AnswerTimes::percentile99Ms) +
           ", \"largest_ms\": " + optionalNumber(u.times, &commission::AnswerTimes::largestMs) +
           "}";
}

std::string healthJson(const commission::HealthReport& report) {
    std::string out = "{\"buses\": [";
    for (std::size_t b = 0; b < report.buses.size(); ++b) {
        const BusHealth& bus = report.buses[b];
        // The separators put each bus, and each of its units, on a line of its own.
        out += std::string(b ? ",\n " : "\n ") + "{\"bus\": " + text::jsonString(bus.name) +
               ", \"connection\": " + text::jsonString(bus.connection) +
               ", \"seconds\": " + commission::fixedDecimals(bus.seconds, 3) +
               ", \"failure\": " + text::jsonString(bus.failure) + ",\n  \"units\": [";
        for (std::size_t u = 0; u < bus.units.size(); ++u)
            out += std::string(u ? ",\n   " : "\n   ") + unitJson(bus.units[u]);
        out += "],\n  \"diagnoses\": [";
        for (std::size_t d = 0; d < bus.diagnoses.size(); ++d)
            out += std::string(d ? ", " : "") + text::jsonString(bus.diagnoses[d]);
        out += "]}";
    }
    return out + "]}\n";
}

commission::HealthReport askBuses(const GlobalOptions& global, const HealthOptions& options,
                                  const std::vector<commission::HealthBus>& buses,
                                  Streams streams) {
    ProgressLines progress(streams.err, streams.errIsTerminal);
    // BusLines is indexed like buses, so step.bus picks the line to update.
    BusLines lines(buses.size());
    for (std::size_t b = 0; b < buses.size(); ++b)
        lines.set(b, buses[b].name + ": starting");
    commission::HealthChoices choices;
    choices.seconds = options.healthSeconds;
    choices.timeoutMilliseconds = global.timeout;
    choices.silenceAdvice = std::u16string(kSilenceAdvice);
    choices.listenFirst = listenFirstOf(global);
    choices.reconnect = reconnectOf(global);
    // The first callback updates a bus's line text and the second draws all the lines. The seconds
    // left, a double, are converted to a steady_clock duration for timeLeftText.
    const commission::HealthProgress shown{
        [&](const commission::HealthStep& step) {
            const std::string& bus = buses[step.bus].name;
            lines.set(step.bus,
                      step.done
                          ? bus + ": done"
                          : bus + ": " + std::to_string(step.exchanges) + " exchanges, " +
                                timeLeftText(
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(step.secondsLeft))) +
                                " left");
        },
        [&] { progress.draw(lines.lines()); }, kProgressRefresh};
    // The stop test reads the interrupt flag, so a stop ends the checks early with the counts
    // gathered so far.
    auto report = commission::checkHealth(choices, buses, shown, [] { return interrupted != 0; });
    progress.clear();
    return report;
}

} // namespace

int healthCommand(const GlobalOptions& global, const HealthOptions& options, Streams streams) {
    try {
        // The buses are resolved before interrupts are watched, so a bad cabinet ends the command
        // before the watch starts.
        const auto buses = busesToAsk(global, options);
        const InterruptWatch watch;
        const commission::HealthReport report = askBuses(global, options, buses, streams);
        if (options.json)
            streams.out << healthJson(report) << std::flush;
        else
            for (const BusHealth& bus : report.buses)
                printBus(streams.out, bus);
        // fault gathers every bus's outcome. Failures go to standard error in both the table and
        // the JSON form.
        bool fault = false;
        for (const BusHealth& bus : report.buses) {
            if (!bus.failure.empty())
                streams.err << "vordctl health: " << bus.name << ": " << bus.failure << "\n";
            fault = fault || !bus.failure.empty() || !bus.diagnoses.empty();
        }
        // The interrupt is tested after printing, so the partial counts are still shown.
        if (interrupted) {
            streams.err << "vordctl health: interrupted; the counts are of the time it ran\n";
            return kInterruptedStatus;
        }
        return fault ? 1 : 0;
    } catch (const Failure& failure) {
        streams.err << "vordctl health: " << failure.message << "\n";
        return failure.status;
    }
}

} // namespace vordctl
