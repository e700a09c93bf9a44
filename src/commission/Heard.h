#pragma once
// What listen makes of the frames it hears, apart from the line: an exchange told in the
// module's terms, the counts per unit, and which setting detect settles on. Pure, so that
// each is tested on frames and times chosen by the test.

#include "commission/Listen.h"

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace commission {

// Registers from `first` named as the module names what they hold: the fields of its blocks
// that they cover whole, in the order they lie, and "register N" with its value for a register
// that holds no byte of such a field. `block` is set to the block's name, or left empty when
// `first` lies in none of the module's blocks.
std::vector<HeardValue> valuesOf(int first, std::span<const std::uint16_t> registers,
                                 std::string& block);

// An exchange as the module's terms tell it; the wall clock is the caller's to set.
HeardEvent eventOf(const modbus::HeardExchange& exchange);
// Bytes that made no frame.
HeardEvent eventOf(const modbus::HeardFrame& undecoded);

// The counts of the events heard so far. Keeps the most recent kKeptTimes times per unit for
// its medians, so that a watch of days takes no more memory than one of minutes.
class UnitTally {
public:
    static constexpr std::size_t kKeptTimes = 1024;

    void take(const HeardEvent& event);
    // The units in order of number; bytes and the time listened are the caller's to set.
    ListenReport report() const;

private:
    struct Recent {
        std::vector<std::chrono::microseconds> times;
        std::size_t next = 0; // where the next time goes once `times` is full
        void add(std::chrono::microseconds time);
    };
    struct Unit {
        UnitCounts counts;
        Recent answerTimes;
        Recent periods;
        std::optional<modbus::HeardClock::time_point> lastRequest;
    };
    Unit& unit(int number);

    std::map<int, Unit> units_;
    long undecoded_ = 0;
};

// Whether what was heard at one setting is a bus's traffic at that setting: whole frames, and
// clearly more bytes in them than lost.
bool settingFrames(const SettingHeard& heard);

// What detect found from the settings tried so far, `settings` being all it was to try: the
// first that frames, and whether its stop bits stay open.
DetectReport detectReport(std::vector<SettingHeard> tried,
                          const std::vector<device::LineSetting>& settings);

} // namespace commission
