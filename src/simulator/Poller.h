#pragma once
// A foreign master on the simulated line, as a PLC that polls modules beside the technician's
// tools: a plan of reads and writes, each at its own period, one request on the wire at a time.
// Pure and driven by the caller's clock, so that tests give it any times they like.

#include "com/Outcome.h"
#include "modbus/Frame.h"
#include "simulator/Clock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simulator {

// One step of a plan: "read 2@3,7 every 100ms" reads block 2 of units 3 and 7, one after the
// other, and starts over 100 ms after it began; every 0ms starts over as soon as it is through.
struct PollStep {
    bool write = false;
    int block = 2;
    std::vector<int> units;
    std::chrono::milliseconds every{0};
    bool operator==(const PollStep&) const = default;
};

// The longest period a step may have.
inline constexpr std::chrono::milliseconds kLongestPollPeriod{3'600'000};
// How long the poller waits for an answer before it counts none, as a PLC's usual setting.
inline constexpr std::chrono::milliseconds kPollerAnswerTimeout{500};

// "read|write BLOCK@UNITS every PERIOD" steps separated by ';': BLOCK 1 (the configuration), 2
// (the inputs) or 3 (the outputs), only 3 written; UNITS a comma list of addresses and ranges
// such as 3-5; PERIOD in ms or s.
com::Outcome<std::vector<PollStep>> parsePollPlan(std::string_view text);

class Poller {
public:
    Poller(std::vector<PollStep> plan, Clock::duration characterTime,
           Clock::duration answerTimeout);

    // The request to put on the wire now, or none; lowers `wake` to when one is next due, or to
    // when the awaited answer times out. Never while an answer is awaited: until the answer is
    // whole, or answerTimeout has passed since the request ended. The bytes hold until the next
    // call.
    std::optional<std::span<const std::uint8_t>> due(Time now, Time& wake);

    // Every byte the poller's end receives (the wire without its own writes), at `now`.
    void heard(std::span<const std::uint8_t> bytes, Time now);

    // "poller: 120 requests, 118 answers, 2 no answers, 0 exceptions": an exception is not
    // counted among the answers, nor is a request still awaiting its answer.
    std::string summary() const;

    long requests() const { return requests_; }
    long answers() const { return answers_; }
    long noAnswers() const { return noAnswers_; }
    long exceptions() const { return exceptions_; }

private:
    struct StepState {
        PollStep step;
        std::optional<Time> lastStart; // none: due at once
        Time lastEnd{};                // when its last round was through
        std::size_t next = 0;          // the unit asked next; 0: no round under way
        long rounds = 0;               // rounds begun, for written values that go by
    };

    // The answer is in or timed out; the line takes no request before `lineFree`.
    void finishAwait(Time lineFree);
    void startRequest(std::size_t step, Time now);
    std::vector<std::uint8_t> requestFor(StepState& state, int unit);
    Time dueAt(const StepState& state) const;
    // What the answer says, once a whole one to the request lies among the bytes heard.
    std::optional<modbus::AnswerCheck::Outcome> answerOutcome() const;

    std::vector<StepState> steps_;
    Clock::duration characterTime_;
    Clock::duration answerTimeout_;

    std::vector<std::uint8_t> request_;
    std::vector<std::uint8_t> heard_;
    bool awaiting_ = false;
    std::optional<std::size_t> asking_; // the step whose round is under way
    Time deadline_{};                   // when the awaited answer times out
    Time lineFree_{};                   // no request before the line has been silent long enough

    long requests_ = 0;
    long answers_ = 0;
    long noAnswers_ = 0;
    long exceptions_ = 0;
};

} // namespace simulator
