#pragma once
// `listen`: a live bus watched without sending, and its line setting found by listening; the
// listening is the engine's (commission/Listen.h). The lines, rows and objects it prints are
// here for the tests as well.

#include "commission/Listen.h"
#include "vordctl/Options.h"
#include "vordctl/Streams.h"

#include <string>

namespace vordctl {

int listenCommand(const GlobalOptions& global, const ListenOptions& options, Streams streams);

// One thing heard, each without its newline: a line for a reader at a terminal (local time),
// one JSON object, one CSV row under csvHeader (UTC times).
std::string heardLine(const commission::HeardEvent& event);
std::string heardJson(const commission::HeardEvent& event);
std::string csvHeader();
std::string heardCsv(const commission::HeardEvent& event);

// The counts so far or at the end: a table a unit and a line of the bytes, or one JSON object.
std::string countsTable(const commission::ListenReport& report);
std::string countsJson(const commission::ListenReport& report, bool final);

// What --detect found: "9600/8/1/O (stop bits 1 or 2): units 3, 7 polled"; none when nothing
// framed.
std::optional<std::string> detectedLine(const commission::DetectReport& report);

} // namespace vordctl
