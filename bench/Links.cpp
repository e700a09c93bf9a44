/*
 * Two comparisons made through the driver component. The first is `rtutcp:` against `tcp:` on one
 * simulator, plus a byte-level client on the same ports. The second is an echoing paced serial
 * line against a quiet one. Caller holds a connected driver and cycles through a fixed pair of
 * calls. RawCaller sends one fixed frame again and again. inTurn warms up two callers, then times
 * them in alternating order per repetition. rowOf turns the paired times into ratios and a report
 * row. Callers must report ready() before timing, since secondsPerCall does not check.
 */
#include "Links.h"

#include "SimulatorProcess.h"
#include "WireTime.h"
#include "com/Owned.h"
#include "device/Blocks.h"
#include "device/ByteArray.h"
#include "driver/VexlonDriver.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// One call of the driver component; a write puts back the module's own bytes.
struct Call {
    // Block number, starting byte offset and length in bytes; `write` picks WriteBlock over
    // ReadBlock.
    LONG block;
    LONG offset;
    LONG length;
    bool write;
};

// Each pair in turn, so that no copy of one answer could satisfy the next request: the RTU
// discipline waits the copy window before such a request, and the measure is of the link, not
// of that wait.
const std::vector<Call> kConfigurationReads{{device::kConfigurationBlock, 0, 130, false},
                                            {device::kConfigurationBlock, 0, 128, false}};
// Both writes end at byte 128: 0 + 128 and 2 + 126.
const std::vector<Call> kConfigurationWrites{{device::kConfigurationBlock, 0, 128, true},
                                             {device::kConfigurationBlock, 2, 126, true}};
const std::vector<Call> kInputReads{{device::kInputBlock, 0, 48, false},
                                    {device::kInputBlock, 0, 44, false}};
// All outputs from kOutputOffset, then all but the first two from two bytes further on.
const std::vector<Call> kOutputWrites{
    {device::kOutputBlock, device::kOutputOffset, device::kOutputCount, true},
    {device::kOutputBlock, device::kOutputOffset + 2, device::kOutputCount - 2, true}};

// The ASCII text is widened char by char into UTF-16. Any failure to set the connection or address
// 1 gives an empty pointer, which ready() reports.
com::ComPtr<IVexlon> connectedDriver(const std::string& text) {
    auto driver = com::ComPtr<IVexlon>::attach(driver::createVexlonDriver());
    const com::Bstr connection(std::u16string(text.begin(), text.end()));
    if (FAILED(driver->SetConnection(connection.get())) || FAILED(driver->SetAddress(1)))
        return {};
    return driver;
}

// A driver on one link, with the arrays its writes put back.
class Caller {
public:
    // Every call gets an array, reads included, so arrays_[i] stays paired with calls_[i]. For a
    // write, the block is read from 0 up to offset + length, and the bytes from the offset on are
    // copied in. For example, a write at 2 of 126 reads 128 bytes and keeps bytes 2–127.
    Caller(const std::string& text, const std::vector<Call>& calls)
        : driver_(connectedDriver(text)), calls_(calls) {
        for (const Call& call : calls_) {
            com::Variant block;
            const LONG length = call.write ? call.offset + call.length : 0;
            std::vector<std::uint8_t> bytes;
            if (driver_ && call.write &&
                SUCCEEDED(driver_->ReadBlock(call.block, 0, length, block.put())))
                bytes = device::bytesOf(block);
            arrays_.push_back(std::make_unique<com::SafeArray>(
                device::byteArray(VT_UI1, static_cast<ULONG>(call.length)).release()));
            // A failed read-back or a wrong size drops the driver, so ready() turns false. Later
            // iterations skip their reads because driver_ is empty.
            if (call.write && bytes.size() == static_cast<std::size_t>(length))
                device::copyBytes(*arrays_.back(),
                                  std::span(bytes).subspan(static_cast<std::size_t>(call.offset)));
            else if (call.write)
                driver_ = {};
        }
    }
    bool ready() const { return static_cast<bool>(driver_); }

    // Seconds a call over `count` calls in turn; none when one failed.
    std::optional<double> secondsPerCall(int count) {
        // The driver must be non-empty (ready()) and count positive. next_ persists between
        // batches, so the pair keeps alternating across warm-up and repetitions.
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            const Call& call = calls_[next_];
            com::Variant block;
            const HRESULT status =
                call.write
                    ? driver_->WriteBlock(call.block, call.offset, device::byValue(*arrays_[next_]))
                    : driver_->ReadBlock(call.block, call.offset, call.length, block.put());
            if (FAILED(status))
                return std::nullopt;
            // With two calls, next_ goes 0, 1, 0, … so consecutive requests always differ.
            next_ = (next_ + 1) % calls_.size();
        }
        return std::chrono::duration<double>(Clock::now() - start).count() / count;
    }

private:
    com::ComPtr<IVexlon> driver_;
    std::vector<Call> calls_;
    std::vector<std::unique_ptr<com::SafeArray>> arrays_;
    std::size_t next_ = 0;
};

// Seconds a call of each side, measured in turn within each repetition, the first alternating.
struct SideBySide {
    // first[i] and second[i] come from the same repetition, so they can be divided pair by pair.
    std::vector<double> first, second;
};

// Warm-up batches of calls / 10 + 1 calls each (21 for 200) are not recorded. A repetition where
// either side fails is dropped from both vectors, so they stay the same length.
template <class A, class B> SideBySide inTurn(A& a, B& b, int calls, int repetitions) {
    SideBySide out;
    a.secondsPerCall(calls / 10 + 1); // the lines proved and warm before anything counts
    b.secondsPerCall(calls / 10 + 1);
    for (int r = 0; r < repetitions; ++r) {
        std::optional<double> x, y;
        if (r % 2 == 0) {
            x = a.secondsPerCall(calls);
            y = b.secondsPerCall(calls);
        } else {
            y = b.secondsPerCall(calls);
            x = a.secondsPerCall(calls);
        }
        if (!x || !y)
            continue;
        out.first.push_back(*x);
        out.second.push_back(*y);
    }
    return out;
}

// A byte-level client that sends one frame and reads its answer of known length, again and
// again: what the simulator's side of a link costs, with nothing of the driver's.
class RawCaller {
public:
    RawCaller(testing_support::RawLink link, std::vector<std::uint8_t> request, std::size_t answer)
        : link_(std::move(link)), request_(std::move(request)), answer_(answer) {}
    bool ready() const { return link_.open(); }
    // Each call waits up to 1 s for its answer; an answer shorter than expected fails the batch.
    std::optional<double> secondsPerCall(int count) {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i)
            if (!link_.send(request_) ||
                link_.receive(answer_, std::chrono::seconds(1)).bytes.size() != answer_)
                return std::nullopt;
        return std::chrono::duration<double>(Clock::now() - start).count() / count;
    }

private:
    testing_support::RawLink link_;
    std::vector<std::uint8_t> request_;
    std::size_t answer_;
};

// Seconds in microseconds to one decimal; for example, 0.000123 gives "123.0 µs (…–…)".
std::string micros(const Spread& s) {
    return fixed(s.median * 1e6, 1) + " µs (" + fixed(s.low * 1e6, 1) + "–" +
           fixed(s.high * 1e6, 1) + ")";
}

// Ratios of the first side's times over the second's, and the row that shows them.
Row rowOf(const std::string& measure, const SideBySide& times, std::optional<double> goal,
          const std::string& ifMissed) {
    // For example, 310 µs over rtutcp: and 290 µs over tcp: give a ratio of about 1.069, and the
    // miss text reads 20.0 µs.
    if (times.first.empty())
        return {measure, std::nullopt, goal, "every repetition had a failed call", ""};
    std::vector<double> ratios;
    for (std::size_t i = 0; i < times.first.size(); ++i)
        ratios.push_back(times.first[i] / times.second[i]);
    const Spread r = spreadOf(times.first), t = spreadOf(times.second);
    return {measure, spreadOf(ratios), goal,
            "rtutcp: " + micros(r) + ", tcp: " + micros(t) + " a call",
            "a call over rtutcp: took " + fixed((r.median - t.median) * 1e6, 1) +
                " µs more than over tcp:; " + ifMissed};
}

// The simulator's own part: a raw RTU read of block 1's 65 registers over its RTU over TCP
// port against the same read in Modbus TCP framing over its TCP port.
Row simulatorSide(const testing_support::SimulatorProcess& module, int calls, int repetitions) {
    // The expected answers hold 65 registers × 2 = 130 data bytes. RTU adds 5 bytes (address,
    // function, byte count, two CRC bytes), and Modbus TCP adds 9 (a 7-byte header, function and
    // byte count).
    const std::vector<std::uint8_t> pdu{0x03, 0x03, 0xE8, 0x00, 0x41};
    RawCaller rtu(testing_support::RawLink::tcp(module.rtuTcpPort()),
                  testing_support::rtuFrame(1, pdu), 5 + 130);
    RawCaller tcp(testing_support::RawLink::tcp(module.tcpPort()),
                  testing_support::tcpFrame(1, 1, pdu), 9 + 130);
    const std::string measure =
        "a byte-level client's read of block 1, RTU over TCP / Modbus TCP (the simulator's side)";
    if (!rtu.ready() || !tcp.ready())
        return {measure, std::nullopt, std::nullopt, "the client could not connect", ""};
    return rowOf(measure, inTurn(rtu, tcp, calls, repetitions), std::nullopt, "");
}

} // namespace

void measureRtuOverTcp(int repetitions, Report& report) {
    // Each repetition times 200 calls on each link.
    constexpr int kCalls = 200;
    report.section(
        "RTU over TCP against Modbus TCP",
        "`ReadBlock(1, 0, 130)` and `ReadBlock(1, 0, 128)` in turn, and 128-byte "
        "`WriteBlock(1, 0, …)` and 126-byte `WriteBlock(1, 2, …)` in turn (writing back the "
        "module's own bytes), through the driver component over `rtutcp:` (RTU frames over a "
        "TCP socket, as a serial device server carries them) and over `tcp:` (Modbus TCP), on "
        "one `vord-module-sim --tcp 0 --rtu-tcp 0`. The pairs alternate so that no copy of one "
        "answer could satisfy the next request, which on RTU framing waits the copy window. "
        "Each repetition is " +
            std::to_string(kCalls) +
            " calls on each link in turn, the first alternating; each ratio is the time a call "
            "over `rtutcp:` over the time a call over `tcp:` in the same repetition.");
    // Both ports belong to one simulator, so both links reach the same module.
    testing_support::SimulatorProcess module({"--tcp", "0", "--rtu-tcp", "0"});
    if (!module.ready()) {
        report.add({"rtutcp: / tcp:", std::nullopt, 1.05, "the simulator did not start", ""});
        return;
    }
    const std::string rtu = "rtutcp:127.0.0.1:" + std::to_string(module.rtuTcpPort());
    const std::string tcp = "tcp:127.0.0.1:" + std::to_string(module.tcpPort());
    struct Series {
        std::string measure;
        const std::vector<Call>* calls;
        std::string fields;         // after the rtutcp: text
        std::optional<double> goal; // none: shown for context
    };
    // Without the look for an echo, which a serial device server's line may have, the framing's
    // own cost shows apart.
    const std::vector<Series> series{
        {"`ReadBlock` of block 1, 130 and 128 bytes in turn", &kConfigurationReads, "", 1.05},
        {"`WriteBlock` of block 1, 128 and 126 bytes in turn", &kConfigurationWrites, "", 1.05},
        {"`ReadBlock` as above, rtutcp: with /echo=off", &kConfigurationReads, "/echo=off",
         std::nullopt},
        {"`WriteBlock` as above, rtutcp: with /echo=off", &kConfigurationWrites, "/echo=off",
         std::nullopt}};
    // New Callers for each series, so every write series puts back bytes read at its own start.
    for (const auto& [measure, calls, fields, goal] : series) {
        // The rtutcp: caller is the first side, so each ratio is rtutcp: time over tcp: time.
        Caller overRtu(rtu + fields, *calls), overTcp(tcp, *calls);
        const std::string row = measure + ", rtutcp: / tcp:";
        if (!overRtu.ready() || !overTcp.ready()) {
            report.add({row, std::nullopt, goal, "the driver could not connect", ""});
            continue;
        }
        report.add(rowOf(row, inTurn(overRtu, overTcp, kCalls, repetitions), goal,
                         "RTU framing cuts the answer by its length and checks its CRC, where "
                         "TCP reads a length field; the byte-level client's row shows how much "
                         "of it is the simulator's"));
    }
    // The byte-level row comes last, after the driver rows it is compared with.
    report.add(simulatorSide(module, kCalls, repetitions));
}

void measureEcho(int repetitions, Report& report) {
    constexpr int kBaud = 38400;
    constexpr int kCalls = 40;
    report.section(
        "An echoing adapter on the paced line",
        "`ReadBlock(2, 0, 48)` and `ReadBlock(2, 0, 44)` in turn (the inputs), and the six "
        "outputs and the last four set in turn (`WriteBlock(3, 48, …)`, `WriteBlock(3, 50, …)`), "
        "through the driver component at " +
            std::to_string(kBaud) +
            " 8N2 on two simulators side by side, each a shared line that takes its real time "
            "(`vord-module-sim --pty --hub 0 --paced`), one of them echoing every byte back to "
            "its writer (`--echo`), as a half-duplex adapter does; the driver detects the echo "
            "itself (the connection text's default). Each repetition is " +
            std::to_string(kCalls) +
            " calls on each line in turn, the first alternating. The ratio is the time a call "
            "with the echo over the time a call without it plus the echo's own line time, "
            "the request's characters once more (`bench/WireTime.h`).");
    // Two separate simulators with the same settings; only the second gets --echo.
    const std::vector<std::string> line{"--pty", "--hub", "0", "--paced"};
    std::vector<std::string> echoing = line;
    echoing.push_back("--echo");
    testing_support::SimulatorProcess quiet(line), echo(echoing);
    if (!quiet.ready() || !echo.ready()) {
        report.add({"echo", std::nullopt, 1.02, "the simulator did not start", ""});
        return;
    }
    auto text = [](const testing_support::SimulatorProcess& m) {
        return "serialPort:" + m.pty() + "/" + std::to_string(kBaud) + "/8/2";
    };
    struct Series {
        std::string measure;
        const std::vector<Call>* calls;
        // The echo allowance uses the first call's request size for both calls of the pair.
        Exchange exchange; // the first call's frames: the echo's time is its request's
    };
    const std::vector<Series> series{
        {"the inputs read", &kInputReads, readOf(device::kInputBlock, 0, device::kInputReadLength)},
        {"the outputs set", &kOutputWrites,
         writeOf(device::kOutputBlock, device::kOutputOffset, device::kOutputCount)}};
    for (const Series& s : series) {
        Caller withEcho(text(echo), *s.calls), without(text(quiet), *s.calls);
        const std::string row = s.measure + ", with the echo / without it plus the echo's time";
        if (!withEcho.ready() || !without.ready()) {
            report.add({row, std::nullopt, 1.02, "the driver could not connect", ""});
            continue;
        }
        const SideBySide times = inTurn(withEcho, without, kCalls, repetitions);
        if (times.first.empty()) {
            report.add({row, std::nullopt, 1.02, "every repetition had a failed call", ""});
            continue;
        }
        // Request bytes × bits a character / baud; for example, 8 bytes at 11 bits give 88 / 38400
        // ≈ 2292 µs.
        const double echoSeconds =
            static_cast<double>(s.exchange.requestBytes) * kBitsPerCharacter / kBaud;
        std::vector<double> ratios, plain;
        for (std::size_t i = 0; i < times.first.size(); ++i) {
            // Each repetition gives two ratios: one with the echo allowance added to the quiet
            // time, one without it.
            ratios.push_back(times.first[i] / (times.second[i] + echoSeconds));
            plain.push_back(times.first[i] / times.second[i]);
        }
        const Spread e = spreadOf(times.first), q = spreadOf(times.second);
        report.add({row, spreadOf(ratios), 1.02,
                    "with the echo " + micros(e) + ", without " + micros(q) +
                        " a call; the echo's own time " + fixed(echoSeconds * 1e6, 1) + " µs",
                    "a call with the echo took " +
                        fixed((e.median - q.median - echoSeconds) * 1e6, 1) +
                        " µs more than without it and the echo's own time"});
        report.add({s.measure + ", with the echo / without it", spreadOf(plain), std::nullopt,
                    "what the echo costs in all", ""});
    }
    // The note follows every series' rows, once for the whole section.
    report.note("The simulated line hands the echo back as the request finishes crossing, as the "
                "module hears it, so the echo takes no line time of its own there; the row without "
                "the allowance shows what the echo costs the driver in all.");
}

} // namespace bench
