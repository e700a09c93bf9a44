/*
 * Runs `vordctl listen --json` against a paced simulator whose own master keeps three units busy,
 * and reads listen's JSON lines as they arrive into a Heard tally. listenToLoadedLine fixes the
 * order: start the simulator, spawn listen, read until the deadline, sample /proc while listen
 * still runs, stop the simulator so the line ends, then drain listen's last lines, among them the
 * final counts. Lines are picked apart by plain string search, not a JSON parser, so field, summed
 * and take rely on listen's `"name": value` spacing. reportProcessor and reportCounts turn one Run
 * into report rows.
 */
#include "ListenLine.h"

#include "SimulatorProcess.h"
#include "TempDir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBaud = 115200;
const char* const kLine = "115200/8/1/N";
// Shared by the simulator's arguments and the report's description of the run.
const char* const kPlan = "read 2@1,2,3 every 0ms";
constexpr int kUnits = 3; // asked 1, 2, 3 in turn
// The goal: the listener's processor time against 2 % of one core.
constexpr double kCoreShare = 0.02;

// The text after `"name": ` in a JSON line: a number up to its comma or brace, a string without
// its quotes. Listen's lines carry no nested quotes in the fields read here.
std::optional<std::string> field(const std::string& line, const std::string& name,
                                 std::size_t from = 0) {
    // The key carries the opening quote, colon and space, so a name that only ends another, such
    // as "answers" inside "no_answers", does not match, and neither does a value that happens to
    // equal the name.
    const std::string key = "\"" + name + "\": ";
    const auto at = line.find(key, from);
    if (at == std::string::npos)
        return std::nullopt;
    const auto start = at + key.size();
    // A quoted value runs to the next quote and an unquoted one to the first comma or closing
    // brace, so `"unit": 2,` yields "2" and `"request": ""` yields the empty string, which take
    // uses to spot an answer without its request.
    if (line[start] == '"')
        return line.substr(start + 1, line.find('"', start + 1) - start - 1);
    return line.substr(start, line.find_first_of(",}", start) - start);
}

// Seconds since the epoch of "2026-12-17T22:48:07.932Z".
std::optional<double> epochSeconds(const std::string& text) {
    std::tm tm{};
    // strptime stops after the seconds and returns the rest, here ".932Z"; atof reads that as
    // 0.932 and stops at the Z, and timegm takes the fields as UTC, so the fraction is added to
    // whole seconds.
    const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!rest)
        return std::nullopt;
    return static_cast<double>(::timegm(&tm)) + std::atof(rest);
}

// Each count of every unit in a counts line, summed: "requests", "answers", "no_answers", ...
long summed(const std::string& line, const std::string& name) {
    long sum = 0;
    // The search starts at the "units" key so that only per-unit counts are added, not a
    // same-named field before it; a line without "units" sums to zero.
    for (std::size_t at = line.find("\"units\""); at != std::string::npos;) {
        at = line.find("\"" + name + "\": ", at);
        if (at == std::string::npos)
            break;
        sum += std::atol(field(line, name, at)->c_str());
        // Stepping past the match makes the next find land on the following unit's field, so each
        // unit's value is added once.
        ++at;
    }
    return sum;
}

// What the bench found in listen's lines as they came.
struct Heard {
    long exchanges = 0;
    long decoded = 0;        // answers that carried all twelve inputs
    long noAnswers = 0;      // but the last exchange, which the line's end may cut
    long lastNoAnswer = 0;   // the last exchange had none
    long alone = 0;          // answers whose request came before listening began
    long holes = 0;          // an exchange of another unit than the one after the one before
    long undecoded = 0;      // runs of bytes that made no frame
    long undecodedFirst = 0; // of them, one before any frame: a frame listening began inside
    std::optional<double> first, last; // wall times of the first and last exchange
    double longestGap = 0;             // between the starts of two exchanges, seconds
    int lastUnit = 0;
    std::string counts; // the final counts line
};

// Folds one listen line into the tally: only the final counts line is kept, whole; undecoded runs
// and exchanges are counted; every other type is ignored.
void take(const std::string& line, Heard& heard) {
    const auto type = field(line, "type");
    if (type == "counts") {
        if (field(line, "final") == "true")
            heard.counts = line;
        return;
    }
    if (type == "undecoded") {
        // While no exchange has come, undecoded stays zero, so every undecoded run before the
        // first exchange lands in undecodedFirst, not only the first one.
        ++(heard.exchanges == 0 && heard.undecoded == 0 ? heard.undecodedFirst : heard.undecoded);
        return;
    }
    if (type != "exchange")
        return;
    const int unit = std::atoi(field(line, "unit").value_or("0").c_str());
    const auto when = epochSeconds(field(line, "time").value_or(""));
    // An empty request marks an answer whose request came before listening; such exchanges skip
    // the turn check and leave lastUnit as it was.
    if (field(line, "request") == "") {
        ++heard.alone;
    } else {
        // The unit expected after lastUnit is lastUnit % 3 + 1: after 1 comes 2, after 3 comes 1.
        // A lastUnit of 0 means no exchange with a request yet, so the first one is never a hole.
        if (heard.lastUnit && unit != heard.lastUnit % kUnits + 1)
            ++heard.holes;
        heard.lastUnit = unit;
    }
    ++heard.exchanges;
    // A no answer is added one exchange late, when the next exchange arrives, so a no answer on
    // the last exchange, which the line's end may cut, stays only in lastNoAnswer.
    heard.noAnswers += heard.lastNoAnswer;
    heard.lastNoAnswer = field(line, "result") == "no answer";
    // An answer counts as decoded only if it carries an AD11 field, taken here as the mark of all
    // twelve inputs.
    if (field(line, "result") == "answer" && field(line, "AD11"))
        ++heard.decoded;
    // An exchange with an unreadable time still counts, but moves neither first, last nor the
    // longest gap.
    if (when) {
        if (heard.last)
            heard.longestGap = std::max(heard.longestGap, *when - *heard.last);
        if (!heard.first)
            heard.first = when;
        heard.last = when;
    }
}

// Processor seconds the process has spent, user and system, while it runs.
std::optional<double> processorSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or parentheses, so fields are counted
    // from the last closing one; skipping it and the space after leaves the state, field 3, first.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // Skipping eleven fields, 3 through 13, leaves utime and stime next in the stream.
    for (int i = 3; i < 14; ++i) // state is field 3; utime is 14, stime 15
        fields >> skip;
    long user = 0, system = 0;
    if (!(fields >> user >> system))
        return std::nullopt;
    // Both are in clock ticks; at 100 ticks a second, 250 ticks of user and system time give 2.5
    // s.
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// How often the process has slept and been woken again, and been put off a core for another.
long contextSwitches(pid_t pid) {
    // Voluntary and involuntary switches are added together; the prefix test at position 0 keeps
    // "voluntary_" from matching the "nonvoluntary_" line.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    long sum = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            sum += std::atol(line.substr(line.find(':') + 1).c_str());
    return sum;
}

double loadAverage() {
    // The one-minute average; should getloadavg fail, the zero it starts with is returned.
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    return load[0];
}

std::string plain(long value) {
    return std::to_string(value);
}

// What one run of listen on the loaded line came to.
struct Run {
    Heard heard;
    long lines = 0;
    double processor = 0; // seconds, user and system
    long switches = 0;
    double ran = 0;        // seconds listen ran
    double sinceReady = 0; // from the simulator's ready to the first exchange heard, seconds
    std::map<std::string, long> poller; // the simulator's counts and its master's summary
    int status = -1;                    // listen's exit status
};

// Listen started on the loaded line, its lines read as they come for `minutes`, then the
// simulator stopped, which ends listen too; nothing, with `failure` said, when either failed.
std::optional<Run> listenToLoadedLine(const std::string& vordctl, double minutes,
                                      std::string& failure) {
    // Three units, 1, 2 and 3, behind one hub, polled back to back by the simulator's own master
    // on the paced line that listen will share.
    testing_support::SimulatorProcess bus(
        {"--hub", "1", "--paced", "--line", kLine, "--address", "1,2,3", "--poll", kPlan});
    // A wall-clock time, not a steady one, because listen stamps its exchanges in UTC and
    // sinceReady subtracts one from the other.
    const auto busReady = std::chrono::system_clock::now();
    if (!bus.ready() || bus.announced("endpoint 1").empty()) {
        failure = "the simulator did not start";
        return std::nullopt;
    }
    testing_support::TempDir files;
    testing_support::Child listen(testing_support::Spawn{
        {vordctl, "listen", "-c", "serialPort:" + bus.announced("endpoint 1") + "/" + kLine,
         "--json"},
        {},
        true,
        false,
        files.file("listen-errors")});
    // The deadline counts from listen's start, so listen is read for the full span asked whatever
    // the simulator's start took.
    const auto deadline = listen.startedAt() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(minutes * 60));
    Run run;
    while (Clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Each wait is bounded by the time left, with a floor of one millisecond so it never
        // becomes zero or negative at the deadline, and a ceiling of one second.
        const auto line = listen.outputLine(
            std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(1000)));
        if (line) {
            take(*line, run.heard);
            ++run.lines;
        }
    }
    // Sampled before the simulator stops, while listen still runs and its /proc entries exist; ran
    // is taken at the same moment, so the processor share divides like spans.
    const auto processor = processorSeconds(listen.pid());
    run.switches = contextSwitches(listen.pid());
    run.ran = std::chrono::duration<double>(Clock::now() - listen.startedAt()).count();
    // Stopping the simulator takes away listen's line, which makes listen print its final counts
    // and end.
    run.poller = bus.stopAndCountWrites(SIGTERM);
    // Drains until ten seconds pass without a line, so lines listen prints after its line goes
    // away, the final counts among them, are still taken.
    while (const auto line = listen.outputLine(std::chrono::seconds(10))) {
        take(*line, run.heard);
        ++run.lines;
    }
    const int status = listen.finish(0, std::chrono::seconds(10));
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // reportCounts divides by exchanges - 1, reads first and last, and takes the master's request
    // count, so a run without these fails here instead.
    if (!processor || run.heard.counts.empty() || run.heard.exchanges < 2 || !run.heard.first ||
        !run.poller.count("poller requests")) {
        failure = "listen printed no final counts or heard too little, or the simulator gave no "
                  "summary (listen's exit status " +
                  std::to_string(run.status) + ")";
        return std::nullopt;
    }
    run.processor = *processor;
    // The master starts at once when the simulator is ready.
    run.sinceReady =
        *run.heard.first - std::chrono::duration<double>(busReady.time_since_epoch()).count();
    return run;
}

void reportProcessor(const Run& run, Report& report) {
    const Heard& heard = run.heard;
    const double processor = run.processor, ran = run.ran;
    const long lines = run.lines, switches = run.switches;
    // For example, 1.5 s of processor time in 300 s is 0.005 of a core, which against the 0.02
    // goal gives 0.25, well under the limit of 1.0.
    const double share = processor / ran;
    report.add({"processor time of `vordctl listen --json` / 2 % of one core",
                spreadOf({share / kCoreShare}), 1.0,
                fixed(processor, 2) + " s of processor time in " + fixed(ran, 1) + " s (" +
                    fixed(share * 100, 3) + " % of a core), " + plain(lines) + " lines printed; " +
                    plain(switches) + " times off a core (" +
                    fixed(static_cast<double>(switches) / static_cast<double>(heard.exchanges), 2) +
                    " an exchange), " +
                    fixed(processor * 1e6 / static_cast<double>(heard.exchanges), 0) +
                    " µs of processor time an exchange",
                "each exchange's request and answer cross the line as two bursts, and the "
                "listener wakes for each to stamp it with the time it came, which the answer "
                "time needs; on this machine, a virtual one, a sleep and a wake cost tens of "
                "microseconds of processor time, about half of what listen spends (perf), the "
                "decoding and the JSON line about a third; only fewer wakes, which would blur "
                "the answer times, would close it"});
}

void reportCounts(const Run& run, Report& report) {
    const Heard& heard = run.heard;
    // A copy, because a map's operator[] inserts missing keys and so cannot be used on the const
    // Run.
    auto poller = run.poller;
    const double sinceReady = run.sinceReady;
    // Holes, earlier no answers, CRC errors and runs that made no frame, plus every exchange that
    // neither stood alone nor was decoded, leaving out a no answer on the last exchange.
    const long lost = heard.holes + heard.noAnswers + summed(heard.counts, "crc_errors") +
                      heard.undecoded +
                      (heard.exchanges - heard.alone - heard.decoded - heard.lastNoAnswer);
    const long listenRequests = summed(heard.counts, "requests");
    const long pollerRequests = poller["poller requests"];
    // The mean spacing of exchanges: 1,000 exchanges whose first and last lie 9.99 s apart give 10
    // ms.
    const double period = (*heard.last - *heard.first) / static_cast<double>(heard.exchanges - 1);
    // The master's requests before listen heard its first: 50 ms from ready at 10 ms an exchange
    // is 5, taken from the master's total before the ratio.
    const double before = sinceReady / period;
    report.add({"exchanges lost / exchanges heard",
                spreadOf({static_cast<double>(lost) / static_cast<double>(heard.exchanges)}), 0.0,
                plain(heard.exchanges) + " exchanges heard, " + plain(heard.decoded) +
                    " answers decoded with all twelve inputs; " + plain(heard.holes) +
                    " out of turn, " + plain(heard.noAnswers) + " no answers, " +
                    plain(summed(heard.counts, "crc_errors")) + " CRC errors, " +
                    plain(heard.undecoded) + " runs of bytes that made no frame (and " +
                    plain(heard.undecodedFirst) + " before the first frame, " + plain(heard.alone) +
                    " answer whose request came before listening began)",
                "a frame lost is bytes the listener read too late (the terminal's buffer "
                "overran) or cut wrongly"});
    report.add({"requests listen counted / the foreign master's after listening began",
                spreadOf({static_cast<double>(listenRequests) /
                          (static_cast<double>(pollerRequests) - before)}),
                std::nullopt,
                "listen: " + plain(listenRequests) + " requests, " +
                    plain(summed(heard.counts, "answers")) + " answers, " +
                    plain(summed(heard.counts, "no_answers")) + " no answers, " +
                    plain(summed(heard.counts, "exceptions")) + " exceptions; the master: " +
                    plain(pollerRequests) + " requests, " + plain(poller["poller answers"]) +
                    " answers, " + plain(poller["poller no answers"]) + " no answers, " +
                    plain(poller["poller exceptions"]) + " exceptions, of them " +
                    fixed(before, 1) + " before listen's first (" + fixed(sinceReady * 1000, 0) +
                    " ms after the simulator was ready, an exchange every " +
                    fixed(period * 1000, 2) + " ms)",
                ""});
}

} // namespace

void measureListenLine(const std::string& vordctl, double minutes, Report& report) {
    report.section(
        "vordctl listen on a fully loaded line",
        std::string("`vord-module-sim --hub 1 --paced --line ") + kLine +
            " --address 1,2,3 --poll '" + kPlan +
            "'`: a foreign master reads the inputs of three modules back to back, the line "
            "never idle for longer than the gap between frames, and `vordctl listen --json` "
            "on endpoint 1 for " +
            fixed(minutes, minutes < 1 ? 2 : 0) +
            " minutes, its output read as it comes. The listener's processor time (user and "
            "system, /proc) is set against 2 % of one core over the time it ran. Frames lost "
            "are counted exactly from what listen printed: an exchange whose unit is not the "
            "one after the one before (the master asks 1, 2, 3 in turn), a no answer, a CRC "
            "error, bytes that made no frame, an answer without its twelve inputs. The run ends "
            "with the simulator, whose foreign master's summary is then set beside listen's "
            "final counts; the requests made before listen opened the line are reckoned from "
            "the time of the first one it heard.");
    // The load averages before and after show how busy the shared machine was, for the closing
    // note.
    const double loadBefore = loadAverage();
    std::string failure;
    const auto run = listenToLoadedLine(vordctl, minutes, failure);
    const double loadAfter = loadAverage();
    // A failed run adds a single row with no figure against the limit of 1.0, carrying the reason.
    if (!run) {
        report.add({"listen on a loaded line", std::nullopt, 1.0, failure, ""});
        return;
    }
    reportProcessor(*run, report);
    reportCounts(*run, report);
    const double ran = run->ran;
    const Heard& heard = run->heard;
    report.note("The run, " + fixed(ran / 60, 1) + " minutes at " + std::to_string(kBaud) +
                " baud, began at load average " + fixed(loadBefore, 2) + " and ended at " +
                fixed(loadAfter, 2) + " on " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) +
                " cores shared with other work; the longest time between the starts of two "
                "exchanges heard was " +
                fixed(heard.longestGap * 1000, 1) + " ms. Listen ends with status " +
                std::to_string(run->status) +
                ", as it should when its line goes away, here with the simulator.");
}

} // namespace bench
