/*
 * Keeps one process-wide trace sink and turns each frame a link reports into a timestamped trace
 * line passed to it. Each public trace call checks the sink first, so no request is parsed or
 * described while tracing is off. emit stamps every line from one shared clock and tags it with
 * the unit read from the frame.
 */
#include "driver/LinkTrace.h"

#include "modbus/Request.h"
#include "modbus/Trace.h"

namespace driver {

namespace {

// A function-local static exists before its first use, so setting or checking the sink works
// whenever it is first called.
TraceSink& sink() {
    static TraceSink current;
    return current;
}

void emit(modbus::Framing framing, bool received, std::span<const std::uint8_t> frame,
          const std::string& meaning) {
    static modbus::TraceClock clock;
    sink()(modbus::traceLine(clock.stamp(), framing, received, frame,
                             modbus::unitOf(framing, frame), meaning));
}

} // namespace

void setTraceSink(TraceSink newSink) {
    sink() = std::move(newSink);
}

void traceRequestSent(modbus::Framing framing, std::span<const std::uint8_t> request) {
    if (sink())
        emit(framing, false, request,
             modbus::describeRequest(modbus::parseRequest(modbus::pduOf(framing, request))));
}

void traceAnswerReceived(modbus::Framing framing, std::span<const std::uint8_t> request,
                         std::span<const std::uint8_t> answer) {
    if (sink())
        emit(framing, true, answer,
             modbus::describeAnswer(modbus::parseRequest(modbus::pduOf(framing, request)),
                                    modbus::pduOf(framing, answer)));
}

void traceFrameReceived(modbus::Framing framing, std::span<const std::uint8_t> bytes,
                        const std::string& meaning) {
    if (sink())
        emit(framing, true, bytes, meaning);
}

} // namespace driver
