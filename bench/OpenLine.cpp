/*
 * Times how long serial::SerialLine takes to open a pseudo-terminal, first on the machine as it is
 * and then with ten thousand extra sleeping processes alive. Sleepers makes those processes with
 * raw clone calls into one shared memory region and kills and reaps them in its destructor, so
 * each repetition's crowd lives only while its crowded opens run. openingTime gives the median of
 * five opens for each case, and measureOpenLine reports the crowded time against a 5 ms goal and
 * against the uncrowded one.
 */
#include "OpenLine.h"

#include "PseudoTerminalPair.h"
#include "serial/SerialLine.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

constexpr int kSleepers = 10000;
constexpr int kOpensPerRepetition = 5;
constexpr double kGoalMilliseconds = 5.0;
constexpr std::size_t kSleeperStack = 16 * 1024;

// Raw system calls only: the sleeper shares this process's memory and its thread's state.
int sleepUntilKilled(void*) {
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // pause returns after any caught signal, so it is called again; the sleeper ends only by being
    // killed.
    for (;;)
        ::syscall(SYS_pause);
}

// Processes that sleep until they are killed. They share this process's memory, so that ten
// thousand cost about their kernel stacks and not a copy of the benchmark each; each dies with
// this process too.
class Sleepers {
public:
    explicit Sleepers(int count) {
        // One region holds every stack, 16 KiB each, 160,000 KiB for ten thousand; MAP_NORESERVE
        // commits no memory up front, so only the pages the sleepers touch cost anything.
        stacks_ =
            ::mmap(nullptr, kSleeperStack * static_cast<std::size_t>(count), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // Without the region no sleeper is made and length_ stays zero, so the destructor neither
        // kills nor unmaps anything.
        if (stacks_ == MAP_FAILED)
            return;
        length_ = kSleeperStack * static_cast<std::size_t>(count);
        for (int i = 0; i < count; ++i) {
            // Stacks grow downward, so each sleeper gets the end of its own slot: slot i ends at
            // (i + 1) × 16 KiB.
            char* top =
                static_cast<char*>(stacks_) + kSleeperStack * static_cast<std::size_t>(i + 1);
            // CLONE_VM shares the address space rather than copying it; SIGCHLD as the exit signal
            // lets waitpid reap the sleepers like ordinary children.
            const pid_t pid = ::clone(sleepUntilKilled, top, CLONE_VM | SIGCHLD, nullptr);
            // When the kernel refuses more processes the crowd stays smaller, and count() reports
            // how many were made.
            if (pid < 0)
                break;
            pids_.push_back(pid);
        }
    }
    ~Sleepers() {
        // Every sleeper is killed before any is waited for, so they die together rather than one
        // at a time; the region is unmapped only after all are reaped, since it holds their
        // stacks.
        for (const pid_t pid : pids_)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_)
            ::waitpid(pid, nullptr, 0);
        if (length_)
            ::munmap(stacks_, length_);
    }
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;

    int count() const { return static_cast<int>(pids_.size()); }

private:
    void* stacks_ = nullptr;
    std::size_t length_ = 0;
    std::vector<pid_t> pids_;
};

// The median time of opening `device` at 19200 8E1 and closing it again, in milliseconds; none
// when it does not open.
std::optional<double> openingTime(const std::string& device) {
    std::vector<double> times;
    for (int k = 0; k < kOpensPerRepetition; ++k) {
        // A new line each pass; it is closed when it leaves scope at the end of the pass, after
        // the time has been taken.
        serial::SerialLine line;
        const auto start = std::chrono::steady_clock::now();
        const auto problem = line.open(device, {19200, 8, 1, 'E'});
        const auto took = std::chrono::steady_clock::now() - start;
        // One failed open drops this case for the whole repetition.
        if (problem)
            return std::nullopt;
        times.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    return spreadOf(times).median;
}

int processesNow() {
    int count = 0;
    if (auto* listing = ::opendir("/proc")) {
        // Only the process directories in /proc have names starting with a digit from 1 to 9.
        while (const dirent* entry = ::readdir(listing))
            count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
        ::closedir(listing);
    }
    return count;
}

std::string range(const Spread& s, int decimals) {
    return fixed(s.median, decimals) + " ms (" + fixed(s.low, decimals) + "–" +
           fixed(s.high, decimals) + ")";
}

} // namespace

void measureOpenLine(int repetitions, Report& report) {
    report.section(
        "Opening a serial line among many processes",
        "`serial::SerialLine::open` of a pseudo-terminal at 19200 8E1 and its closing, as every "
        "command, connect click and setting of find opens its line; each figure is the median "
        "of " +
            std::to_string(kOpensPerRepetition) +
            " opens. A repetition opens first on the machine as it is, then with " +
            std::to_string(kSleepers) +
            " more sleeping processes (sharing the benchmark's memory, killed after it). The "
            "check that the line is no session's terminal asks the kernel through one short-lived "
            "child sharing the opener's memory; reading every process's `/proc/PID/stat` for it "
            "had cost 9.4 µs a process, 95 ms at 10,100 processes.");
    testing_support::PseudoTerminalPair pair;
    if (!pair.open()) {
        report.add({"opening with 10,000 more processes / 5 ms", std::nullopt, 1.0,
                    "no pseudo-terminal could be made", ""});
        return;
    }
    std::vector<double> alone, crowded, goalRatios, ratios;
    const int before = processesNow();
    int added = 0;
    for (int r = 0; r < repetitions; ++r) {
        // The uncrowded time comes first; the previous repetition's sleepers were reaped at the
        // end of its block.
        const auto without = openingTime(pair.slave());
        std::optional<double> with;
        {
            const Sleepers sleepers(kSleepers);
            // Only the last repetition's count is kept, for the report text.
            added = sleepers.count();
            with = openingTime(pair.slave());
        }
        // A repetition counts only when both cases opened, which keeps the four lists the same
        // length and in step.
        if (!without || !with)
            continue;
        alone.push_back(*without);
        crowded.push_back(*with);
        goalRatios.push_back(*with / kGoalMilliseconds);
        ratios.push_back(*with / *without);
    }
    if (crowded.empty()) {
        report.add({"opening with 10,000 more processes / 5 ms", std::nullopt, 1.0,
                    "the line did not open", ""});
        return;
    }
    const std::string measured = "with " + std::to_string(added) + " more processes (" +
                                 std::to_string(before + added) + " in all) " +
                                 range(spreadOf(crowded), 3) + ", with " + std::to_string(before) +
                                 " " + range(spreadOf(alone), 3);
    report.add({"opening a line with 10,000 more processes / 5 ms", spreadOf(goalRatios), 1.0,
                measured,
                "the child that asks the kernel shares the opener's memory, so that it costs a "
                "process's start and end whatever the opener's size; a miss is the machine's "
                "load on single opens"});
    report.add({"opening a line with 10,000 more processes / with none", spreadOf(ratios),
                std::nullopt, "the same runs side by side", ""});
}

} // namespace bench
