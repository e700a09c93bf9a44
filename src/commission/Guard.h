#pragma once
// Before a job sends on a serial line it listens: a line that another master polls (a PLC) gets
// no word from us, and what is no master's (a killed job's late answer, noise) is waited out so
// that our first request does not meet it. A TCP link has nothing to listen to.

#include "driver/Connection.h"
#include "driver/Errors.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace commission {

// The window a job listens for before it sends, unless told: long enough to hear a master
// that polls every second.
inline constexpr std::chrono::milliseconds kDefaultListenWindow{1000};

// Listens on `link` for `window`, then on until the line has been quiet for its frame gap (at
// most a second more). Another master's requests heard: what was heard. The line opens
// read-only at the link's own setting, a COMn port resolved as the driver resolves it; one
// that does not open throws text::Failure with the words the driver's opening would have had.
// `stop` ends the listening early, with what was heard so far.
std::optional<driver::OtherMasterHeard> listenForOtherMaster(const driver::Link& link,
                                                             std::chrono::milliseconds window,
                                                             const std::function<bool()>& stop = {});

// As above, throwing text::Failure with otherMasterText and `advice` when another master was
// heard. A window of 0 and a TCP link return at once.
void guardLine(const driver::Link& link, std::chrono::milliseconds window, std::string_view advice,
               const std::function<bool()>& stop = {});

} // namespace commission
