#pragma once
// Fault plans: what the module does wrong, and to which requests. A plan is written
//
//   KIND[=ARG][+KIND[=ARG]...][@WHEN]      e.g.  late=1500@3   flip=4+twice@block=1
//
// WHEN is `every` (the default), `every=N` (the module's requests N, 2N, 3N, ...), N (only the
// module's Nth request, from 1) or `block=B` (requests that touch block B), and `unit=U` before
// or after it, a comma between, keeps the plan to the module at address U. Every kind but
// `exception` and `noise` changes the answer to a request that the module carried out; `exception`
// answers instead, and the request is not carried out; `noise` acts only on a request that the
// module could not read, sent at a line setting not its own, and does nothing at its own.

#include "com/Outcome.h"
#include "modbus/Request.h"
#include "simulator/Framing.h"

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simulator {

enum class FaultKind {
    Silent,
    Late,
    Twice,
    Flip,
    Truncate,
    Extra,
    Drip,
    Unit,
    Function,
    Exception,
    Close,
    Noise,
    Zeros
};

enum class FaultArgument { None, Optional, Required };

struct FaultKindRule {
    FaultKind kind;
    std::string_view name;
    FaultArgument argument;
    int lowest, highest; // of the argument
    std::string_view does;
};

inline constexpr FaultKindRule kFaultKinds[] = {
    {FaultKind::Silent, "silent", FaultArgument::None, 0, 0, "no answer"},
    {FaultKind::Late, "late", FaultArgument::Required, 0, 600000, "the answer MS ms late"},
    {FaultKind::Twice, "twice", FaultArgument::None, 0, 0, "the answer sent twice"},
    {FaultKind::Flip, "flip", FaultArgument::Optional, 0, 299,
     "byte N of the answer frame inverted (default its last data byte)"},
    {FaultKind::Truncate, "truncate", FaultArgument::Required, 1, 299,
     "the answer's last N bytes not sent"},
    {FaultKind::Extra, "extra", FaultArgument::None, 0, 0, "one byte more after the answer"},
    {FaultKind::Drip, "drip", FaultArgument::Required, 1, 60000,
     "each byte of the answer MS ms after the previous"},
    {FaultKind::Unit, "unit", FaultArgument::None, 0, 0, "the answer from another unit id"},
    {FaultKind::Function, "function", FaultArgument::None, 0, 0,
     "the answer with another function code"},
    {FaultKind::Exception, "exception", FaultArgument::Required, 1, 255,
     "Modbus exception CODE instead, the request not carried out"},
    {FaultKind::Close, "close", FaultArgument::None, 0, 0,
     "the link closed instead of an answer (RTU: a new pseudo-terminal)"},
    {FaultKind::Noise, "noise", FaultArgument::None, 0, 0,
     "at a line setting not the module's own, bytes that make no frame instead of silence"},
    {FaultKind::Zeros, "zeros", FaultArgument::Optional, 1, 16,
     "N zero bytes (default 1) right before the RTU answer, as the turnaround of an unbiased line "
     "leaves them"},
};

inline constexpr std::size_t kFaultKindCount = std::size(kFaultKinds);

constexpr bool faultKindsInOrder() {
    for (std::size_t i = 0; i < kFaultKindCount; ++i)
        if (static_cast<std::size_t>(kFaultKinds[i].kind) != i)
            return false;
    return true;
}
static_assert(faultKindsInOrder(), "kFaultKinds holds each kind at its own value, for counting");

struct Fault {
    FaultKind kind;
    std::optional<int> argument;
};

enum class FaultWhen { Every, EveryNth, Nth, Block };

struct FaultPlan {
    std::vector<Fault> faults; // each kind at most once, in the order written
    FaultWhen when = FaultWhen::Every;
    long at = 0;             // the request number, the period in requests or the block
    std::optional<int> unit; // the only module it reaches; none: every one
    std::string text;        // as written, for the trace
};

// The plan, or the reason it cannot be run.
com::Outcome<FaultPlan> parseFaultPlan(std::string_view text);

// Whether the plan is for the module at `address` at all.
bool reaches(const FaultPlan& plan, int address);
// `number` counts the requests the module received, from 1.
bool selects(const FaultPlan& plan, long number, const modbus::Request& request);

const Fault* faultOf(const FaultPlan& plan, FaultKind kind);
// How many zero bytes the plan puts before an answer.
int zerosOf(const FaultPlan& plan);

// The answer frame as the plan's byte faults leave it: unit and function (with a checksum that
// fits them), then flip, truncate, extra, twice, and the zeros before it all (RTU only: a
// gateway's serial side passes over them).
// Gives the kinds that changed the frame, a bit (1 << kind) each.
unsigned damageAnswer(const FaultPlan& plan, modbus::Framing framing,
                      std::vector<std::uint8_t>& frame);

} // namespace simulator
