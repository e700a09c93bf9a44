/*
 * Measures vord-trend for the report as three kinds of row: the paint of a plot holding a full
 * history, the rate at which its reading thread delivers readings compared with `vordctl inputs
 * --watch 1` on the same paced pseudo-terminal, and the processor share of the real program
 * running offscreen. Every row's spread is a ratio against a budget, so 1.0 (or 1.05 for the rate)
 * is the line the goal sits on. measureTrend drives all of it in that order. It starts a simulator
 * for each stage, and it keeps COM initialised and the driver registered only while the rate runs
 * last.
 */
#include "Trend.h"

#include "SimulatorProcess.h"
#include "com/Services.h"
#include "driver/VexlonDriver.h"
#include "trend/Plot.h"
#include "trend/Reader.h"

#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <variant>
#include <vector>

namespace bench {

namespace {

using Steady = std::chrono::steady_clock;

// Paints timed per run, each after one more reading, on a full history.
constexpr int kPaints = 200;
// Each run's median paint is divided by this, so 0.4 ms becomes a ratio of 0.4 against the goal of
// 1.0.
constexpr double kPaintBudgetMilliseconds = 1.0;
// Each rate is counted over this long a stretch of readings.
constexpr auto kStretch = std::chrono::seconds(3);
// Each rate run waits at least kStretch twice (vordctl, then the reader), so the runs are capped
// at five whatever the repetitions.
constexpr int kMostRateRuns = 5;
// Both serial connection strings use this speed with "/8/2", eight data bits and two stop bits.
constexpr int kBaud = 38400;
// vord-trend's processor time is counted over this long, after its start-up has passed.
constexpr auto kSettle = std::chrono::seconds(2);
// Load runs count processor time over this stretch and are capped like the rate runs.
constexpr auto kLoadStretch = std::chrono::seconds(5);
constexpr int kMostLoadRuns = 5;
// A share of one core: 0.03 is 3 %, and addLoadRow divides by it, so a share of 0.015 gives a
// ratio of 0.5.
constexpr double kCoreShareGoal = 0.03;

double millisecondsSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// A synthetic reading stamped 10 ms × index. Channel k sits at 1000·(k mod 6) + k plus a sine of
// amplitude 100 whose phase moves 1/50 rad a reading. For example, index 0 and k = 7 give 1007 +
// round(100·sin 7) = 1073.
trend::Reading wave(int index) {
    trend::Reading reading;
    reading.taken = trend::Clock::time_point(std::chrono::milliseconds(10 * index));
    for (int k = 0; k < device::kInputCount; ++k)
        reading.values[static_cast<std::size_t>(k)] =
            1000 * (k % 6) + k + static_cast<int>(std::lround(100 * std::sin(index / 50.0 + k)));
    return reading;
}

// The median of kPaints paints of a plot with a full history, each after one more reading,
// rendered into an image as the raster backing store would be (an offscreen window that is
// never exposed would not paint at all).
double paintMilliseconds() {
    // The plot takes its preferred size and the image matches it, so the paint cost is that of the
    // default window.
    trend::Plot plot;
    plot.resize(plot.sizeHint());
    QImage image(plot.size(), QImage::Format_ARGB32_Premultiplied);
    int index = 0;
    // As many readings as slots, each its own: the most a full span draws from.
    for (; index < static_cast<int>(trend::kSlotCapacity); ++index)
        plot.add(wave(index));
    // The first render after filling the history is left out of the timing, so only steady paints
    // are measured.
    plot.render(&image);
    std::vector<double> paints;
    for (int p = 0; p < kPaints; ++p) {
        // The index carries on from the fill, so each timed paint follows a reading newer than all
        // held ones.
        plot.add(wave(index++));
        const auto start = Steady::now();
        plot.render(&image);
        paints.push_back(millisecondsSince(start));
    }
    return spreadOf(paints).median;
}

// Readings a second that `vordctl inputs --watch 1` prints, counted from its first line.
std::optional<double> vordctlRate(const std::string& vordctl, const std::string& connection) {
    // Runs vordctl watching inputs with no wait between readings; its output lines are read here.
    testing_support::Child process(testing_support::Spawn{
        {vordctl, "-c", connection, "inputs", "--watch", "1"}, {}, true, false, {}});
    // If any line fails to arrive within 10 s, the run is abandoned and counts as no rate.
    if (!process.outputLine(std::chrono::seconds(10))) // the header
        return std::nullopt;
    if (!process.outputLine(std::chrono::seconds(10)))
        return std::nullopt;
    // Timing starts at the first reading, after the header, so vordctl's start-up and connection
    // are left out.
    const auto first = Steady::now();
    long lines = 0;
    // Counts the lines after the first until kStretch has passed. For example, 300 lines in 3.01 s
    // gives about 99.7 a second.
    while (Steady::now() - first < kStretch) {
        if (!process.outputLine(std::chrono::seconds(10)))
            return std::nullopt;
        ++lines;
    }
    const double seconds = millisecondsSince(first) / 1000;
    // SIGINT ends the watch once the count is taken.
    process.finish(SIGINT);
    return lines / seconds;
}

// Readings a second that vord-trend's reader hands to the UI thread, counted from its first.
std::optional<double> trendRate(const std::string& connection) {
    trend::ReaderSettings settings;
    settings.connection = QString::fromStdString(connection).toStdU16String();
    trend::Reader reader(settings);
    QEventLoop loop;
    long readings = 0;
    std::optional<Steady::time_point> first, last;
    std::vector<trend::Event> events;
    // The handler is queued to the loop's thread. Each batch taken is stamped with one `now`. The
    // first reading only sets `first` and is not counted, so the rate counts the readings that
    // arrive after it.
    QObject::connect(
        &reader, &trend::Reader::arrived, &loop,
        [&] {
            reader.take(events);
            const auto now = Steady::now();
            for (const trend::Event& event : events) {
                if (!std::holds_alternative<trend::Reading>(event))
                    continue;
                if (!first)
                    first = now;
                else
                    ++readings;
                last = now;
            }
            // The loop ends once kStretch has passed since the first reading, checked only when a
            // batch arrives.
            if (first && now - *first >= kStretch)
                loop.quit();
        },
        Qt::QueuedConnection);
    // A reader failure ends the loop early; the check below then turns the short or empty count
    // into nullopt.
    QObject::connect(
        &reader, &trend::Reader::failed, &loop, [&] { loop.quit(); }, Qt::QueuedConnection);
    // A cut-off at four stretches (12 s) in case readings stop coming.
    QTimer::singleShot(kStretch * 4, &loop, [&] { loop.quit(); });
    reader.start();
    loop.exec();
    // Only a run spanning a full kStretch between the first and last readings gives a rate.
    if (!first || readings == 0 || *last - *first < kStretch)
        return std::nullopt;
    return readings / (std::chrono::duration<double>(*last - *first).count());
}

// Nanoseconds on a processor of the process's threads: its reading threads, and the others (the
// window's share: the UI thread and the pool Qt paints with).
struct Processor {
    double window = 0, reading = 0;
};
// Walks /proc/<pid>/task and adds the first schedstat field of each thread, its time on a
// processor in nanoseconds. A thread whose comm is "trend::Reader" counts as reading and every
// other thread as window. A thread that exits between two calls drops out of the later sum.
std::optional<Processor> processorNanoseconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* listing = ::opendir(tasks.c_str());
    if (!listing)
        return std::nullopt;
    Processor total;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string thread;
        std::getline(std::ifstream(tasks + "/" + name + "/comm"), thread);
        std::ifstream schedstat(tasks + "/" + name + "/schedstat");
        double onProcessor = 0;
        if (schedstat >> onProcessor)
            (thread == "trend::Reader" ? total.reading : total.window) += onProcessor;
    }
    ::closedir(listing);
    return total;
}

struct Load {
    double window, whole; // shares of one core
    double readings;      // a second, as the simulator traced their requests
};

// Reads the simulator's trace until `until`; the requests it traced.
long tracedRequests(testing_support::SimulatorProcess& simulator, Steady::time_point until) {
    long requests = 0;
    while (Steady::now() < until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
        const auto line = simulator.nextLine(std::max(left, std::chrono::milliseconds(1)));
        if (line && line->find(" rx ") != std::string::npos)
            ++requests;
    }
    return requests;
}

// vord-trend on the offscreen platform reading `connection`: its processor time over
// kLoadStretch as a share of one core, its window's and the whole process's, once kSettle has
// passed.
std::optional<Load> trendLoad(const std::string& trendProgram,
                              testing_support::SimulatorProcess& simulator,
                              const std::string& connection, const std::string& interval) {
    // A private runtime directory for the offscreen Qt platform, removed with `runtime` when the
    // run ends.
    testing_support::TempDir runtime;
    testing_support::Child trend(
        testing_support::Spawn{{trendProgram, "-c", connection, "--interval", interval},
                               {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime.path()},
                               false,
                               false,
                               {}});
    if (!trend.started())
        return std::nullopt;
    // The trace during kSettle is read and thrown away, so start-up is outside both the request
    // count and the processor delta.
    tracedRequests(simulator, Steady::now() + kSettle);
    const auto before = processorNanoseconds(trend.pid());
    const auto start = Steady::now();
    const long requests = tracedRequests(simulator, start + kLoadStretch);
    const auto after = processorNanoseconds(trend.pid());
    const double seconds = millisecondsSince(start) / 1000;
    trend.finish(SIGTERM);
    if (!before || !after || requests == 0)
        return std::nullopt;
    // Nanoseconds used over wall seconds gives a share of one core. For example, 150 ms of window
    // time in 5 s is 0.03.
    const double window = (after->window - before->window) / 1e9 / seconds;
    const double reading = (after->reading - before->reading) / 1e9 / seconds;
    // The whole process is window plus reading, and the readings a second are the simulator's
    // traced requests.
    return Load{window, window + reading, requests / seconds};
}

// The row of `runs` loads of vord-trend, their `share` against kCoreShareGoal.
void addLoadRow(Report& report, const std::string& measure, const std::vector<Load>& loads,
                double Load::*share, std::optional<double> goal, const std::string& ifMissed) {
    // With no load measured, the row carries only its goal and the reason.
    if (loads.empty()) {
        report.add({measure, std::nullopt, goal, "vord-trend could not be measured", ""});
        return;
    }
    std::vector<double> shares, ratios, rates;
    for (const Load& load : loads) {
        // Shares go into the text in percent, while the spread that meets the goal is each share
        // over kCoreShareGoal.
        shares.push_back(100 * (load.*share));
        ratios.push_back(load.*share / kCoreShareGoal);
        rates.push_back(load.readings);
    }
    const Spread spread = spreadOf(shares), rate = spreadOf(rates);
    report.add({measure, spreadOf(ratios), goal,
                fixed(spread.median, 2) + " % of a core (" + fixed(spread.low, 2) + "–" +
                    fixed(spread.high, 2) + ") against 3 %, at " + fixed(rate.median, 0) +
                    " readings a second (" + fixed(rate.low, 0) + "–" + fixed(rate.high, 0) + ")",
                ifMissed});
}

void measureTrendLoad(const std::string& trendProgram, int repetitions, Report& report) {
    const int runs = std::min(repetitions, kMostLoadRuns);
    std::vector<Load> paced, fast;
    {
        // Each simulator lives in its own block, so the paced pseudo-terminal is stopped before
        // the TCP one starts. An interval of "10" paces vord-trend, and "0" lets it read as fast
        // as TCP answers.
        testing_support::SimulatorProcess line({"--pty", "--live", "--trace"});
        if (line.ready()) {
            const std::string connection =
                "serialPort:" + line.pty() + "/" + std::to_string(kBaud) + "/8/2";
            for (int r = 0; r < runs; ++r)
                if (const auto load = trendLoad(trendProgram, line, connection, "10"))
                    paced.push_back(*load);
        }
    }
    {
        testing_support::SimulatorProcess link({"--tcp", "0", "--live", "--trace"});
        if (link.ready()) {
            const std::string connection = "tcp:127.0.0.1:" + std::to_string(link.tcpPort());
            for (int r = 0; r < runs; ++r)
                if (const auto load = trendLoad(trendProgram, link, connection, "0"))
                    fast.push_back(*load);
        }
    }
    const std::string frame = "the UI thread and Qt's painting pool: a frame at most every 33 ms "
                              "draws the plot and the labels whose values changed";
    // Only the window rows have a goal; the whole-process rows have none and give context only.
    addLoadRow(report, "vord-trend's window, a reading every 10 ms", paced, &Load::window, 1.0,
               frame);
    addLoadRow(report, "vord-trend as a whole, a reading every 10 ms", paced, &Load::whole,
               std::nullopt, "");
    addLoadRow(report, "vord-trend's window, as fast as TCP allows", fast, &Load::window, 1.0,
               frame + "; the readings come over in batches, taken at each frame");
    addLoadRow(report, "vord-trend as a whole, as fast as TCP allows", fast, &Load::whole,
               std::nullopt, "");
}

} // namespace

void measureTrend(const std::string& vordctl, const std::string& trendProgram, int repetitions,
                  Report& report) {
    report.section(
        "vord-trend",
        "The paint of one module's plot (" + std::to_string(trend::kSlotCapacity) +
            " slots of twelve channels held, the most a full span draws from, the plot at its "
            "preferred size, rendered into an image) "
            "right after one more reading, the median of " +
            std::to_string(kPaints) +
            " paints a run, against 1 ms of the UI thread. Then the readings a second of the "
            "trend's reading thread, as fast as the link allows, against those of `vordctl "
            "inputs --watch 1` (--watch takes 1 ms at least, so 1 stands for no wait) on the same "
            "paced line (`vord-module-sim --pty --paced`, 38400 8N2), each counted over " +
            std::to_string(kStretch.count()) +
            " s; the ratio is vordctl's rate over the trend's, so 1.05 is 0.95 of vordctl's. "
            "Last, the real vord-trend on the offscreen platform, its processor time (from "
            "/proc, per thread) over " +
            std::to_string(kLoadStretch.count()) + " s once " + std::to_string(kSettle.count()) +
            " s have passed, as a share of one core: its window (every thread but the reading "
            "thread: what drawing the readings costs) against 3 %, and from the same run the whole "
            "process for context (the reading thread's share is the link's own work), reading the "
            "live simulator's pseudo-terminal every 10 ms, then the simulator over TCP as fast as "
            "it answers, the reading thread never waiting; the readings a second are the requests "
            "the simulator traced.");
    std::vector<double> paints;
    // One ratio per repetition, each the median of kPaints paints over the 1 ms budget.
    for (int r = 0; r < repetitions; ++r)
        paints.push_back(paintMilliseconds() / kPaintBudgetMilliseconds);
    const Spread paint = spreadOf(paints);
    report.add({"paint after one more reading, full history", paint, 1.0,
                fixed(paint.median, 3) + " ms (" + fixed(paint.low, 3) + "–" +
                    fixed(paint.high, 3) + ") against 1 ms",
                "the plot draws one stroke a pixel column a channel; a wider plot costs more"});

    // A paced pseudo-terminal simulator, shared in turn by vordctl and the reader for every rate
    // run.
    testing_support::SimulatorProcess line({"--pty", "--paced"});
    if (!line.ready()) {
        report.add({"readings a second", std::nullopt, 1.05, "the simulator did not start", ""});
        return;
    }
    const std::string connection =
        "serialPort:" + line.pty() + "/" + std::to_string(kBaud) + "/8/2";
    // CoUninitialize is called below only if this call succeeded.
    const bool servicesStarted = SUCCEEDED(CoInitialize(nullptr));
    {
        // The registration lives in this block, so it is released before CoUninitialize runs.
        const auto registration = driver::registerVexlonDriver();
        std::vector<double> ratios, theirs, ours;
        // Each run measures vordctl and then the reader, one after the other, on the same line. A
        // run where either gives no rate is skipped rather than counted.
        for (int r = 0; r < std::min(repetitions, kMostRateRuns); ++r) {
            const auto vordctlReadings = vordctlRate(vordctl, connection);
            const auto trendReadings = trendRate(connection);
            if (!vordctlReadings || !trendReadings)
                continue;
            theirs.push_back(*vordctlReadings);
            ours.push_back(*trendReadings);
            // vordctl's rate over the reader's: 1.05 means the reader reached 0.95 of vordctl's
            // rate.
            ratios.push_back(*vordctlReadings / *trendReadings);
        }
        if (ratios.empty()) {
            report.add({"readings a second", std::nullopt, 1.05, "no rate could be counted", ""});
        } else {
            const Spread v = spreadOf(theirs), t = spreadOf(ours);
            report.add({"readings a second, vordctl's over the trend's", spreadOf(ratios), 1.05,
                        fixed(v.median, 1) + " a second (" + fixed(v.low, 1) + "–" +
                            fixed(v.high, 1) + ") over " + fixed(t.median, 1) + " (" +
                            fixed(t.low, 1) + "–" + fixed(t.high, 1) + ")",
                        "the reading thread waits for nothing between reads; a miss is the "
                        "queued hand-over or the UI thread falling behind"});
        }
    }
    if (servicesStarted)
        CoUninitialize();
    // The load runs start their own simulators; the paced one above is still running while they
    // do.
    measureTrendLoad(trendProgram, repetitions, report);
}

} // namespace bench
