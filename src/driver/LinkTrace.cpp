#include "driver/LinkTrace.h"

#include "driver/Request.h"
#include "driver/Trace.h"

namespace driver {

namespace {

TraceSink& sink() {
    static TraceSink current;
    return current;
}

void emit(Framing framing, bool received, std::span<const std::uint8_t> frame,
          const std::string& meaning) {
    static TraceClock clock;
    sink()(traceLine(clock.stamp(), framing, received, frame, unitOf(framing, frame), meaning));
}

} // namespace

void setTraceSink(TraceSink newSink) {
    sink() = std::move(newSink);
}

void traceRequestSent(Framing framing, std::span<const std::uint8_t> request) {
    if (sink())
        emit(framing, false, request, describeRequest(parseRequest(pduOf(framing, request))));
}

void traceAnswerReceived(Framing framing, std::span<const std::uint8_t> request,
                         std::span<const std::uint8_t> answer) {
    if (sink())
        emit(framing, true, answer,
             describeAnswer(parseRequest(pduOf(framing, request)), pduOf(framing, answer)));
}

} // namespace driver
