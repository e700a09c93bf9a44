/*
 * Reads a module's inputs and prints them. Without csv or watch it prints one "name = value" line
 * each; with either it prints a header row, then one timestamped row per reading. InterruptWatch
 * lets Ctrl-C or SIGTERM end a watch between two readings. With csv alone, the header and a single
 * row are printed.
 */
#include "vordctl/Inputs.h"

#include "commission/Clock.h"
#include "device/Blocks.h"
#include "device/ConfigurationText.h"
#include "text/Integer.h"
#include "text/Utf8.h"
#include "vordctl/Interrupt.h"
#include "vordctl/Reach.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <ostream>
#include <thread>

namespace vordctl {

using commission::Module;
using commission::rfc3339Now;

namespace {

// The local time of day to the second, for a reader at a terminal.
std::string timeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// A terminal line of the twelve inputs fits 80 columns while each value fits five.
constexpr int kWatchColumn = 5;

void printInputs(std::ostream& out, const InputsOptions& options,
                 const std::array<std::int32_t, device::kInputCount>& inputs) {
    if (!options.csv && !options.watch) {
        for (std::size_t k = 0; k < inputs.size(); ++k)
            out << device::channelName(k) << " = " << text::toUtf8(text::integerToText(inputs[k]))
                << "\n";
        return;
    }
    // CSV rows carry an RFC 3339 stamp for a log, while a watch shows only the local time of day.
    out << (options.csv ? rfc3339Now(true) : timeOfDay());
    for (const std::int32_t value : inputs) {
        if (options.csv)
            out << "," << text::toUtf8(text::integerToText(value));
        else
            out << " " << std::setw(kWatchColumn) << text::toUtf8(text::integerToText(value));
    }
    out << std::endl;
}

void printInputsHeader(std::ostream& out, const InputsOptions& options) {
    if (!options.csv && !options.watch)
        return;
    // Eight characters wide, like the "HH:MM:SS" that timeOfDay puts under it, so each name stands
    // over its value.
    out << (options.csv ? "time" : "time    ");
    for (int k = 0; k < device::kInputCount; ++k) {
        const std::string name = device::channelName(k);
        if (options.csv)
            out << "," << name;
        else
            out << " " << std::setw(kWatchColumn) << name;
    }
    out << "\n";
}

} // namespace

int inputsCommand(const GlobalOptions& global, const InputsOptions& options, Streams streams) {
    Module module = reach(global, global.address, global.timeout);
    const InterruptWatch watch;
    printInputsHeader(streams.out, options);
    // Unused without watch, since the loop breaks after the first reading.
    const auto period = std::chrono::milliseconds(options.watch.value_or(0));
    auto next = std::chrono::steady_clock::now();
    do {
        printInputs(streams.out, options, module.readInputs());
        if (!options.watch)
            break;
        // Deadlines step on from the first reading, so time spent reading does not add up into
        // drift; a reading that overruns its period is followed at once by the next.
        next += period;
        // Sleeps in steps of at most 20 ms, so an interrupt is seen soon after it arrives.
        while (!interrupted && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                next - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    } while (!interrupted);
    // An interrupted watch still ends with status 0.
    return 0;
}

} // namespace vordctl
