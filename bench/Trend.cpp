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

namespace bench {

namespace {

using Steady = std::chrono::steady_clock;

// Paints timed per run, each after one more reading, on a full history.
constexpr int kPaints = 200;
constexpr double kPaintBudgetMilliseconds = 1.0;
// Each rate is counted over this long a stretch of readings.
constexpr auto kStretch = std::chrono::seconds(3);
constexpr int kMostRateRuns = 5;
constexpr int kBaud = 38400;

double millisecondsSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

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
    trend::Plot plot;
    plot.resize(plot.sizeHint());
    QImage image(plot.size(), QImage::Format_ARGB32_Premultiplied);
    int index = 0;
    for (; index < static_cast<int>(trend::kHistoryLength); ++index)
        plot.add(wave(index));
    plot.render(&image);
    std::vector<double> paints;
    for (int p = 0; p < kPaints; ++p) {
        plot.add(wave(index++));
        const auto start = Steady::now();
        plot.render(&image);
        paints.push_back(millisecondsSince(start));
    }
    return spreadOf(paints).median;
}

// Readings a second that `vordctl inputs --watch 1` prints, counted from its first line.
std::optional<double> vordctlRate(const std::string& vordctl, const std::string& connection) {
    testing_support::Child process(testing_support::Spawn{
        {vordctl, "-c", connection, "inputs", "--watch", "1"}, {}, true, false, {}});
    if (!process.outputLine(std::chrono::seconds(10))) // the header
        return std::nullopt;
    if (!process.outputLine(std::chrono::seconds(10)))
        return std::nullopt;
    const auto first = Steady::now();
    long lines = 0;
    while (Steady::now() - first < kStretch) {
        if (!process.outputLine(std::chrono::seconds(10)))
            return std::nullopt;
        ++lines;
    }
    const double seconds = millisecondsSince(first) / 1000;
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
    QObject::connect(
        &reader, &trend::Reader::reading, &loop,
        [&](const trend::Reading&) {
            const auto now = Steady::now();
            if (!first)
                first = now;
            else
                ++readings;
            last = now;
            if (now - *first >= kStretch)
                loop.quit();
        },
        Qt::QueuedConnection);
    QObject::connect(
        &reader, &trend::Reader::failed, &loop, [&] { loop.quit(); }, Qt::QueuedConnection);
    QTimer::singleShot(kStretch * 4, &loop, [&] { loop.quit(); });
    reader.start();
    loop.exec();
    if (!first || readings == 0 || *last - *first < kStretch)
        return std::nullopt;
    return readings / (std::chrono::duration<double>(*last - *first).count());
}

} // namespace

void measureTrend(const std::string& vordctl, int repetitions, Report& report) {
    report.section(
        "vord-trend",
        "The paint of one module's plot (" + std::to_string(trend::kHistoryLength) +
            " readings of twelve channels held, the plot at its preferred size, rendered into an "
            "image) "
            "right after one more reading, the median of " +
            std::to_string(kPaints) +
            " paints a run, against 1 ms of the UI thread. Then the readings a second of the "
            "trend's reading thread, as fast as the link allows, against those of `vordctl "
            "inputs --watch 1` (--watch takes 1 ms at least, so 1 stands for no wait) on the same "
            "paced line (`vord-module-sim --pty --paced`, 38400 8N2), each counted over " +
            std::to_string(kStretch.count()) +
            " s; the ratio is vordctl's rate over the trend's, so 1.05 is 0.95 of vordctl's.");
    std::vector<double> paints;
    for (int r = 0; r < repetitions; ++r)
        paints.push_back(paintMilliseconds() / kPaintBudgetMilliseconds);
    const Spread paint = spreadOf(paints);
    report.add({"paint after one more reading, full history", paint, 1.0,
                fixed(paint.median, 3) + " ms (" + fixed(paint.low, 3) + "–" +
                    fixed(paint.high, 3) + ") against 1 ms",
                "the plot draws one stroke a pixel column a channel; a wider plot costs more"});

    testing_support::SimulatorProcess line({"--pty", "--paced"});
    if (!line.ready()) {
        report.add({"readings a second", std::nullopt, 1.05, "the simulator did not start", ""});
        return;
    }
    const std::string connection =
        "serialPort:" + line.pty() + "/" + std::to_string(kBaud) + "/8/2";
    const bool servicesStarted = SUCCEEDED(CoInitialize(nullptr));
    {
        const auto registration = driver::registerVexlonDriver();
        std::vector<double> ratios, theirs, ours;
        for (int r = 0; r < std::min(repetitions, kMostRateRuns); ++r) {
            const auto vordctlReadings = vordctlRate(vordctl, connection);
            const auto trendReadings = trendRate(connection);
            if (!vordctlReadings || !trendReadings)
                continue;
            theirs.push_back(*vordctlReadings);
            ours.push_back(*trendReadings);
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
}

} // namespace bench
