#pragma once
// The modules on one link and the fault plans they answer by: a whole request frame and the line
// setting it was sent at go in; the answer's bytes, when and how they leave, and the trace's
// words come out. No descriptors: the poll loop sends what it says, the request fuzzer checks it.

#include "modbus/Frame.h"
#include "simulator/Clock.h"
#include "simulator/Fault.h"
#include "simulator/Garble.h"
#include "simulator/LineSetting.h"
#include "simulator/ModuleMemory.h"

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simulator {

// What one module played, for the exit report: counted as it was sent, not as it was planned.
struct ModuleCounts {
    long answers = 0; // frames it sent as an answer, exceptions among them (not noise)
    long exceptions = 0;
    std::array<long, kFaultKindCount> struck{}; // by FaultKind: the plans' kinds that acted
    long zeroBytes = 0;                         // sent before answers by `zeros`
};

struct Module {
    int address = 1;
    ModuleMemory memory;
    std::string flash;               // empty: none
    long requests = 0;               // addressed to it, at any setting, for the fault plans' @N
    std::optional<LineSetting> line; // the only one it reads requests at; none: any
    ModuleCounts counts;
};

// What becomes of one request. Its spans and words stay valid until the bus serves again.
struct Served {
    enum class Outcome {
        Ignored, // a broadcast, or no module's address: no answer, and no answer's trace line
        Silent,  // a module took it and sends nothing
        Answer,  // `answer` leaves from `start`, a byte each `drip` when that is not zero
        Close,   // the link is closed at `start` instead (RTU: a new pseudo-terminal)
    };
    Outcome outcome = Outcome::Ignored;
    std::span<const std::uint8_t> answer; // as it is sent, the plan's damage done
    Time start{};
    std::chrono::milliseconds drip{};
    int unit = -1;
    // The trace's words for the request's line and the answer's; empty when not tracing.
    std::string_view requestWords;
    std::string_view answerWords;
};

class Bus {
public:
    // `keep` is called for a module whose configuration a write asked it to keep in flash.
    // `trace` asks for the trace's words. Times of day count from `started`, for --live.
    Bus(std::span<Module> modules, std::span<const FaultPlan> faults, bool trace, Time started,
        std::function<void(const Module&)> keep);

    // `frame` is a whole request as a cutter gave it, received at `now`; its checksum fits.
    // `sent` is the line setting it came at: a module at another stays silent, or answers noise
    // by a plan. None (TCP: a gateway's serial side is at each module's setting) reaches every
    // module. Several modules at its address all take it, and their answers overlap.
    // Allocates nothing once its buffers have grown to the longest frame.
    Served serve(modbus::Framing framing, std::span<const std::uint8_t> frame, Time now,
                 const std::optional<LineSetting>& sent = std::nullopt);

private:
    struct Reply {
        Served::Outcome outcome;
        Time start;
        std::chrono::milliseconds drip;
    };
    // One module's own answer to a request for its address, in own_; its words appended.
    Reply reply(Module& module, modbus::Framing framing, std::span<const std::uint8_t> frame,
                const modbus::Request& request, Time now, const std::optional<LineSetting>& sent);

    // Counts what `reply` played: `damaged` as damageAnswer gave it.
    void count(ModuleCounts& counts, Served::Outcome outcome, const FaultPlan* plan,
               unsigned damaged) const;

    std::span<Module> modules_;
    std::span<const FaultPlan> faults_;
    bool trace_;
    Time started_;
    std::function<void(const Module&)> keep_;
    std::vector<std::uint8_t> pdu_;
    std::vector<std::uint8_t> own_;    // one module's answer
    std::vector<std::uint8_t> answer_; // what the line carries
    std::array<std::uint16_t, modbus::kMostRegistersRead> read_{};
    Noise noise_;
    std::string words_;
};

} // namespace simulator
