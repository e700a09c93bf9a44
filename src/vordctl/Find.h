#pragma once
// `find` (every link, every setting) and the words it shares with the other commands that sweep
// (scan, cabinet init): the sweep itself is the engine's (commission/Sweep.h).

#include "commission/Sweep.h"
#include "plan/Cabinet.h"
#include "vordctl/Options.h"
#include "vordctl/Streams.h"

#include <string>

namespace vordctl {

int findCommand(const GlobalOptions& global, const FindOptions& options, Streams streams);

// Sweeps the links the options name as find does, with its progress lines on a terminal and,
// when `printModules`, each module on standard output as it is found; the addresses of
// `cabinet`'s modules, when one is given, go first with the likely ones. Watch for interrupts
// around it (vordctl/Interrupt.h).
commission::Findings::Snapshot findOnLinks(const GlobalOptions& global, const FindOptions& options,
                                           Streams streams, bool printModules,
                                           const plan::Cabinet* cabinet = nullptr);
// With --ports, the serial devices of this machine that are not swept and why, one line each on
// standard error, "vordctl COMMAND: ...".
void reportPassedOverPorts(const FindOptions& options, const std::string& command, Streams streams);
// The collisions, hints and failed links on standard error, "vordctl COMMAND: ...".
void reportSweep(const commission::Findings::Snapshot& found, const std::string& command,
                 Streams streams);
// Why a sweep found nothing, in words true of what was asked: no module answered, or no link
// could be opened (each named by reportSweep), or some could not.
std::string nothingFoundWords(const commission::Findings::Snapshot& found);
// What was heard at the collision and what to do about it.
std::string collisionWords(const commission::FoundCollision& collision);
// An answer time as the sweep's lines give it: "12.3".
std::string millisecondsText(double ms);

} // namespace vordctl
