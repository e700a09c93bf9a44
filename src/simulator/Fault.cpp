/*
 * Parses fault plans written as kinds joined by '+', each optionally "=N", then "@" with a time
 * and an optional unit=U on either side of a comma. It also applies those plans. parseFaultPlan
 * splits off the text after '@', reads each kind against kFaultKinds, and rejects silent or close
 * combined with other kinds. While serving, reaches and selects decide whether a plan applies to a
 * module's numbered request. damageAnswer rewrites a built answer frame in a fixed order and
 * returns a bitmask of the kinds it played.
 */
#include "simulator/Fault.h"

#include "modbus/Frame.h"
#include "modbus/RegisterMap.h"
#include "text/Number.h"

#include <algorithm>

namespace simulator {

namespace {

const FaultKindRule* ruleNamed(std::string_view name) {
    for (const auto& rule : kFaultKinds)
        if (rule.name == name)
            return &rule;
    return nullptr;
}

std::string_view nameOf(FaultKind kind) {
    for (const auto& rule : kFaultKinds)
        if (rule.kind == kind)
            return rule.name;
    // "?" covers a kind missing from the table, so error messages still read.
    return "?";
}

// Declared ahead because parseWhenAndUnit calls it.
com::Outcome<void> parseWhen(std::string_view text, FaultPlan& plan);

// WHEN, with `unit=U` before or after it, a comma between: the plan then reaches that unit only.
com::Outcome<void> parseWhenAndUnit(std::string_view text, FaultPlan& plan) {
    const auto comma = text.find(',');
    const std::string_view first = text.substr(0, comma);
    const std::string_view second =
        comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const bool unitFirst = first.starts_with("unit=");
    const std::string_view unit = unitFirst ? first : second;
    const std::string_view when = unitFirst ? second : first;
    // "3,unit=5" gives time "3" and unit 5, and "unit=5,3" gives the same. "3,7" and "3," are both
    // rejected, because the part after the comma is not unit=.
    if (comma != std::string_view::npos && !unit.starts_with("unit="))
        return com::problem("@" + std::string(text) +
                            " gives two times a request is chosen; give one, and unit=U at most");
    if (!unit.empty()) {
        // substr(5) skips the five characters of "unit=".
        const auto address = text::boundedNumber(unit.substr(5), modbus::kLowestBusAddress,
                                                 modbus::kHighestBusAddress);
        if (!address)
            return com::problem("@unit= needs a bus address from " +
                                std::to_string(modbus::kLowestBusAddress) + " to " +
                                std::to_string(modbus::kHighestBusAddress) + ", not '" +
                                std::string(unit.substr(5)) + "'");
        plan.unit = static_cast<int>(*address);
    }
    // "unit=5" alone leaves plan.when as it was and only narrows the unit.
    if (unitFirst && comma == std::string_view::npos)
        return {};
    return parseWhen(when, plan);
}

com::Outcome<void> parseWhen(std::string_view text, FaultPlan& plan) {
    // "every" returns without touching plan.when or plan.at.
    if (text == "every")
        return {};
    if (text.starts_with("every=")) {
        const auto period = text::boundedNumber(text.substr(6), 1, 1'000'000'000);
        if (!period)
            return com::problem("@every= needs a number of requests from 1, not '" +
                                std::string(text.substr(6)) + "'");
        plan.when = FaultWhen::EveryNth;
        plan.at = *period;
        return {};
    }
    if (text.starts_with("block=")) {
        // The highest block is the integer quotient of the highest register by the block size.
        const auto block = text::boundedNumber(
            text.substr(6), 0, modbus::kHighestRegister / modbus::kRegistersPerBlock);
        if (!block)
            return com::problem(
                "@block= needs a block number from 0 to " +
                std::to_string(modbus::kHighestRegister / modbus::kRegistersPerBlock));
        plan.when = FaultWhen::Block;
        plan.at = *block;
        return {};
    }
    // A bare number picks one request: "@4" fires on the module's fourth request only.
    const auto nth = text::boundedNumber(text, 1, 1'000'000'000);
    if (!nth)
        return com::problem("@" + std::string(text) +
                            " is not every, every=N, a request number from 1, block=B or unit=U");
    plan.when = FaultWhen::Nth;
    plan.at = *nth;
    return {};
}

com::Outcome<void> parseFault(std::string_view text, FaultPlan& plan) {
    const auto equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    const FaultKindRule* rule = ruleNamed(name);
    if (!rule)
        return com::problem("unknown fault '" + std::string(name) + "'");
    Fault fault{rule->kind, std::nullopt};
    if (equals != std::string_view::npos) {
        if (rule->argument == FaultArgument::None)
            return com::problem(std::string(name) + " takes no value");
        // A value is accepted only when the kind takes one and it lies within that kind's lowest
        // and highest.
        fault.argument = text::boundedNumber(text.substr(equals + 1), rule->lowest, rule->highest);
        if (!fault.argument)
            return com::problem(std::string(name) + "= needs a number from " +
                                std::to_string(rule->lowest) + " to " +
                                std::to_string(rule->highest) + ", not '" +
                                std::string(text.substr(equals + 1)) + "'");
    } else if (rule->argument == FaultArgument::Required) {
        return com::problem(std::string(name) + " needs a value: " + std::string(name) + "=N");
    }
    // Each kind may appear once in a plan, which lets faultOf return the first match.
    if (faultOf(plan, rule->kind))
        return com::problem(std::string(name) + " given twice");
    plan.faults.push_back(fault);
    return {};
}

} // namespace

com::Outcome<FaultPlan> parseFaultPlan(std::string_view text) {
    FaultPlan plan;
    plan.text = text;
    // The full text is kept in plan.text for the trace. Without '@', substr(0, npos) takes the
    // whole text as kinds.
    const auto at = text.find('@');
    if (at != std::string_view::npos)
        if (const auto when = parseWhenAndUnit(text.substr(at + 1), plan); !when)
            return com::problem(when.problem());
    std::string_view kinds = text.substr(0, at);
    for (;;) {
        const auto plus = kinds.find('+');
        // An empty piece, as in "late+", reaches parseFault as name "" and is rejected as an
        // unknown fault.
        if (const auto fault = parseFault(kinds.substr(0, plus), plan); !fault)
            return com::problem(fault.problem());
        if (plus == std::string_view::npos)
            break;
        kinds.remove_prefix(plus + 1);
    }
    // What is not sent cannot also be late, damaged or doubled.
    for (const FaultKind alone : {FaultKind::Silent, FaultKind::Close}) {
        const bool others = std::any_of(plan.faults.begin(), plan.faults.end(), [&](auto& f) {
            return f.kind != alone && !(alone == FaultKind::Close && f.kind == FaultKind::Late);
        });
        // "close+late" passes. "close+drip=5" fails with "close goes only with late", and
        // "silent+late" fails with "silent stands alone".
        if (faultOf(plan, alone) && others)
            return com::problem(std::string(nameOf(alone)) + (alone == FaultKind::Close
                                                                  ? " goes only with late"
                                                                  : " stands alone"));
    }
    return plan;
}

bool reaches(const FaultPlan& plan, int address) {
    return !plan.unit || *plan.unit == address;
}

bool selects(const FaultPlan& plan, long number, const modbus::Request& request) {
    switch (plan.when) {
    case FaultWhen::Every:
        return true;
    case FaultWhen::EveryNth:
        // number counts the module's requests from 1, so every=3 fires on 3, 6, 9 and so on.
        return number % plan.at == 0;
    case FaultWhen::Nth:
        return number == plan.at;
    case FaultWhen::Block: {
        if (!modbus::isServed(request.function) || request.count < 1)
            return false;
        const long from = modbus::kRegistersPerBlock * plan.at;
        const long to = from + modbus::kRegistersPerBlock;
        // The requested range [first, first+count) must overlap the block's range [B·size,
        // (B+1)·size). Functions that are not served, and counts below 1, never match.
        return request.first < to && request.first + request.count > from;
    }
    }
    return false;
}

const Fault* faultOf(const FaultPlan& plan, FaultKind kind) {
    for (const auto& fault : plan.faults)
        if (fault.kind == kind)
            return &fault;
    return nullptr;
}

unsigned damageAnswer(const FaultPlan& plan, modbus::Framing framing,
                      std::vector<std::uint8_t>& frame) {
    unsigned played = 0;
    const auto has = [&](FaultKind kind) {
        const Fault* fault = faultOf(plan, kind);
        if (fault)
            played |= 1u << static_cast<unsigned>(kind);
        return fault;
    };
    const std::size_t header = modbus::headerLength(framing);
    // A frame no longer than its header is left alone, and no kinds are reported.
    if (frame.size() <= header)
        return played;
    // The unit byte sits just before the header ends. Address A becomes A % kHighestBusAddress +
    // kLowestBusAddress.
    if (has(FaultKind::Unit))
        frame[header - 1] = static_cast<std::uint8_t>(
            frame[header - 1] % modbus::kHighestBusAddress + modbus::kLowestBusAddress);
    if (has(FaultKind::Function)) {
        const int function = frame[header];
        // The exception bit is kept and the low seven bits f become f % 0x7F + 1: 0x03 becomes
        // 0x04 and 0x7F becomes 0x01, so 0x83 becomes 0x84.
        frame[header] = static_cast<std::uint8_t>((function & modbus::kExceptionBit) |
                                                  ((function & 0x7F) % 0x7F + 1));
    }
    // resealRtu runs after the unit and function changes but before flip, truncate, extra and
    // twice, so those later changes are not covered by it.
    if (framing == modbus::Framing::Rtu &&
        (faultOf(plan, FaultKind::Unit) || faultOf(plan, FaultKind::Function)))
        resealRtu(frame);
    if (const Fault* flip = faultOf(plan, FaultKind::Flip)) {
        // Without a value, flip inverts the last byte before the checksum: an 8-byte frame with a
        // 2-byte checksum has byte 5 flipped. A position past the end flips nothing and is not
        // reported.
        const std::size_t at = flip->argument ? static_cast<std::size_t>(*flip->argument)
                                              : frame.size() - modbus::checksumLength(framing) - 1;
        if (at < frame.size()) {
            frame[at] ^= 0xFF;
            played |= 1u << static_cast<unsigned>(FaultKind::Flip);
        }
    }
    if (const Fault* truncate = has(FaultKind::Truncate))
        frame.resize(frame.size() -
                     std::min(frame.size(), static_cast<std::size_t>(*truncate->argument)));
    if (has(FaultKind::Extra))
        frame.push_back(0x00);
    if (has(FaultKind::Twice)) {
        // once is fixed before the loop, so only the original bytes are copied and not the ones
        // just appended; the copy carries all damage done so far.
        const std::size_t once = frame.size();
        for (std::size_t i = 0; i < once; ++i)
            frame.push_back(frame[i]);
    }
    // Leading zeros go on last and only for RTU, so they sit ahead of any doubled frame.
    if (framing == modbus::Framing::Rtu && zerosOf(plan) > 0) {
        frame.insert(frame.begin(), static_cast<std::size_t>(zerosOf(plan)), 0x00);
        played |= 1u << static_cast<unsigned>(FaultKind::Zeros);
    }
    return played;
}

int zerosOf(const FaultPlan& plan) {
    const Fault* zeros = faultOf(plan, FaultKind::Zeros);
    // zeros given without a value means one zero byte.
    return zeros ? zeros->argument.value_or(1) : 0;
}

} // namespace simulator
