#pragma once
// Start-up, the event loop and shutdown of vord-trend.

#include "com/Outcome.h"
#include "plan/Cabinet.h"
#include "trend/Options.h"
#include "trend/Window.h"

#include <string>
#include <vector>

namespace trend {

// The buses to read for the modules of `tags` in the cabinet (every module when none is given),
// each bus once, its modules in the order of the tags or of the file; the problem names a tag
// the cabinet does not have.
com::Outcome<std::vector<Bus>> cabinetBuses(const plan::Cabinet& cabinet,
                                            const std::vector<std::string>& tags,
                                            std::chrono::milliseconds interval);

// The buses the options ask for, or nothing with the message written to standard error and the
// exit status in `status`: 1 for a cabinet file that does not read, 2 for a tag it lacks.
std::optional<std::vector<Bus>> busesOf(const Options& options, int& status);

// The window until it is closed or the program is sent SIGINT or SIGTERM, which close the
// lines as a closed window does: 0, or 128 and the signal's number, as a shell reports it.
int run(int argc, char** argv, std::vector<Bus> buses, Clock::duration span);

} // namespace trend
