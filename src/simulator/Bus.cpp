/*
 * Turns one request frame into what the link carries back. serve finds the modules at the frame's
 * unit and asks reply for each one's own answer in own_. It merges those answers into answer_,
 * overlapping them when several answer at once. reply takes the first matching fault plan, times
 * the answer from the stored delay plus any late fault, builds the answer or exception frame, lets
 * the plan damage it, and decides whether it is sent, withheld or replaced by a close; count then
 * tallies what was played. The returned Served views words_ and answer_, so its contents change on
 * the next serve.
 */
#include "simulator/Bus.h"

#include "modbus/Request.h"
#include "modbus/Trace.h"
#include "simulator/Framing.h"

#include <algorithm>
#include <charconv>

namespace simulator {

namespace {

void appendNumber(std::string& out, long value) {
    char digits[20];
    // Twenty characters hold any 64-bit long with its sign. to_chars returns the end of what it
    // wrote.
    out.append(digits, std::to_chars(digits, std::end(digits), value).ptr);
}

} // namespace

Bus::Bus(std::span<Module> modules, std::span<const FaultPlan> faults, bool trace, Time started,
         std::function<void(const Module&)> keep)
    : modules_(modules), faults_(faults), trace_(trace), started_(started), keep_(std::move(keep)) {
    pdu_.reserve(modbus::kLongestPdu);
    // Room for an answer sent twice with a byte more.
    own_.reserve(2 * modbus::kLongestTcpFrame + 1);
    answer_.reserve(2 * modbus::kLongestTcpFrame + 1);
    words_.reserve(512);
}

Served Bus::serve(modbus::Framing framing, std::span<const std::uint8_t> frame, Time now,
                  const std::optional<LineSetting>& sent) {
    Served served;
    served.unit = modbus::unitOf(framing, frame);
    const modbus::Request request = modbus::parseRequest(modbus::pduOf(framing, frame));
    // Only RTU treats unit 0 as a broadcast. Over TCP, unit 0 is matched against module addresses
    // like any other unit.
    const bool broadcast = framing == modbus::Framing::Rtu && served.unit == 0;
    const auto reached =
        broadcast ? 0 : std::count_if(modules_.begin(), modules_.end(), [&](const Module& m) {
            return m.address == served.unit;
        });
    words_.clear();
    std::size_t requestWords = 0;
    if (trace_) {
        modbus::appendRequestMeaning(words_, request);
        // The answer line reuses the whole of words_, so it begins with the request's meaning, and
        // requestWords marks where that prefix ends.
        requestWords = words_.size(); // the answer's line repeats them
        if (broadcast)
            words_ += ", broadcast: no answer";
        else if (reached == 0)
            words_ += ", not this module: no answer";
    }
    // The outcome stays Ignored here. The request line carries the reason, such as ", broadcast:
    // no answer".
    if (reached == 0) {
        served.requestWords = words_;
        if (broadcast && modbus::isWrite(request))
            for (auto& m : modules_)
                // A broadcast at another setting is as unreadable as a request to the module.
                if ((!sent || !m.line || *sent == *m.line) && !m.memory.check(request) &&
                    m.memory.write(request.first, request.written()))
                    keep_(m);
        return served;
    }

    // Each module at the address answers on its own; the line carries what they send at once.
    bool closing = false;
    int answers = 0;
    int nth = 0;
    for (auto& module : modules_) {
        if (module.address != served.unit)
            continue;
        if (trace_ && reached > 1) {
            words_ += "; module ";
            appendNumber(words_, module.address);
            words_ += " #";
            appendNumber(words_, ++nth);
        }
        const Reply r = reply(module, framing, frame, request, now, sent);
        // With a single module its start is kept even when it is silent, so the trace can still
        // say when.
        if (reached == 1)
            served.start = r.start; // for a silent one's trace too
        if (r.outcome == Served::Outcome::Close) {
            served.start = closing ? std::min(served.start, r.start) : r.start;
            closing = true;
        } else if (r.outcome == Served::Outcome::Answer && !closing) {
            // The first answer is copied whole and later ones are overlapped onto it. start and
            // drip follow whichever module starts earliest.
            if (answers++ == 0) {
                answer_.assign(own_.begin(), own_.end());
                served.start = r.start;
                served.drip = r.drip;
            } else {
                overlapAnswers(answer_, own_);
                if (r.start < served.start) {
                    served.start = r.start;
                    served.drip = r.drip;
                }
            }
        }
    }
    // Close takes precedence over Answer, which takes precedence over Silent, even when some
    // answers were merged before a close.
    served.outcome = closing       ? Served::Outcome::Close
                     : answers > 0 ? Served::Outcome::Answer
                                   : Served::Outcome::Silent;
    if (answers > 1 && !closing && trace_) {
        words_ += "; ";
        appendNumber(words_, answers);
        words_ += " answers at once";
    }
    if (answers > 1 && !closing && framing == modbus::Framing::Tcp) {
        // The gateway's serial side gets the garbled frame, drops it for its checksum, and
        // answers nothing, as for a unit that is not there.
        served.outcome = Served::Outcome::Silent;
        if (trace_)
            words_ += ": the gateway takes no answer from the line, no answer";
    } else if (answers > 1 && !closing && trace_) {
        words_ += ": they overlap, the checksum does not fit";
    }
    // answer is set only for an Answer, so a Silent or Close result carries no bytes.
    if (served.outcome == Served::Outcome::Answer)
        served.answer = answer_;
    if (trace_) {
        served.requestWords = std::string_view(words_).substr(0, requestWords);
        served.answerWords = words_;
    }
    return served;
}

Bus::Reply Bus::reply(Module& module, modbus::Framing framing, std::span<const std::uint8_t> frame,
                      const modbus::Request& request, Time now,
                      const std::optional<LineSetting>& sent) {
    const int unit = module.address;
    // The count rises before plan selection, so @N counts from 1 and includes requests sent at
    // another setting.
    ++module.requests;
    const FaultPlan* plan = nullptr;
    // The first plan in faults_ order that reaches this unit and selects this request wins; later
    // matching plans are ignored for it.
    for (const auto& p : faults_)
        if (!plan && reaches(p, unit) && selects(p, module.requests, request))
            plan = &p;
    const auto has = [plan](FaultKind kind) { return plan ? faultOf(*plan, kind) : nullptr; };
    // The delay as stored when the request arrives, before a write may change it.
    const auto delay = std::chrono::milliseconds(module.memory.answerDelayMilliseconds());
    const Fault* late = has(FaultKind::Late);
    const Fault* drip = has(FaultKind::Drip);
    // The start time is the request time plus the stored delay plus any late fault's milliseconds:
    // a 20 ms delay with late=100 starts at now + 120 ms. Drip sets the spacing between bytes.
    const Reply timed{Served::Outcome::Answer,
                      now + delay + std::chrono::milliseconds(late ? *late->argument : 0),
                      std::chrono::milliseconds(drip ? *drip->argument : 0)};
    const auto name = [&] {
        if (plan) {
            words_ += ", fault ";
            words_ += plan->text;
        }
    };
    const double seconds = std::chrono::duration<double>(now - started_).count();

    pdu_.clear();
    // A mismatch needs both settings to be set; if either is unset, the request is read normally.
    if (sent && module.line && *sent != *module.line) {
        // The module read bytes that make no request: it carries nothing out.
        if (trace_) {
            words_ += ", sent at ";
            device::appendSettingText(words_, *sent);
            words_ += ", module ";
            appendNumber(words_, unit);
            words_ += " is at ";
            device::appendSettingText(words_, *module.line);
        }
        if (!has(FaultKind::Noise)) {
            if (trace_)
                words_ += ": no answer";
            // Without a noise fault, a module at another setting returns Silent with no counts at
            // all, not even in struck.
            return {Served::Outcome::Silent, timed.start, timed.drip};
        }
        // As long as the answer it would give, which it does not carry out.
        if (const Fault* refusal = has(FaultKind::Exception))
            modbus::appendExceptionPdu(pdu_, request.function, *refusal->argument);
        else if (const auto refused = module.memory.check(request))
            modbus::appendExceptionPdu(pdu_, request.function, static_cast<int>(*refused));
        else
            modbus::appendAnswerPdu(pdu_, request, [&]() -> std::span<const std::uint16_t> {
                if (modbus::isWrite(request))
                    return {};
                const auto into = std::span(read_).first(static_cast<std::size_t>(request.count));
                module.memory.read(request.first, into, seconds);
                return into;
            }());
        buildAnswerFrame(own_, framing, frame, unit, pdu_);
        noise_.replace(own_, unit);
        ++module.counts.struck[static_cast<std::size_t>(FaultKind::Noise)];
        if (trace_) {
            name();
            words_ += ": noise instead of an answer";
        }
        return timed;
    }

    // An exception fault replaces the answer, and memory.answer is skipped, so a write under that
    // fault is not carried out.
    if (const Fault* refusal = has(FaultKind::Exception))
        modbus::appendExceptionPdu(pdu_, request.function, *refusal->argument);
    else if (module.memory.answer(request, seconds, pdu_))
        keep_(module);
    buildAnswerFrame(own_, framing, frame, unit, pdu_);
    // Damage applies only under a plan. The bitmask records which kinds acted, and count uses it.
    const unsigned damaged = plan ? damageAnswer(*plan, framing, own_) : 0;

    // The answer is already built and memory already changed, so a silent or closed write still
    // takes effect.
    const Served::Outcome outcome = has(FaultKind::Silent)  ? Served::Outcome::Silent
                                    : has(FaultKind::Close) ? Served::Outcome::Close
                                                            : Served::Outcome::Answer;
    count(module.counts, outcome, plan, damaged);
    if (trace_) {
        modbus::appendAnswerMeaning(words_, pdu_);
        name();
        if (outcome == Served::Outcome::Silent)
            words_ += ": no answer";
        else if (outcome == Served::Outcome::Close)
            words_ += framing == modbus::Framing::Rtu
                          ? ": a new pseudo-terminal instead of an answer"
                          : ": connection closed instead of an answer";
    }
    // Silent and Close return the timed start too, and serve uses it as the time of the close.
    return {outcome, timed.start, timed.drip};
}

void Bus::count(ModuleCounts& counts, Served::Outcome outcome, const FaultPlan* plan,
                unsigned damaged) const {
    const auto strike = [&](FaultKind kind) { ++counts.struck[static_cast<std::size_t>(kind)]; };
    // An exception is recognised by kExceptionBit in the first PDU byte, the function code.
    const bool exception = !pdu_.empty() && (pdu_[0] & modbus::kExceptionBit) != 0;
    if (outcome == Served::Outcome::Answer) {
        ++counts.answers;
        counts.exceptions += exception ? 1 : 0;
        for (std::size_t kind = 0; kind < kFaultKindCount; ++kind)
            if (damaged & (1u << kind))
                strike(static_cast<FaultKind>(kind));
        // Zero bytes are counted only when damageAnswer reports the Zeros bit, which happens for
        // RTU alone.
        if (damaged & (1u << static_cast<unsigned>(FaultKind::Zeros)))
            counts.zeroBytes += zerosOf(*plan);
    }
    if (!plan)
        return;
    const auto has = [plan](FaultKind kind) { return faultOf(*plan, kind) != nullptr; };
    if (outcome == Served::Outcome::Silent)
        strike(FaultKind::Silent);
    if (outcome == Served::Outcome::Close)
        strike(FaultKind::Close);
    if (outcome == Served::Outcome::Answer) {
        for (const FaultKind timed : {FaultKind::Late, FaultKind::Drip})
            if (has(timed))
                strike(timed);
        if (has(FaultKind::Exception))
            strike(FaultKind::Exception);
    } else if (outcome == Served::Outcome::Close && has(FaultKind::Late)) {
        strike(FaultKind::Late);
    }
}

} // namespace simulator
