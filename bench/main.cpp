// Runs every benchmark side by side in one run and writes what it found as Markdown.

#include "window/Main.h"
#include "Cabinet.h"
#include "Detect.h"
#include "DriverVsLibmodbus.h"
#include "Find.h"
#include "FirstRead.h"
#include "Guard.h"
#include "Health.h"
#include "Links.h"
#include "ListenLine.h"
#include "OpenLine.h"
#include "Polling.h"
#include "Report.h"
#include "Sniffer.h"
#include "Startup.h"
#include "Trend.h"
#include "Vordctl.h"
#include "WindowActions.h"

#include <QApplication>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// The settings used when no flag is given.
struct Options {
    std::string out = "docs/benchmarks.md";
    int repetitions = 15;
    // Filled by repeated `--only`. Each name adds one benchmark to run.
    std::set<std::string> only; // empty: all
    double listenMinutes = 10;  // listen-line's run; shorter for a quick look
};

// The report's header line: the UTC time, the number of online processors and the one-minute load
// average. If `getloadavg` fails, the load stays 0.
std::string machine() {
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::time_t now = std::time(nullptr);
    char when[64];
    // `gmtime` keeps the time in UTC, which the format's label claims.
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    return std::string(when) + " on " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) +
           " cores, load average " + bench::fixed(load[0], 2) + " when it began";
}

} // namespace

int main(int argc, char** argv) {
    // `measureFirstRead` is given this program's own path. A call with exactly this flag and a
    // number runs only `firstReadChild` under its own `QApplication` and exits with its result.
    if (argc == 3 && std::string(argv[1]) == "--first-read-child") {
        QApplication application(argc, argv);
        return bench::firstReadChild(std::atoi(argv[2]));
    }
    Options options;
    // A flag that is unknown, or has no value after it, prints the usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--out" && i + 1 < argc)
            options.out = argv[++i];
        else if (argument == "--repetitions" && i + 1 < argc)
            options.repetitions = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--only" && i + 1 < argc)
            options.only.insert(argv[++i]);
        else if (argument == "--minutes" && i + 1 < argc)
            options.listenMinutes = std::max(0.05, std::atof(argv[++i]));
        else {
            std::cerr
                << "usage: vord-bench [--out FILE] [--repetitions N] [--minutes M] [--only "
                   "startup|window|first-read|open-line|vordctl|find|cabinet|driver|polling|trend|"
                   "listen|listen-line|guard|detect|rtutcp|echo|health]\n";
            return 2;
        }
    }
    // True for every name when no `--only` was given.
    auto wanted = [&](const std::string& name) {
        return options.only.empty() || options.only.count(name);
    };
    // Read before any benchmark, so the load average is that of the machine before this program
    // loads it.
    const std::string started = machine();

    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The platform variable is set before the `QApplication` exists, as it must be for the
    // offscreen platform to be chosen.
    QApplication application(argc, argv);
    bench::Report report;

    if (wanted("startup")) {
        // The number of child widgets of a freshly built window, handed to the start-up
        // measurement.
        const int children = static_cast<int>(TForm1().findChildren<QWidget*>().size());
        bench::measureStartup({VORD_EXECUTABLE, VORD_BARE_WINDOW, VORD_SHOWN_PROBE, children},
                              options.repetitions, report);
    }

    // The benchmarks always run in this order, whatever the order of the `--only` flags.
    if (wanted("window"))
        bench::measureWindowActions(options.repetitions, report);
    if (wanted("first-read"))
        bench::measureFirstRead("/proc/self/exe", options.repetitions, report);
    if (wanted("open-line"))
        bench::measureOpenLine(options.repetitions, report);
    if (wanted("vordctl"))
        bench::measureVordctl(VORD_VORDCTL, options.repetitions, report);
    if (wanted("find"))
        bench::measureFind(VORD_VORDCTL, report);
    if (wanted("cabinet"))
        bench::measureCabinet(VORD_VORDCTL, options.repetitions, report);
    if (wanted("driver"))
        bench::measureDriverAgainstLibmodbus(options.repetitions, report);
    if (wanted("polling"))
        bench::measurePolling(options.repetitions, report);
    if (wanted("trend"))
        bench::measureTrend(VORD_VORDCTL, VORD_TREND, options.repetitions, report);
    if (wanted("listen"))
        bench::measureSniffer(options.repetitions, report);
    if (wanted("listen-line"))
        bench::measureListenLine(VORD_VORDCTL, options.listenMinutes, report);
    if (wanted("guard"))
        bench::measureGuard(VORD_VORDCTL, options.repetitions, report);
    if (wanted("detect"))
        bench::measureDetect(VORD_VORDCTL, options.repetitions, report);
    if (wanted("rtutcp"))
        bench::measureRtuOverTcp(options.repetitions, report);
    if (wanted("echo"))
        bench::measureEcho(options.repetitions, report);
    if (wanted("health"))
        bench::measureHealth(options.repetitions, report);

    std::ofstream out(options.out);
    out << report.markdown("Written by `bash scripts/bench.sh` (" + started +
                           "). Each ratio is "
                           "the median over repeated runs, with its smallest and largest value; "
                           "a ratio is taken between measurements made next to each other.");
    std::cout << "vord-bench: wrote " << options.out << std::endl;
    // The exit status is 1 when writing the report failed, even though the message above was
    // printed.
    return out ? 0 : 1;
}
