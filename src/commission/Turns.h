#pragma once
// The order of the turns in a job that asks its units again and again (the trend's rounds, the
// bus's health): a unit that did not answer, or whose gateway answered for it that it is not
// reached (exception 10 or 11), is asked again only after every other unit has had its turn, so
// that one dead unit behind a gateway, which costs a whole answer timeout, holds up no other.

#include "com/Types.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace commission {

// Whether a failed call's status and message (the driver's) defer its unit.
bool defersTurn(HRESULT status, std::u16string_view message);

class Turns {
public:
    // Units 0 to `units` - 1, each round in this order but for those deferred.
    explicit Turns(std::size_t units);

    // The next round: every unit once, those not deferred in their own order first, then the
    // deferred ones, the first deferred first.
    std::vector<std::size_t> round() const;

    // What became of the unit's turn: `deferred` as defersTurn tells it; an answer ends it.
    void told(std::size_t unit, bool deferred);

private:
    std::size_t units_;
    std::vector<std::size_t> deferred_; // in the order they were deferred
};

} // namespace commission
