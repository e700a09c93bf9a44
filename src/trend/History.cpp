#include "trend/History.h"

#include <algorithm>

namespace trend {

namespace {

// Fine enough that readings a link gives never share a slot before the first merge.
constexpr Clock::duration kFinestWidth = std::chrono::microseconds(1);

void fold(Slot& into, const Slot& from) {
    for (std::size_t k = 0; k < into.least.size(); ++k) {
        into.least[k] = std::min(into.least[k], from.least[k]);
        into.most[k] = std::max(into.most[k], from.most[k]);
    }
    into.count += from.count;
    into.earliest = std::min(into.earliest, from.earliest);
    if (from.last.taken >= into.last.taken)
        into.last = from.last;
}

} // namespace

History::History(Clock::duration span, std::size_t capacity)
    : span_(span), capacity_(std::max<std::size_t>(capacity, 2)), width_(kFinestWidth) {}

void History::add(const Reading& reading) {
    if (slots_.empty())
        origin_ = reading.taken;
    const std::int64_t index = std::max<std::int64_t>((reading.taken - origin_) / width_, 0);
    if (!slots_.empty() && index <= slots_.back().index) {
        Slot& slot = slots_.back();
        for (std::size_t k = 0; k < slot.least.size(); ++k) {
            slot.least[k] = std::min(slot.least[k], reading.values[k]);
            slot.most[k] = std::max(slot.most[k], reading.values[k]);
        }
        ++slot.count; // its earliest stays: a reading from a clock set back has no place before
        if (reading.taken >= slot.last.taken)
            slot.last = reading;
    } else {
        slots_.push_back(Slot{index, reading.taken, reading, reading.values, reading.values, 1});
    }
    // A slot goes once all of its time is older than the span before the newest reading.
    const auto newest = slots_.back().last.taken;
    while (slots_.size() > 1 && origin_ + (slots_.front().index + 1) * width_ <= newest - span_)
        slots_.pop_front();
    // Readings far apart in slots of the finest width take several doublings to share one.
    while (slots_.size() > capacity_)
        merge();
}

void History::merge() {
    width_ *= 2;
    std::deque<Slot> merged;
    for (Slot& slot : slots_) {
        slot.index /= 2;
        if (!merged.empty() && merged.back().index == slot.index)
            fold(merged.back(), slot);
        else
            merged.push_back(slot);
    }
    slots_ = std::move(merged);
}

std::vector<Reading> History::readings() const {
    std::vector<Reading> readings;
    readings.reserve(slots_.size());
    for (const Slot& slot : slots_)
        readings.push_back(slot.last);
    return readings;
}

} // namespace trend
