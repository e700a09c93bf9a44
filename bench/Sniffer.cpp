/*
 * Measures the processor time that FrameSniffer and ExchangePairer take to hear ten seconds of a
 * 115200 baud line, as a multiple of 1 % of that wire time. The input is a fixed line of
 * back-to-back RTU exchanges, read 32 bytes and 1 byte at a time, plus seeded random bytes.
 * hearingSeconds feeds each chunk with a timestamp worked out from its position at the wire's byte
 * rate, asks both for idle after each chunk, and counts frames. measureSniffer repeats each run
 * and adds one row per run, with a goal only for the exchange runs.
 */
#include "Sniffer.h"

#include "modbus/Sniffer.h"

#include <chrono>
#include <ctime>
#include <random>
#include <vector>

namespace bench {

namespace {

using Bytes = std::vector<std::uint8_t>;
using modbus::HeardClock;

// 115200 baud, 8N1: ten bits a byte.
constexpr double kBytesPerSecond = 11520;
// Each ratio is the listener's share of a core against 1 %.
constexpr double kCoreShare = 0.01;
// Sets the line's length: 11520 bytes a second for 10 s gives 115200 bytes.
constexpr int kWireSeconds = 10;

// Back to back as a fast master polls: reads of twelve registers and writes of four, each
// answered at once.
Bytes busyLine(std::size_t bytes) {
    Bytes line;
    const std::uint16_t values[4] = {1, 2, 3, 4};
    // Units cycle 1, 2, up to 8 and back to 1. The loop stops only after a whole round of four
    // frames, so the line can end a little past `bytes`. The wire time is taken from the real
    // size.
    for (int unit = 1; line.size() < bytes; unit = unit % 8 + 1) {
        modbus::appendAdu(line, modbus::Framing::Rtu, unit, modbus::readRegistersPdu(3000, 12));
        Bytes answer{modbus::kReadHoldingRegisters, 24};
        // Function code and byte count 24, then 24 filler bytes, making the twelve registers the
        // request asked for.
        answer.resize(26, 0x5A);
        modbus::appendAdu(line, modbus::Framing::Rtu, unit, answer);
        modbus::appendAdu(line, modbus::Framing::Rtu, unit,
                          modbus::writeRegistersPdu(3024, values));
        // The write's answer echoes the address, 0x0B 0xD0 being 3024, and the count 4.
        modbus::appendAdu(line, modbus::Framing::Rtu, unit,
                          Bytes{modbus::kWriteMultipleRegisters, 0x0B, 0xD0, 0x00, 0x04});
    }
    return line;
}

Bytes noise(std::size_t bytes) {
    // A fixed seed, so every run and repetition hears the same bytes. Each 32-bit output is cut to
    // its low byte.
    std::mt19937 random(27);
    Bytes line(bytes);
    for (auto& b : line)
        b = static_cast<std::uint8_t>(random());
    return line;
}

// Processor time of the calling thread only, so waiting and other threads' work are not counted.
double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Processor seconds to hear `line` in reads of `readSize`, each stamped with the time the wire
// brought its last byte, idle asked after each read as a listener's wait would.
double hearingSeconds(const Bytes& line, std::size_t readSize, std::size_t& frames) {
    // The gap is t3.5 above 19200 baud. The pairer's 100 ms is the longest it waits for an answer.
    modbus::FrameSniffer sniffer(std::chrono::microseconds(1750));
    modbus::ExchangePairer pairer(std::chrono::milliseconds(100));
    std::vector<modbus::HeardFrame> heard;
    std::vector<modbus::HeardExchange> exchanges;
    frames = 0;
    const double start = threadSeconds();
    for (std::size_t at = 0; at < line.size(); at += readSize) {
        const std::size_t count = std::min(readSize, line.size() - at);
        // The time the chunk's last byte would arrive. For example, the first 32 bytes arrive at
        // 32 / 11520 s, about 2778 µs.
        const auto when = HeardClock::time_point(std::chrono::microseconds(
            static_cast<long long>((static_cast<double>(at + count) / kBytesPerSecond) * 1e6)));
        sniffer.feed(std::span(line).subspan(at, count), when, heard);
        sniffer.idle(when, heard);
        for (const auto& frame : heard)
            pairer.take(frame, exchanges);
        pairer.idle(when, exchanges);
        frames += heard.size();
        heard.clear();
        // Frames and exchanges are cleared each chunk, so only the work of producing them is
        // timed, not their growth.
        exchanges.clear();
    }
    // Flushes a frame still held at the end, so it is counted too.
    sniffer.finish(heard);
    frames += heard.size();
    return threadSeconds() - start;
}

} // namespace

void measureSniffer(int repetitions, Report& report) {
    report.section("Listening to a busy line",
                   "`modbus::FrameSniffer` and `modbus::ExchangePairer`, as `vordctl listen` "
                   "runs them, on " +
                       std::to_string(kWireSeconds) +
                       " s of a line at 115200 baud: the processor time of the listening thread "
                       "against 1 % of the time the wire takes to carry the bytes.");
    const auto bytes = static_cast<std::size_t>(kBytesPerSecond * kWireSeconds);
    const Bytes busy = busyLine(bytes), random = noise(bytes);
    struct Run {
        const char* measure;
        const Bytes* line;
        std::size_t readSize;
        bool withGoal;
    };
    const Run runs[] = {
        {"back-to-back exchanges in reads of 32 bytes / 1 % of wire time", &busy, 32, true},
        {"back-to-back exchanges one byte a read / 1 % of wire time", &busy, 1, true},
        {"random bytes in reads of 32 bytes / 1 % of wire time", &random, 32, false},
    };
    for (const Run& run : runs) {
        std::vector<double> ratios;
        std::size_t frames = 0;
        double seconds = 0;
        for (int r = 0; r < repetitions; ++r) {
            // `frames` and `seconds` keep only the last repetition's values, which the detail text
            // shows.
            seconds = hearingSeconds(*run.line, run.readSize, frames);
            const double wire = static_cast<double>(run.line->size()) / kBytesPerSecond;
            // For example, 50 ms of processor time against 1 % of 10 s, 0.1 s, gives 0.5, which
            // meets the goal of 1.0.
            ratios.push_back(seconds / (kCoreShare * wire));
        }
        report.add({run.measure, spreadOf(ratios),
                    run.withGoal ? std::optional<double>(1.0) : std::nullopt,
                    std::to_string(run.line->size()) + " bytes, " + std::to_string(frames) +
                        " frames in " + fixed(seconds * 1000, 2) + " ms of processor time",
                    run.withGoal ? "each read costs a look at the held frame's length and one "
                                   "CRC a frame; a miss is a frame's CRC taken again on every "
                                   "read while it waits"
                                 : ""});
    }
}

} // namespace bench
