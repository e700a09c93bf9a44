/*
 * Times the first configuration read after connecting against later reads, each in a newly started
 * process. measureFirstRead starts one TCP simulator and, for each repetition, runs this same
 * program with --first-read-child and the simulator's port. firstReadChild connects a window and
 * clicks its read handler 19 times, printing wall and thread-processor seconds per read. The
 * parent parses those lines into milliseconds, keeps only complete runs, and reports three ratios
 * of the first read over a median of later reads.
 */
#include "FirstRead.h"

#include "SimulatorProcess.h"
#include "com/Services.h"
#include "driver/VexlonDriver.h"
#include "text/Failure.h"
#include "window/Main.h"

#include <QLineEdit>
#include <QPushButton>

#include <cstdio>
#include <ctime>
#include <iostream>

namespace bench {

namespace {

// Each child makes 1 + 9 + 9 = 19 reads: the first, nine later ones, and nine into emptied edits.
// The parent drops any run that does not print exactly 2 * 9 + 1 lines.
constexpr int kLaterReads = 9;
// Returns the clock's reading in seconds with its nanoseconds as the fraction; for example, 2 s
// and 500000000 ns give 2.5. Only the difference of two readings of the same clock is used.
double seconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

} // namespace

int firstReadChild(int port) {
    // CoUninitialize at the end is called only when this call succeeded, so the two stay paired.
    const bool servicesStarted = SUCCEEDED(CoInitialize(nullptr));
    int status = 0;
    {
        // The inner block ends the window and the driver registration before CoUninitialize runs.
        const auto registration = driver::registerVexlonDriver();
        TForm1 form;
        form.spojeni->setText(QStringLiteral("tcp:127.0.0.1:%1").arg(port));
        try {
            // A text::Failure from the connect or from any read skips all remaining reads. The
            // status of 1 makes the parent drop this run.
            form.spojClick(form.spoj);
            // Wall and processor time of each read: the processor's shows what the program
            // itself sets up, which the wait for the answer can hide.
            // Then as many reads into emptied edits: later reads that show values anew.
            for (int k = 0; k <= 2 * kLaterReads; ++k) {
                // Reads k = 10 to 18 are made into emptied edits; form.spojeni and form.adresa
                // keep their text.
                if (k > kLaterReads)
                    for (QLineEdit* edit : form.findChildren<QLineEdit*>())
                        if (edit != form.spojeni && edit != form.adresa)
                            edit->clear();
                // Both clocks are read right before and right after the handler, so each printed
                // pair covers this one read. Nine decimals keep sub-microsecond figures for the
                // parent's sscanf.
                const double wall = seconds(CLOCK_MONOTONIC);
                const double cpu = seconds(CLOCK_THREAD_CPUTIME_ID);
                form.btnConfigReadClick(form.btnConfigRead);
                std::printf("%.9f %.9f\n", seconds(CLOCK_MONOTONIC) - wall,
                            seconds(CLOCK_THREAD_CPUTIME_ID) - cpu);
            }
        } catch (const text::Failure& failure) {
            // Each UTF-16 code unit of the message is copied into one char of the printed line.
            const std::u16string& m = failure.message();
            std::cerr << std::string(m.begin(), m.end()) << std::endl;
            status = 1;
        }
    }
    if (servicesStarted)
        CoUninitialize();
    return status;
}

void measureFirstRead(const std::string& self, int repetitions, Report& report) {
    report.section(
        "First configuration read after connecting",
        "A new `vord-bench` process per repetition connects a new window over TCP to the "
        "simulator and runs the read handler " +
            std::to_string(kLaterReads + 1) + " times, then " + std::to_string(kLaterReads) +
            " more with the edits emptied before each read; the ratio is the first read's time "
            "over the median of the later ones in the same process. Wall time is "
            "what the operator waits; the thread's processor time is "
            "what the program itself does, without the wait for the answer. The figures are context, "
            "not a goal: the first read's extra fraction of a millisecond is far below what a "
            "person at the window can notice (a tenth of a second). Of the processor time, the "
            "first read puts 39 new texts into the edits and Qt lays each one out, while the "
            "later reads put the same texts again, which Qt leaves as they are (callgrind: the "
            "edits' text layout runs only on the first read); a later read that shows its values "
            "anew takes much of the difference back (the emptied-edits row).");
    // A single simulator serves every repetition; tcpPort() gives each child the port it listens
    // on.
    testing_support::SimulatorProcess module({"--tcp", "0"});
    if (!module.ready()) {
        report.add({"first read / later read", std::nullopt, std::nullopt, "the simulator did not start",
                    ""});
        return;
    }
    std::vector<double> wallRatios, cpuRatios, freshRatios, firstWall, laterWall, firstCpu,
        laterCpu, freshCpu;
    for (int r = 0; r < repetitions; ++r) {
        // QT_QPA_PLATFORM=offscreen lets the child's window run without a display.
        testing_support::Child child(
            testing_support::Spawn{{self, "--first-read-child", std::to_string(module.tcpPort())},
                                   {"QT_QPA_PLATFORM=offscreen"},
                                   true,
                                   false,
                                   {}});
        std::vector<double> wall, cpu;
        // Lines are read until output ends or none arrives within 30 s. Lines that do not hold two
        // numbers are skipped, and seconds become milliseconds.
        while (const auto line = child.outputLine(std::chrono::seconds(30))) {
            double w = 0, c = 0;
            if (std::sscanf(line->c_str(), "%lf %lf", &w, &c) == 2) {
                wall.push_back(w * 1000);
                cpu.push_back(c * 1000);
            }
        }
        if (child.finish() != 0 || wall.size() != 2 * kLaterReads + 1)
            continue;
        // Layout of the 19 values: index 0 is the first read, indexes 1–9 are later reads, and
        // indexes 10–18 are reads into emptied edits. So `later` is begin + 1 and `fresh` is begin
        // + 10.
        const auto later = wall.begin() + 1, fresh = wall.begin() + kLaterReads + 1;
        const double laterW = spreadOf({later, fresh}).median;
        const double laterC = spreadOf({cpu.begin() + 1, cpu.begin() + kLaterReads + 1}).median;
        const double freshC = spreadOf({cpu.begin() + kLaterReads + 1, cpu.end()}).median;
        // For example, a first read of 0.9 ms processor time over a fresh median of 0.6 ms gives
        // 1.5.
        freshRatios.push_back(cpu[0] / freshC);
        freshCpu.push_back(freshC);
        wallRatios.push_back(wall[0] / laterW);
        cpuRatios.push_back(cpu[0] / laterC);
        firstWall.push_back(wall[0]);
        laterWall.push_back(laterW);
        firstCpu.push_back(cpu[0]);
        laterCpu.push_back(laterC);
    }
    // When every repetition was dropped, only one row without figures is reported.
    if (wallRatios.empty()) {
        report.add({"first read / later read", std::nullopt, std::nullopt, "no run completed", ""});
        return;
    }
    // Formats the medians and low–high ranges of the first and the later figures, in milliseconds
    // to three decimals.
    auto detail = [](const std::vector<double>& first, const std::vector<double>& later) {
        const Spread f = spreadOf(first), l = spreadOf(later);
        return "first " + fixed(f.median, 3) + " ms (" + fixed(f.low, 3) + "–" + fixed(f.high, 3) +
               "), later " + fixed(l.median, 3) + " ms (" + fixed(l.low, 3) + "–" +
               fixed(l.high, 3) + ")";
    };
    // All three rows pass std::nullopt as goal, so they are shown as context only.
    report.add({"first read / later read, wall time", spreadOf(wallRatios), std::nullopt,
                detail(firstWall, laterWall), ""});
    report.add({"first read / later read, processor time", spreadOf(cpuRatios), std::nullopt,
                detail(firstCpu, laterCpu), ""});
    report.add({"first read / later read into emptied edits, processor time", spreadOf(freshRatios),
                std::nullopt,
                detail(firstCpu, freshCpu) + ": later reads that show their values anew", ""});
}

} // namespace bench
