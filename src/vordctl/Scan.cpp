/*
 * Sweeps one link's bus from --from to --to, waiting at each address for --timeout or, without it,
 * the longest a module can take. Addresses that answer in time are printed to standard output as
 * they come, while a terminal shows a progress bar on standard error. Answers that arrive after
 * the wait are marked late and reported afterwards, with a --timeout that would catch them. The
 * status is 1 for a line failure or when no module answered in time, kInterruptedStatus when
 * interrupted, and 0 otherwise.
 */
#include "vordctl/Scan.h"

#include "commission/Sweep.h"
#include "vordctl/Find.h"
#include "vordctl/Interrupt.h"
#include "vordctl/Progress.h"
#include "vordctl/Reach.h"

#include <algorithm>
#include <cmath>
#include <ostream>

namespace vordctl {

using commission::Findings;
using commission::FoundModule;

namespace {

// The addresses answering in time on standard output as they are found; on a terminal, a bar of
// the addresses asked below them.
commission::SweepWatch scanWatch(const ScanOptions& options, Streams streams) {
    // The watch keeps a pointer to `options`, so it must not outlive them; sweepLinks calls it
    // only during scanCommand, while they are still held.
    return [options = &options, streams](const std::vector<FoundModule>& fresh,
                                         const Findings::Snapshot& all) {
        bool cleared = false;
        for (const auto& m : fresh) {
            // Late answers are left out of the list here; reportLate names them once the sweep
            // ends.
            if (m.late)
                continue;
            // The bar is erased at most once per batch, before the first address printed, and is
            // redrawn below the list afterwards.
            if (streams.errIsTerminal && !cleared)
                streams.err << "\r\033[K" << std::flush; // keep the list clear of the bar
            cleared = true;
            streams.out << m.address << std::endl;
        }
        // Only the first link's progress is drawn, since scanCommand sweeps just one. Nothing is
        // drawn once that link is done.
        if (!streams.errIsTerminal || all.progress[0].done)
            return;
        constexpr int kWidth = 30;
        const int total = options->to - options->from + 1;
        // Addresses below the one in progress count as done; max keeps the count at 0 before the
        // sweep reaches `from`.
        const int done = std::max(0, all.progress[0].address - options->from);
        // For example, from 1 to 30 with the sweep at address 16: done is 15, total is 30, and 15
        // of the 30 cells are filled. A total of 0 fills the whole bar.
        const int filled = total ? done * kWidth / total : kWidth;
        streams.err << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, ' ')
                    << "] " << done << "/" << total << ", " << all.progress[0].found << " found"
                    << std::flush;
    };
}

// Each module heard only after its wait, with the wait that would catch it; how many there are.
int reportLate(const Findings::Snapshot& all, int wait, Streams streams) {
    int late = 0;
    for (const auto& m : all.modules) {
        if (!m.late)
            continue;
        ++late;
        // Rounded up to ten, with room for an adapter's latency.
        const int catches = (static_cast<int>(std::ceil(m.answerMilliseconds)) + 20 + 9) / 10 * 10;
        streams.err << "vordctl scan: address " << m.address << " answered after "
                    << millisecondsText(m.answerMilliseconds) << " ms, later than the wait of "
                    << wait << " ms; --timeout " << std::max(catches, wait + 10)
                    << " would catch it\n";
    }
    return late;
}

int scanStatus(const ScanOptions& options, const Findings::Snapshot& all, int wait,
               Streams streams) {
    const int late = reportLate(all, wait, streams);
    const int inTime = static_cast<int>(all.modules.size()) - late;
    for (const auto& c : all.collisions)
        streams.err << "vordctl scan: address " << c.address << ": " << collisionWords(c) << "\n";
    for (const auto& h : all.hints)
        streams.err << "vordctl scan: address " << h.address << ": " << h.detail << "\n";
    // A failure of the line is reported, with status 1, before the interrupted and no-answer cases
    // are checked.
    if (!all.buses[0].failure.empty()) {
        streams.err << "vordctl scan: " << all.buses[0].failure << "\n";
        return 1;
    }
    if (interrupted) {
        // The address in progress is reported as the last one asked.
        streams.err << "vordctl scan: interrupted; addresses " << options.from << " to "
                    << all.progress[0].address << " asked, " << inTime
                    << (inTime == 1 ? " module" : " modules") << " found\n";
        return kInterruptedStatus;
    }
    // Late modules do not count as found: a bus with only late answers gets status 1 and points to
    // their lines above.
    if (inTime == 0) {
        streams.err << "vordctl scan: no module answered at addresses " << options.from << " to "
                    << options.to << " within " << wait << " ms"
                    << (late ? "; " + std::to_string(late) + " answered later, named above" : "")
                    << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int scanCommand(const GlobalOptions& global, const ScanOptions& options, Streams streams) {
    // Without --timeout, each address is waited on for 255 + 16 = 271 ms.
    const int wait = global.timeout.value_or(kScanTimeoutMilliseconds);
    auto target = commission::parseTarget(global.connection);
    if (!target) {
        streams.err << "vordctl scan: " << target.problem() << "\n";
        return 1;
    }
    // The target is named by the connection text as typed, so messages show what the user gave.
    target->name = global.connection;
    // The sweep keeps the setting the connection names; the address range and listening are then
    // set from the options.
    commission::SweepRules rules = commission::rulesAtOwnSetting(*target, wait);
    rules.from = options.from;
    rules.to = options.to;
    rules.listenFirst = listenFirstOf(global);
    const InterruptWatch watch;
    const auto all = commission::sweepLinks(
        {*target}, rules, [] { return interrupted != 0; }, scanWatch(options, streams),
        kProgressRefresh);
    // Erases the bar so the summary lines start on a clean line.
    if (streams.errIsTerminal)
        streams.err << "\r\033[K" << std::flush;
    return scanStatus(options, all, wait, streams);
}

} // namespace vordctl
