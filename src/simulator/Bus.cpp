#include "simulator/Bus.h"

#include "modbus/Request.h"
#include "modbus/Trace.h"
#include "simulator/Framing.h"

namespace simulator {

Bus::Bus(std::span<Module> modules, std::span<const FaultPlan> faults, bool trace, Time started,
         std::function<void(const Module&)> keep)
    : modules_(modules), faults_(faults), trace_(trace), started_(started), keep_(std::move(keep)) {
    pdu_.reserve(modbus::kLongestPdu);
    // Room for an answer sent twice with a byte more.
    answer_.reserve(2 * modbus::kLongestTcpFrame + 1);
    words_.reserve(256);
}

Module* Bus::moduleAt(int unit) {
    for (auto& module : modules_)
        if (module.address == unit)
            return &module;
    return nullptr;
}

Served Bus::serve(modbus::Framing framing, std::span<const std::uint8_t> frame, Time now) {
    Served served;
    served.unit = modbus::unitOf(framing, frame);
    const modbus::Request request = modbus::parseRequest(modbus::pduOf(framing, frame));
    const bool broadcast = framing == modbus::Framing::Rtu && served.unit == 0;
    Module* module = broadcast ? nullptr : moduleAt(served.unit);
    words_.clear();
    std::size_t requestWords = 0;
    if (trace_) {
        modbus::appendRequestMeaning(words_, request);
        requestWords = words_.size(); // the answer's line repeats them
        if (broadcast)
            words_ += ", broadcast: no answer";
        else if (!module)
            words_ += ", not this module: no answer";
    }
    if (!module) {
        served.requestWords = words_;
        if (broadcast && modbus::isWrite(request))
            for (auto& m : modules_)
                if (!m.memory.check(request) && m.memory.write(request.first, request.written()))
                    keep_(m);
        return served;
    }

    ++module->requests;
    const FaultPlan* plan = nullptr;
    for (const auto& p : faults_)
        if (!plan && selects(p, module->requests, request))
            plan = &p;
    const auto has = [plan](FaultKind kind) { return plan ? faultOf(*plan, kind) : nullptr; };
    // The delay as stored when the request arrives, before a write may change it.
    const auto delay = std::chrono::milliseconds(module->memory.answerDelayMilliseconds());

    pdu_.clear();
    if (const Fault* refusal = has(FaultKind::Exception))
        modbus::appendExceptionPdu(pdu_, request.function, *refusal->argument);
    else if (module->memory.answer(request, std::chrono::duration<double>(now - started_).count(),
                                   pdu_))
        keep_(*module);
    buildAnswerFrame(answer_, framing, frame, served.unit, pdu_);
    if (plan)
        damageAnswer(*plan, framing, answer_);

    const Fault* late = has(FaultKind::Late);
    const Fault* drip = has(FaultKind::Drip);
    served.start = now + delay + std::chrono::milliseconds(late ? *late->argument : 0);
    served.drip = std::chrono::milliseconds(drip ? *drip->argument : 0);
    served.outcome = has(FaultKind::Silent)  ? Served::Outcome::Silent
                     : has(FaultKind::Close) ? Served::Outcome::Close
                                             : Served::Outcome::Answer;
    if (served.outcome == Served::Outcome::Answer)
        served.answer = answer_;
    if (trace_) {
        modbus::appendAnswerMeaning(words_, pdu_);
        if (plan) {
            words_ += ", fault ";
            words_ += plan->text;
        }
        if (served.outcome == Served::Outcome::Silent)
            words_ += ": no answer";
        else if (served.outcome == Served::Outcome::Close)
            words_ += framing == modbus::Framing::Rtu
                          ? ": a new pseudo-terminal instead of an answer"
                          : ": connection closed instead of an answer";
        served.requestWords = std::string_view(words_).substr(0, requestWords);
        served.answerWords = words_;
    }
    return served;
}

} // namespace simulator
