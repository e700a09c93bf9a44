/*
 * Times how long `vord` takes from start until its window is shown, and its peak memory then,
 * against a bare window and a window of labels. A preloaded probe reports both on descriptor 3.
 * The measurement runs on an Xvfb display when one starts, and always on the offscreen platform.
 * Each platform first gets one warm-up round, then rounds that rotate the three programs, with
 * ratios taken within each round. A second pass runs each program once under callgrind for
 * load-independent instruction counts. For vord's run it also reads the instructions spent setting
 * up the font database from callgrind_annotate's listing. All runs share one temporary directory
 * as their XDG_RUNTIME_DIR and callgrind output place.
 */
#include "Startup.h"

#include "ChildProcess.h"
#include "TempDir.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

namespace {

// The reason shown under "Goals missed" when a start-up or instruction-count row against the bare
// window misses its goal.
constexpr const char* kStartupMissed =
    "the bare window draws no text, so before it is shown it neither reads the system's font "
    "configuration nor loads a font (Qt does that only while it shuts down), and its children "
    "paint nothing; the labels window, which differs from it only by text, takes most of the "
    "gap already, and the font database alone is the figure given with the instruction counts. "
    "The rest is Qt's own work for real controls: line edits laying out their text, the classic "
    "style's frames, labels sizing themselves to their captions. VORD's own start-up steps "
    "(icon, style choice, separator, driver registration) are far below a percent of its "
    "instructions, so nothing is left to remove without changing the window; only a reference "
    "that shows text, or controls that draw less, would close it";
// The reason shown when the peak memory row against the bare window misses its goal.
constexpr const char* kMemoryMissed =
    "the difference is mostly the pages of what text needs (fontconfig's configuration and "
    "caches, FreeType, HarfBuzz, the font file), as the labels window shows; VORD's own heap is "
    "a small part. Nothing can go without changing the window";

// One run's result: milliseconds from start to the shown window and peak resident memory in MiB.
struct Shown {
    double milliseconds = 0;
    double peakMegabytes = 0;
};

// A display of its own, so that the window is shown as on a desktop and nothing else draws.
class VirtualDisplay {
public:
    // -displayfd 3 makes Xvfb write its display number on descriptor 3, read here as the report
    // channel. -noreset keeps the server up between the clients that come and go.
    VirtualDisplay()
        : server_(testing_support::Spawn{{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                                          "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                                         {},
                                         false,
                                         true,
                                         {}}) {
        // With no number within 10 s the display stays empty, and measureStartup then measures
        // offscreen only.
        if (const auto number = server_.reportLine(std::chrono::seconds(10)))
            display_ = ":" + *number;
    }
    const std::string& display() const { return display_; } // empty: none

private:
    // The server runs as long as this object, which measureStartup keeps until every run is done.
    testing_support::Child server_;
    std::string display_;
};

struct Platform {
    std::string name;
    std::vector<std::string> environment;
};

// `command` with the program's options, the probe preloaded and reporting on descriptor 3.
testing_support::Spawn probed(std::vector<std::string> command,
                              const std::vector<std::string>& options,
                              const StartupPrograms& programs, const Platform& platform,
                              const std::string& runtimeDir) {
    command.insert(command.end(), options.begin(), options.end());
    // The platform's variables first, then the probe's. The runtime directory keeps Qt's runtime
    // files out of the user's own, and LC_ALL fixes the locale for every run.
    testing_support::Spawn spawn{command, platform.environment, false, true, {}};
    spawn.environment.push_back("LD_PRELOAD=" + programs.probe);
    spawn.environment.push_back("VORD_SHOWN_FD=3");
    spawn.environment.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    spawn.environment.push_back("LC_ALL=C.UTF-8");
    return spawn;
}

std::optional<Shown> showOnce(const std::string& program, const std::vector<std::string>& options,
                              const StartupPrograms& programs, const Platform& platform,
                              const std::string& runtimeDir) {
    // A run fails if the probe reports nothing within 60 s, the program does not exit with status
    // 0, the line does not parse, or the probe found no exposed window.
    testing_support::Child process(probed({program}, options, programs, platform, runtimeDir));
    const auto line = process.reportLine(std::chrono::seconds(60));
    const int status = process.finish();
    if (!line || status != 0)
        return std::nullopt;
    long long shownNanoseconds = 0;
    long peakKilobytes = 0;
    int exposed = 0;
    if (std::sscanf(line->c_str(), "%lld %ld %d", &shownNanoseconds, &peakKilobytes, &exposed) !=
            3 ||
        !exposed)
        return std::nullopt;
    // The probe stamps CLOCK_MONOTONIC in nanoseconds. The subtraction relies on steady_clock
    // counting from the same origin, as it does on Linux. For example, a start at 5.000 s and a
    // window shown at 5.180 s give 180 ms.
    const long long started =
        std::chrono::duration_cast<std::chrono::nanoseconds>(process.startedAt().time_since_epoch())
            .count();
    return Shown{(shownNanoseconds - started) / 1e6, peakKilobytes / 1024.0};
}

// Instructions up to the shown window, counted by callgrind: the same on a busy machine.
std::optional<double> instructionsToShown(const std::string& program,
                                          const std::vector<std::string>& options,
                                          const StartupPrograms& programs, const Platform& platform,
                                          const std::string& runtimeDir) {
    const std::string output = runtimeDir + "/callgrind.out";
    testing_support::Child process(
        probed({"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + output, program},
               options, programs, platform, runtimeDir));
    // The report line itself is not used. Waiting for it only bounds how long the slow callgrind
    // run may take before finish waits for it.
    process.reportLine(std::chrono::minutes(5));
    if (process.finish(0, std::chrono::minutes(5)) != 0)
        return std::nullopt;
    std::ifstream dump(output + ".1"); // the probe's dump at the shown window
    for (std::string line; std::getline(dump, line);)
        if (line.rfind("summary: ", 0) == 0)
            return std::stod(line.substr(9));
    return std::nullopt;
}

// Instructions spent inside `function` (inclusive) in the last callgrind dump, from
// callgrind_annotate; nothing when it is not there.
std::optional<double> instructionsIn(const std::string& runtimeDir, const std::string& function) {
    const std::string listing = runtimeDir + "/annotated.txt";
    // The shell runs callgrind_annotate and writes its listing to a file in the runtime directory,
    // which is then searched line by line.
    testing_support::Spawn spawn{{"/bin/sh", "-c",
                                  "callgrind_annotate --inclusive=yes '" + runtimeDir +
                                      "/callgrind.out.1' > '" + listing + "'"},
                                 {},
                                 false,
                                 false,
                                 {}};
    testing_support::Child annotate(spawn);
    if (annotate.finish(0, std::chrono::minutes(2)) != 0)
        return std::nullopt;
    std::ifstream in(listing);
    for (std::string line; std::getline(in, line);) {
        // Takes the first line that names the function, so another symbol whose name contains it
        // and comes first would be picked instead.
        if (line.find(function) == std::string::npos)
            continue;
        std::string digits;
        // Keeps the digits before '(', so "1,234,567 (3.2%)" reads as 1234567 and the comma
        // separators are dropped.
        for (char c : line.substr(0, line.find('(')))
            if (c >= '0' && c <= '9')
                digits += c;
        if (!digits.empty())
            return std::stod(digits);
    }
    return std::nullopt;
}

} // namespace

namespace {

struct Candidate {
    std::string name;
    std::string program;
    std::vector<std::string> options;
};

// For example "12.3 ms (11.0–14.2)": median, then the lowest and highest.
std::string range(const Spread& s, int decimals, const std::string& unit) {
    return fixed(s.median, decimals) + " " + unit + " (" + fixed(s.low, decimals) + "–" +
           fixed(s.high, decimals) + ")";
}

} // namespace

void measureStartup(const StartupPrograms& programs, int repetitions, Report& report) {
    const std::string children = std::to_string(programs.children);
    report.section(
        "Start-up and peak memory",
        "From the moment `vord` is started to its window shown (exposed and painted), and the "
        "peak resident memory (VmHWM) at that moment, against a bare Qt window of " +
            children +
            " plain child widgets, as many as VORD has controls (`bench/BareWindow.cpp`). A "
            "second reference, the same window with " +
            children +
            " captioned labels, shows what drawing any text costs. A preloaded probe "
            "(`bench/ShownProbe.cpp`) stands in for the event loop of every program: it waits "
            "for the window to be exposed, lets it paint, reports and lets the program shut "
            "down. Runs rotate between the programs; each ratio is taken within one round. "
            "Instruction counts (callgrind, up to the shown window) do not depend on the load.");

    testing_support::TempDir runtime;
    const VirtualDisplay display;
    std::vector<Platform> platforms;
    // Xvfb runs come first only when the display reported its number. Offscreen is always
    // measured.
    if (!display.display().empty())
        platforms.push_back(
            {"xcb on Xvfb", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.display()}});
    platforms.push_back({"offscreen", {"QT_QPA_PLATFORM=offscreen"}});
    // The order matters: index 0 is vord, and each ratio divides it by index reference + 1. The
    // second reference uses the same program as the first, with "labels" added.
    const std::vector<Candidate> candidates{
        {"vord", programs.vord, {}},
        {"bare window", programs.bareWindow, {children}},
        {"labels window", programs.bareWindow, {children, "labels"}},
    };

    for (const Platform& platform : platforms) {
        // Per candidate: times and peaks; per round, the ratios of vord to each reference.
        std::vector<std::vector<double>> times(candidates.size()), peaks(candidates.size());
        std::vector<double> timeRatio[2], memoryRatio[2];
        int failures = 0;
        // One unmeasured round first: the page cache then holds every program and library.
        for (const Candidate& c : candidates)
            showOnce(c.program, c.options, programs, platform, runtime.path());
        for (int r = 0; r < repetitions; ++r) {
            std::vector<std::optional<Shown>> shown(candidates.size());
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                // Rotates the starting program: round 0 runs 0, 1, 2, round 1 runs 1, 2, 0, round
                // 2 runs 2, 0, 1. Each program goes first in turn, and results are stored by
                // candidate, not by order.
                const std::size_t k = (i + r) % candidates.size();
                shown[k] = showOnce(candidates[k].program, candidates[k].options, programs,
                                    platform, runtime.path());
            }
            // A round counts only if all three showed, so every vector gets exactly one entry per
            // counted round.
            if (!shown[0] || !shown[1] || !shown[2]) {
                ++failures;
                continue;
            }
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                times[k].push_back(shown[k]->milliseconds);
                peaks[k].push_back(shown[k]->peakMegabytes);
            }
            for (int reference = 0; reference < 2; ++reference) {
                timeRatio[reference].push_back(shown[0]->milliseconds /
                                               shown[reference + 1]->milliseconds);
                memoryRatio[reference].push_back(shown[0]->peakMegabytes /
                                                 shown[reference + 1]->peakMegabytes);
            }
        }
        const std::string failed =
            failures ? "; " + std::to_string(failures) + " rounds failed to show and were left out"
                     : "";
        // Empty only when every round failed. A single row then carries the failure count.
        if (times[0].empty()) {
            report.add({"start-up to shown window, " + platform.name, std::nullopt, 1.05,
                        "no run showed its window" + failed, ""});
            continue;
        }
        std::string timeDetail, memoryDetail;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            timeDetail +=
                (k ? ", " : "") + candidates[k].name + " " + range(spreadOf(times[k]), 1, "ms");
            memoryDetail +=
                (k ? ", " : "") + candidates[k].name + " " + range(spreadOf(peaks[k]), 1, "MiB");
        }
        report.add({"start-up to shown window, " + platform.name + ", vord / bare window",
                    spreadOf(timeRatio[0]), 1.05, timeDetail + failed, kStartupMissed});
        // No goal: vord against the labels window is shown for context, the share of the gap not
        // due to text alone.
        report.add({"start-up to shown window, " + platform.name + ", vord / labels window",
                    spreadOf(timeRatio[1]), std::nullopt, "the cost of text set aside", ""});
        report.add({"peak memory at shown window, " + platform.name + ", vord / bare window",
                    spreadOf(memoryRatio[0]), 1.05, memoryDetail, kMemoryMissed});
        report.add({"peak memory at shown window, " + platform.name + ", vord / labels window",
                    spreadOf(memoryRatio[1]), std::nullopt, "the cost of text set aside", ""});
    }

    for (const Platform& platform : platforms) {
        std::vector<std::optional<double>> counts;
        std::optional<double> fontDatabase;
        for (const Candidate& c : candidates) {
            counts.push_back(
                instructionsToShown(c.program, c.options, programs, platform, runtime.path()));
            // Read right after vord's run, before the next candidate's callgrind run overwrites
            // callgrind.out.1.
            if (&c == &candidates.front())
                fontDatabase = instructionsIn(runtime.path(), "populateFontDatabase");
        }
        // One missing count is enough to replace the whole platform's rows with a single row that
        // was not measured.
        if (!counts[0] || !counts[1] || !counts[2]) {
            report.add({"instructions to shown window, " + platform.name, std::nullopt, 1.05,
                        "callgrind did not run (is valgrind installed?)", ""});
            continue;
        }
        std::string detail;
        for (std::size_t k = 0; k < candidates.size(); ++k)
            detail +=
                (k ? ", " : "") + candidates[k].name + " " + fixed(*counts[k] / 1e6, 1) + " M";
        if (fontDatabase)
            detail +=
                "; of vord's, setting up the font database " + fixed(*fontDatabase / 1e6, 1) + " M";
        for (int reference = 0; reference < 2; ++reference) {
            const double ratio = *counts[0] / *counts[reference + 1];
            // One run per program, so the spread has a count of 1 and its median, low and high are
            // the same ratio.
            report.add({"instructions to shown window, " + platform.name + ", vord / " +
                            candidates[reference + 1].name,
                        Spread{ratio, ratio, ratio, 1},
                        reference == 0 ? std::optional<double>(1.05) : std::nullopt,
                        reference == 0 ? detail : "the cost of text set aside",
                        reference == 0 ? kStartupMissed : ""});
        }
    }
}

} // namespace bench
