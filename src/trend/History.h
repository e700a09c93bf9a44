#pragma once
// What a plot holds of one module's readings: a span of time, not a count, in at most a fixed
// number of time slots, each keeping every channel's least and most, so that memory is bounded
// whatever the reading rate and no extreme is lost to the drawing.

#include "trend/Reader.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

namespace trend {

// The time a plot shows by default; `--span` changes it.
inline constexpr auto kDefaultSpan = std::chrono::minutes(10);
// Slots held at most: twice the columns of the widest plot a screen gives, so that each column
// has a slot of its own, and about a megabyte a module.
inline constexpr std::size_t kSlotCapacity = 4096;

using Values = std::array<std::int32_t, device::kInputCount>;

struct Slot {
    std::int64_t index = 0;       // since the first reading, in slot widths
    Clock::time_point earliest{}; // of its readings
    Reading last;                 // the latest reading in it, as it was read
    Values least{}, most{};
    std::int64_t count = 0; // readings in it
};

class History {
public:
    explicit History(Clock::duration span = kDefaultSpan, std::size_t capacity = kSlotCapacity);

    // A reading older than the newest held (a clock set back) joins the newest slot.
    void add(const Reading& reading);

    const std::deque<Slot>& held() const { return slots_; }
    bool empty() const { return slots_.empty(); }
    Clock::duration span() const { return span_; }
    // A slot's width: as fine as the first readings need, doubled each time the slots would
    // outnumber the capacity, so that a full span holds between half the capacity and all of it.
    Clock::duration slotWidth() const { return width_; }
    // The times of the oldest and the newest reading held.
    Clock::time_point first() const { return slots_.front().earliest; }
    Clock::time_point last() const { return slots_.back().last.taken; }
    // The readings that stand for the slots, one each, in time order: while no slot was merged
    // yet, every reading held.
    std::vector<Reading> readings() const;

private:
    void merge();

    Clock::duration span_;
    std::size_t capacity_;
    Clock::duration width_;
    Clock::time_point origin_; // the first reading's time; slot 0 starts there
    std::deque<Slot> slots_;
};

} // namespace trend
