#pragma once
// Every frame the driver's links send and receive, as trace lines (driver/Trace.h), for a
// program that traces its own traffic. Nothing is traced until a sink is set; the sink is called
// on the thread that uses the driver.

#include "modbus/Frame.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace driver {

// Each line without its newline; an empty sink ends the tracing.
using TraceSink = std::function<void(std::string_view line)>;
void setTraceSink(TraceSink sink);

// For the link: a request as it was sent, or what came back to `request`, bytes as received.
void traceRequestSent(modbus::Framing framing, std::span<const std::uint8_t> request);
void traceAnswerReceived(modbus::Framing framing, std::span<const std::uint8_t> request,
                         std::span<const std::uint8_t> answer);
// Bytes received that are no answer to the request awaited, with what the link made of them.
void traceFrameReceived(modbus::Framing framing, std::span<const std::uint8_t> bytes,
                        const std::string& meaning);

} // namespace driver
