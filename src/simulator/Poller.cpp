/*
 * Parses a --poll plan into PollStep values and then plays them as a foreign master on the RTU
 * line. parsePollPlan splits the text on ';' and stepOf checks each step's words, handing its
 * block, units and period to blockOf, unitsOf and periodOf; the first problem found is returned as
 * the outcome. A Poller keeps one StepState per step: due() is called with the current time,
 * returns the next request frame once the line is free and a step is due, and lowers `wake` to the
 * next time worth calling again. heard() is fed the bytes seen on the line and ends the wait once
 * an answer to the pending request is cut from them; otherwise due() counts a no answer at the
 * deadline.
 */
#include "simulator/Poller.h"

#include "device/Blocks.h"
#include "modbus/Frame.h"
#include "modbus/RegisterMap.h"
#include "text/Number.h"

#include <algorithm>

namespace simulator {

namespace {

// The form quoted in parse errors, and the shape stepOf checks words against.
const std::string kStepForm = "read|write BLOCK@UNITS every PERIOD";

std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// All-blank text gives an empty view; otherwise spaces and tabs go from both ends, so "  read 2@1
// " gives "read 2@1".
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits on runs of spaces and tabs, so no word is empty: "a  b" gives "a" and "b", and blank text
// gives none.
std::vector<std::string_view> wordsOf(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < text.size();) {
        const auto start = text.find_first_not_of(" \t", at);
        if (start == std::string_view::npos)
            break;
        const auto end = std::min(text.find_first_of(" \t", start), text.size());
        words.push_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

std::string unitRange() {
    return "from " + std::to_string(modbus::kLowestBusAddress) + " to " +
           std::to_string(modbus::kHighestBusAddress);
}

// Any block from 1 to 3 may be read, but a write is accepted only for block 3.
com::Outcome<int> blockOf(std::string_view text, bool write, std::string_view step) {
    const auto block = text::boundedNumber(text, device::kConfigurationBlock, device::kOutputBlock);
    if (!block)
        return com::problem("block " + quoted(text) + " in " + quoted(step) +
                            " is none of the module's: 1 (the configuration), 2 (the inputs) or "
                            "3 (the outputs)");
    if (write && *block == device::kInputBlock)
        return com::problem(quoted(step) +
                            " writes the inputs, which are read only: read block 2, or write "
                            "block 3 (the outputs)");
    if (write && *block == device::kConfigurationBlock)
        return com::problem(quoted(step) +
                            " would change the configuration: a foreign master writes only "
                            "block 3 (the outputs)");
    return static_cast<int>(*block);
}

// Expands a comma list of units and ranges in the order given, so "3-5,7" gives 3, 4, 5, 7;
// duplicates are kept, so "3,3" asks unit 3 twice each round. The dash is searched from index 1,
// so a leading '-' is left inside the first number rather than taken as the range's dash.
com::Outcome<std::vector<int>> unitsOf(std::string_view text, std::string_view step) {
    std::vector<int> units;
    for (std::string_view rest = text;;) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const auto dash = item.find('-', 1);
        const auto from = text::boundedNumber(item.substr(0, dash), modbus::kLowestBusAddress,
                                              modbus::kHighestBusAddress);
        const auto to = dash == std::string_view::npos
                            ? from
                            : text::boundedNumber(item.substr(dash + 1), modbus::kLowestBusAddress,
                                                  modbus::kHighestBusAddress);
        if (!from || !to)
            return com::problem("unit " + quoted(item) + " in " + quoted(step) + " is not " +
                                unitRange() + " nor a range of them such as 3-5");
        if (*to < *from)
            return com::problem("units " + quoted(item) + " in " + quoted(step) +
                                " run backwards: write the lower first");
        for (long unit = *from; unit <= *to; ++unit)
            units.push_back(static_cast<int>(unit));
        if (comma == std::string_view::npos)
            return units;
        rest.remove_prefix(comma + 1);
    }
}

// "ms" is tried before "s" because "100ms" also ends in "s". Seconds are bounded by most / 1000,
// so the product by 1000 stays within the longest period: "2s" gives 2000 ms.
com::Outcome<std::chrono::milliseconds> periodOf(std::string_view text, std::string_view step) {
    const long most = kLongestPollPeriod.count();
    std::optional<long> ms;
    if (text.ends_with("ms"))
        ms = text::boundedNumber(text.substr(0, text.size() - 2), 0, most);
    else if (text.ends_with("s"))
        if (const auto s = text::boundedNumber(text.substr(0, text.size() - 1), 0, most / 1000))
            ms = *s * 1000;
    if (!ms)
        return com::problem("period " + quoted(text) + " in " + quoted(step) +
                            " is not a time from 0ms to " + std::to_string(most / 1000) +
                            "s in ms or s, such as 100ms or 1s");
    return std::chrono::milliseconds(*ms);
}

// words[0] exists because parsePollPlan passes only non-blank steps. The shape is checked before
// the parts, so "write 3@1-2 every 1s" becomes a write of block 3 to units 1 and 2 every 1000 ms.
com::Outcome<PollStep> stepOf(std::string_view step) {
    const auto words = wordsOf(step);
    PollStep parsed;
    if (words[0] != "read" && words[0] != "write")
        return com::problem(quoted(words[0]) + " in " + quoted(step) +
                            " is neither read nor write");
    parsed.write = words[0] == "write";
    const auto at = words.size() < 2 ? std::string_view::npos : words[1].find('@');
    // Two words with an '@' pass here and are refused below for having no period.
    if (at == std::string_view::npos || (words.size() > 2 && words[2] != "every"))
        return com::problem(quoted(step) + " is not " + kStepForm);
    if (words.size() < 4)
        return com::problem(quoted(step) +
                            " has no period: end it in every PERIOD, such as every 100ms");
    if (words.size() > 4)
        return com::problem(quoted(step) + " goes on after its period with " + quoted(words[4]));
    const auto block = blockOf(words[1].substr(0, at), parsed.write, step);
    if (!block)
        return com::problem(block.problem());
    parsed.block = *block;
    auto units = unitsOf(words[1].substr(at + 1), step);
    if (!units)
        return com::problem(units.problem());
    parsed.units = std::move(*units);
    const auto every = periodOf(words[3], step);
    if (!every)
        return com::problem(every.problem());
    parsed.every = *every;
    return parsed;
}

// The registers a step reads or writes: a whole block read, or the outputs written.
modbus::RegisterSpan registersOf(const PollStep& step) {
    // A write covers only the output bytes; a read covers the block's whole length from
    // kModuleBlocks, and a block not listed there falls back to a single register at its first
    // byte.
    if (step.write)
        return modbus::registersCovering(step.block, device::kOutputOffset, device::kOutputCount);
    for (const auto& block : modbus::kModuleBlocks)
        if (block.block == step.block)
            return modbus::registersCovering(block.block, 0, block.length);
    return {modbus::registerOfByte(step.block, 0), 1};
}

// Pluralises by appending "s": "1 request", "2 answers", "2 no answers".
std::string counted(long count, const std::string& what) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

} // namespace

// A blank text, and an empty step between or after semicolons such as a trailing ';', are refused;
// parsing stops at the first failing step.
com::Outcome<std::vector<PollStep>> parsePollPlan(std::string_view text) {
    std::vector<PollStep> plan;
    if (trimmed(text).empty())
        return com::problem("a plan is one or more steps " + kStepForm + " separated by ';'");
    for (std::string_view rest = text;;) {
        const auto semicolon = rest.find(';');
        const std::string_view step = trimmed(rest.substr(0, semicolon));
        if (step.empty())
            return com::problem("step " + std::to_string(plan.size() + 1) +
                                " is empty: steps are " + kStepForm + ", separated by ';'");
        auto parsed = stepOf(step);
        if (!parsed)
            return com::problem(parsed.problem());
        plan.push_back(std::move(*parsed));
        if (semicolon == std::string_view::npos)
            return plan;
        rest.remove_prefix(semicolon + 1);
    }
}

// Steps without units are dropped, so steps_ may hold fewer steps than the plan.
Poller::Poller(std::vector<PollStep> plan, Clock::duration characterTime,
               Clock::duration answerTimeout)
    : characterTime_(characterTime), answerTimeout_(answerTimeout) {
    for (auto& step : plan)
        if (!step.units.empty()) {
            StepState& state = steps_.emplace_back();
            state.step = std::move(step);
        }
}

// A step that has never run is due at Time::min, so it is chosen before any step that has.
Time Poller::dueAt(const StepState& state) const {
    if (!state.lastStart)
        return Time::min();
    // A round that outlasts its period starts over as soon as it is through.
    return std::max(*state.lastStart + state.step.every, state.lastEnd);
}

// A wait that is timed out first counts a no answer and frees the line from the deadline rather
// than from `now`, then a step is chosen. `wake` is only ever lowered, so several sources can
// share it.
std::optional<std::span<const std::uint8_t>> Poller::due(Time now, Time& wake) {
    if (awaiting_) {
        if (now < deadline_) {
            wake = std::min(wake, deadline_);
            return std::nullopt;
        }
        ++noAnswers_;
        finishAwait(deadline_);
    }
    if (steps_.empty())
        return std::nullopt;
    std::size_t chosen = 0;
    Time next = lineFree_;
    // A step mid-round keeps the line: its remaining units are asked one after another as soon as
    // the line is free, whatever other steps are due.
    if (asking_) {
        chosen = *asking_;
    } else {
        // The step overdue the longest; of those due alike, the first in the plan.
        for (std::size_t s = 1; s < steps_.size(); ++s)
            if (dueAt(steps_[s]) < dueAt(steps_[chosen]))
                chosen = s;
        next = std::max(next, dueAt(steps_[chosen]));
    }
    if (now < next) {
        wake = std::min(wake, next);
        return std::nullopt;
    }
    // next == 0 marks the first request of a round, so the period counts from it. With every 100ms
    // and a round that starts at 0 and ends at 150 ms, the next round is due at max(100, 150) =
    // 150 ms.
    if (steps_[chosen].next == 0) {
        steps_[chosen].lastStart = now;
        ++steps_[chosen].rounds;
    }
    startRequest(chosen, now);
    wake = std::min(wake, deadline_);
    return std::span<const std::uint8_t>(request_);
}

void Poller::startRequest(std::size_t step, Time now) {
    StepState& state = steps_[step];
    request_ = requestFor(state, state.step.units[state.next]);
    ++state.next;
    asking_ = step;
    awaiting_ = true;
    heard_.clear();
    ++requests_;
    // The deadline allows for sending the request, one character time per byte, then the answer
    // timeout: 8 bytes at 1 ms each with a 100 ms timeout gives now + 108 ms.
    deadline_ = now + static_cast<long>(request_.size()) * characterTime_ + answerTimeout_;
}

// rounds was raised by due() before the first request of a round, so round 1 writes 0, 16, 32 and
// on; the cast to a byte keeps each value modulo 256.
std::vector<std::uint8_t> Poller::requestFor(StepState& state, int unit) {
    const auto registers = registersOf(state.step);
    if (!state.step.write)
        return modbus::frameAdu(modbus::Framing::Rtu, unit,
                                modbus::readRegistersPdu(registers.first, registers.count));
    // Each round writes other values, so that a listener sees them go by: output k of round r
    // holds r - 1 + 16 k.
    std::vector<std::uint8_t> outputs;
    for (int k = 0; k < device::kOutputCount; ++k)
        outputs.push_back(static_cast<std::uint8_t>(state.rounds - 1 + 16 * k));
    std::vector<std::uint16_t> values(static_cast<std::size_t>(registers.count));
    modbus::bytesIntoRegisters(values, device::kOutputOffset, outputs);
    return modbus::frameAdu(modbus::Framing::Rtu, unit,
                            modbus::writeRegistersPdu(registers.first, values));
}

// Called on an answer or a timeout. Only after the last unit of the round is the round closed:
// next goes back to 0, lastEnd is set and asking_ cleared, so due() chooses among all steps again.
void Poller::finishAwait(Time lineFree) {
    awaiting_ = false;
    heard_.clear();
    lineFree_ = lineFree;
    if (!asking_)
        return;
    StepState& state = steps_[*asking_];
    if (state.next == state.step.units.size()) {
        state.next = 0;
        state.lastEnd = lineFree;
        asking_.reset();
    }
}

// Bytes heard while no request is pending are dropped, and heard_ was emptied when the request was
// sent, so only bytes after it are searched.
void Poller::heard(std::span<const std::uint8_t> bytes, Time now) {
    if (!awaiting_)
        return;
    heard_.insert(heard_.end(), bytes.begin(), bytes.end());
    // What is older than two of the longest frames can no longer begin the answer.
    constexpr std::size_t kKept = 2 * modbus::kLongestRtuFrame;
    if (heard_.size() > kKept)
        heard_.erase(heard_.begin(), heard_.end() - kKept);
    const auto outcome = answerOutcome();
    if (!outcome)
        return;
    // An exception answer is counted apart from a normal one; both end the wait.
    ++(*outcome == modbus::AnswerCheck::Outcome::Exception ? exceptions_ : answers_);
    // A master leaves the line silent for three and a half characters between frames.
    finishAwait(now + characterTime_ * 7 / 2);
}

// No outcome while no fitting answer is found yet. A Fault outcome is passed over, so a frame that
// does not answer the request leaves the wait running until a later frame or the deadline.
std::optional<modbus::AnswerCheck::Outcome> Poller::answerOutcome() const {
    using modbus::FrameLength;
    const std::span<const std::uint8_t> heard(heard_);
    // Whole frames are cut one after the other, so that none is read inside another unit's;
    // a byte that starts none is passed over.
    for (std::size_t at = 0; at < heard.size();) {
        const auto rest = heard.subspan(at);
        std::size_t frame = 0;
        // Request frames are cut too, so the master's own request, heard back on the line, is
        // stepped over whole instead of byte by byte.
        for (const auto direction : {modbus::Direction::Answer, modbus::Direction::Request}) {
            const FrameLength length = modbus::frameLength(modbus::Framing::Rtu, direction, rest);
            if (length.state == FrameLength::State::Known && length.bytes <= rest.size() &&
                modbus::checksumFits(rest.first(length.bytes))) {
                frame = length.bytes;
                break;
            }
        }
        if (frame == 0) {
            ++at;
            continue;
        }
        // Only a frame whose first byte, the unit address, matches the request's is checked as its
        // answer.
        if (rest[0] == request_[0]) {
            const auto check =
                modbus::checkAnswer(modbus::Framing::Rtu, request_, rest.first(frame));
            if (check.outcome != modbus::AnswerCheck::Outcome::Fault)
                return check.outcome;
        }
        at += frame;
    }
    return std::nullopt;
}

// Reads like "poller: 3 requests, 2 answers, 1 no answer, 0 exceptions".
std::string Poller::summary() const {
    return "poller: " + counted(requests_, "request") + ", " + counted(answers_, "answer") + ", " +
           counted(noAnswers_, "no answer") + ", " + counted(exceptions_, "exception");
}

} // namespace simulator
