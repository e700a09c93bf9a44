/*
 * Turns heard Modbus RTU traffic into events named in the module's terms, tallies those events per
 * unit, and decides which line setting a detect run settles on. valuesOf finds the module block a
 * register range falls in (blockOf), rebuilds the block's bytes, and lets fieldsIn decode the
 * whole fields it covers; registers that no field claims are added as plain registers, and
 * everything is sorted by byte offset. eventOf fills in the request side through tellRequest and
 * then decodes the answer. UnitTally takes events one at a time and condenses them into a
 * ListenReport. detectReport uses settingFrames to pick the first setting that frames.
 */
#include "commission/Heard.h"

#include "device/Blocks.h"
#include "device/ConfigurationText.h"
#include "driver/Values.h"
#include "modbus/RegisterMap.h"
#include "modbus/Request.h"
#include "text/Failure.h"
#include "text/Integer.h"
#include "text/Utf8.h"

#include <algorithm>

namespace commission {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// The configuration is shown with a full stop, as the commands show it.
constexpr char16_t kSeparator = u'.';

// A decoded value together with its byte span in the block, so that valuesOf can test it for
// overlap with each register and sort by offset.
struct Placed {
    int offset; // in the block
    int width;
    HeardValue value;
};

std::string integerText(std::int32_t value) {
    return text::toUtf8(text::integerToText(value));
}

// A block other than the three named ones gets an empty name.
const char* blockName(int block) {
    switch (block) {
    case device::kConfigurationBlock:
        return "configuration";
    case device::kInputBlock:
        return "inputs";
    case device::kOutputBlock:
        return "outputs";
    }
    return "";
}

// The fields of `block` that lie whole in bytes [from, from + bytes.size()) of it.
std::vector<Placed> fieldsIn(int block, int from, std::span<const std::uint8_t> bytes) {
    // `to` is one past the last byte held. Example: from 4 with 6 bytes gives to 10, so a field at
    // offset 8 with width 2 lies whole, but one with width 4 does not.
    const int to = from + static_cast<int>(bytes.size());
    const auto whole = [&](int offset, int width) {
        return offset >= from && offset + width <= to;
    };
    // The offset is taken relative to `from`; it is called only after `whole` has held, so the
    // subspan stays inside the bytes.
    const auto at = [&](int offset) {
        return bytes.subspan(static_cast<std::size_t>(offset - from));
    };
    std::vector<Placed> placed;
    if (block == device::kConfigurationBlock) {
        for (const auto& field : device::configurationFields()) {
            if (!whole(field.offset, field.width))
                continue;
            // A field that fails to decode is not placed, so valuesOf later shows its registers as
            // plain registers.
            try {
                const VARIANT value = driver::decodeValue(at(field.offset), field.readKind);
                placed.push_back(
                    {field.offset,
                     field.width,
                     {device::qualifiedName(field),
                      text::toUtf8(device::configurationText(field, value, kSeparator))}});
            } catch (const text::Failure&) {
                // A value the window could not show stays a register, told as it is.
            }
        }
    } else if (block == device::kInputBlock) {
        // Input k starts at kInputWidth * k and is decoded as a 32-bit integer.
        for (int k = 0; k < device::kInputCount; ++k) {
            const int offset = device::kInputWidth * k;
            if (whole(offset, device::kInputWidth))
                placed.push_back(
                    {offset,
                     device::kInputWidth,
                     {device::channelName(k), integerText(text::integerFromValue(
                                                  driver::decodeValue(at(offset), VT_I4)))}});
        }
    } else if (block == device::kOutputBlock) {
        // Each output is a single byte from kOutputOffset on, read as a signed 8-bit value.
        for (int k = 0; k < device::kOutputCount; ++k) {
            const int offset = device::kOutputOffset + k;
            if (whole(offset, 1))
                placed.push_back({offset,
                                  1,
                                  {device::outputName(k),
                                   integerText(static_cast<std::int8_t>(at(offset)[0]))}});
        }
    }
    return placed;
}

// The module block whose registers `first` lies in, with the registers it spans.
const modbus::ModuleBlock* blockOf(int first) {
    for (const auto& block : modbus::kModuleBlocks) {
        const int start = modbus::kRegistersPerBlock * block.block;
        // Block length is in bytes and is rounded up to whole registers: a length of 5 spans 3
        // registers from start.
        if (first >= start && first < start + (block.length + 1) / 2)
            return &block;
    }
    return nullptr;
}

} // namespace

std::vector<HeardValue> valuesOf(int first, std::span<const std::uint16_t> registers,
                                 std::string& block) {
    const modbus::ModuleBlock* in = blockOf(first);
    block = in ? blockName(in->block) : "";
    std::vector<Placed> placed;
    int inBlock = 0; // registers that lie in the block
    if (in) {
        const int start = modbus::kRegistersPerBlock * in->block;
        // Only registers inside the block are decoded. Example: start 0, length 5 (3 registers),
        // first 1 with 4 registers gives min(4, 3 - 1) = 2.
        inBlock =
            std::min(static_cast<int>(registers.size()), start + (in->length + 1) / 2 - first);
        // Byte offset of `first` within the block, at two bytes per register.
        const int from = 2 * (first - start);
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < inBlock; ++i)
            for (int half = 0; half < 2; ++half)
                bytes.push_back(modbus::byteInRegister(registers[static_cast<std::size_t>(i)],
                                                       from + 2 * i + half));
        placed = fieldsIn(in->block, from, bytes);
    }
    // The registers no field took, in the block's byte order so that they sort among them.
    const int start = in ? modbus::kRegistersPerBlock * in->block : first;
    for (std::size_t i = 0; i < registers.size(); ++i) {
        const int offset = 2 * (first + static_cast<int>(i) - start);
        // Only a register inside the block can be taken; it is taken when its two bytes overlap
        // any placed field. Example: register bytes 4 to 5 overlap a field at offset 5 with width
        // 1.
        const bool taken = static_cast<int>(i) < inBlock &&
                           std::any_of(placed.begin(), placed.end(), [&](const Placed& p) {
                               return p.offset < offset + 2 && offset < p.offset + p.width;
                           });
        if (!taken)
            placed.push_back({offset,
                              2,
                              {"register " + std::to_string(first + static_cast<int>(i)),
                               std::to_string(registers[i])}});
    }
    // The sort is stable, so entries at equal offsets keep the order in which they were pushed.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
    std::vector<HeardValue> values;
    values.reserve(placed.size());
    for (auto& p : placed)
        values.push_back(std::move(p.value));
    return values;
}

namespace {

// The request's registers and what it wrote, into `event`.
void tellRequest(HeardEvent& event, const modbus::HeardFrame& frame) {
    event.unit = frame.unit;
    event.function = frame.function;
    event.requestBytes = frame.bytes;
    const auto pdu = modbus::pduOf(modbus::Framing::Rtu, frame.bytes);
    const modbus::Request request = modbus::parseRequest(pdu);
    if (modbus::isServed(request.function) && !request.malformed) {
        event.firstRegister = request.first;
        event.registerCount = request.count;
        event.write = modbus::isWrite(request);
        std::string block;
        // A read sends no values, so valuesOf gets an empty span; it only names the block and
        // returns no values.
        const auto written = event.write ? request.written() : std::span<const std::uint16_t>{};
        event.values = valuesOf(request.first, written, block);
        event.block = std::move(block);
    } else if (pdu.size() >= 5 && request.function >= modbus::kReadCoils &&
               request.function <= modbus::kReadInputRegisters) {
        // The other reads a master may send to other devices on the line: where, not what.
        event.firstRegister = modbus::wordAt(pdu, 1);
        event.registerCount = modbus::wordAt(pdu, 3);
    }
}

} // namespace

HeardEvent eventOf(const modbus::HeardExchange& exchange) {
    HeardEvent event;
    event.kind = HeardEvent::Kind::Exchange;
    if (exchange.request) {
        event.at = exchange.request->start;
        tellRequest(event, *exchange.request);
    }
    if (!exchange.answer)
        return event;
    const modbus::HeardFrame& answer = *exchange.answer;
    // With no request, the event's time, unit and function come from the answer alone.
    if (!exchange.request) {
        event.at = answer.start;
        event.unit = answer.unit;
        // The exception bit is masked off so that an exception answer reports the function it
        // answered.
        event.function = answer.function & ~modbus::kExceptionBit;
    }
    event.answered = true;
    event.answerBytes = answer.bytes;
    event.answerTime = duration_cast<microseconds>(exchange.answerTime);
    const auto pdu = modbus::pduOf(modbus::Framing::Rtu, answer.bytes);
    if (answer.kind == modbus::HeardFrame::Kind::Exception) {
        // The code sits right after the function byte; a PDU shorter than two bytes leaves it
        // unset and the name becomes "unknown exception".
        if (pdu.size() >= 2)
            event.exceptionCode = pdu[1];
        event.exceptionName = event.exceptionCode ? modbus::exceptionName(*event.exceptionCode)
                                                  : std::string("unknown exception");
        return event;
    }
    // Answer values are decoded only for a holding-register read whose request was heard, using
    // the first register taken from that request. The block name found here is thrown away because
    // tellRequest has already set it.
    if (exchange.request && !event.write && event.function == modbus::kReadHoldingRegisters) {
        const auto check =
            modbus::checkAnswer(modbus::Framing::Rtu, exchange.request->bytes, answer.bytes);
        if (check.outcome == modbus::AnswerCheck::Outcome::Registers) {
            std::string block;
            event.values = valuesOf(event.firstRegister, check.registers, block);
        }
    }
    return event;
}

HeardEvent eventOf(const modbus::HeardFrame& undecoded) {
    HeardEvent event;
    event.kind = HeardEvent::Kind::Undecoded;
    event.at = undecoded.start;
    event.unit = undecoded.unit;
    event.function = undecoded.function;
    event.requestBytes = undecoded.bytes;
    event.why = undecoded.why;
    return event;
}

// A ring of recent times. It grows up to kKeptTimes, then overwrites the oldest: with 1024 kept,
// the 1025th time replaces slot 0 and `next` moves to 1.
void UnitTally::Recent::add(microseconds time) {
    if (times.size() < kKeptTimes) {
        times.push_back(time);
        return;
    }
    times[next] = time;
    next = (next + 1) % kKeptTimes;
}

UnitTally::Unit& UnitTally::unit(int number) {
    // operator[] creates the unit the first time its number is seen; counts.unit is set on every
    // call so it always matches the map key.
    Unit& unit = units_[number];
    unit.counts.unit = number;
    return unit;
}

void UnitTally::take(const HeardEvent& event) {
    if (event.kind == HeardEvent::Kind::Undecoded) {
        // A frame of a unit that lost its CRC on the way, rather than noise: the unit's trouble.
        const bool unitsFrame =
            event.unit >= modbus::kLowestBusAddress && event.unit <= modbus::kHighestBusAddress &&
            event.requestBytes.size() >= 4 && !modbus::checksumFits(event.requestBytes);
        if (unitsFrame)
            ++unit(event.unit).counts.crcErrors;
        else
            ++undecoded_;
        return;
    }
    Unit& u = unit(event.unit);
    // Only events that carry a request count as requests. The poll period is the time between one
    // request's `at` and the next for the same unit.
    if (!event.requestBytes.empty()) {
        ++u.counts.requests;
        if (u.lastRequest)
            u.periods.add(duration_cast<microseconds>(event.at - *u.lastRequest));
        u.lastRequest = event.at;
        if (!event.answered)
            ++u.counts.noAnswers;
        else
            u.answerTimes.add(event.answerTime);
    }
    // Every answered event counts as an answer or an exception, including an answer heard without
    // its request.
    if (event.answered)
        ++(event.exceptionCode ? u.counts.exceptions : u.counts.answers);
}

namespace {

// Works on its own copy, so nth_element can reorder it freely; for an even count it returns the
// upper middle value, e.g. index 2 of 4.
std::optional<microseconds> median(std::vector<microseconds> times) {
    if (times.empty())
        return std::nullopt;
    const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    return *middle;
}

} // namespace

ListenReport UnitTally::report() const {
    ListenReport report;
    report.undecoded = undecoded_;
    // The map iterates in ascending unit number; the longest answer is set only when at least one
    // time was kept.
    for (const auto& [number, u] : units_) {
        UnitCounts counts = u.counts;
        counts.medianAnswer = median(u.answerTimes.times);
        if (!u.answerTimes.times.empty())
            counts.longestAnswer =
                *std::max_element(u.answerTimes.times.begin(), u.answerTimes.times.end());
        counts.pollPeriod = median(u.periods.times);
        report.units.push_back(std::move(counts));
    }
    return report;
}

bool settingFrames(const SettingHeard& heard) {
    // A wrong rate or parity makes a CRC fit about once in 65536 tries, so two good frames
    // tell already; the bytes keep a line of noise with a lucky frame in it from passing.
    const std::size_t lost = heard.bytesHeard - std::min(heard.bytesHeard, heard.bytesFramed);
    // Example: 100 bytes heard with 70 framed leaves 30 lost, and 70 > 60 passes; with 60 framed,
    // 60 > 80 fails.
    return heard.goodFrames >= 2 && heard.bytesFramed > 2 * lost;
}

DetectReport detectReport(std::vector<SettingHeard> tried,
                          const std::vector<device::LineSetting>& settings) {
    DetectReport report;
    report.tried = std::move(tried);
    // The first setting that frames, in the order tried, wins.
    const auto found = std::find_if(report.tried.begin(), report.tried.end(), settingFrames);
    if (found == report.tried.end())
        return report;
    report.found = found->setting;
    report.units = found->units;
    report.stopBits = std::to_string(found->setting.stopBits);
    // A receiver takes the first stop bit alone, so one frames just as the other does; the
    // gaps between bytes would tell, but adapters pass bytes in bursts that hide them.
    device::LineSetting twin = found->setting;
    // The twin is the found setting with its stop bits flipped; if it is not among the settings,
    // the found stop bits stand.
    twin.stopBits = twin.stopBits == 1 ? 2 : 1;
    if (std::find(settings.begin(), settings.end(), twin) == settings.end())
        return report;
    const auto twinHeard =
        std::find_if(report.tried.begin(), report.tried.end(),
                     [&](const SettingHeard& heard) { return heard.setting == twin; });
    // The twin differed only where it heard bytes that did not frame.
    const bool differed = twinHeard != report.tried.end() && twinHeard->bytesHeard > 0;
    // The answer becomes "1 or 2" when the twin was not tried yet or heard no bytes at all.
    if (!differed)
        report.stopBits = "1 or 2";
    return report;
}

} // namespace commission
