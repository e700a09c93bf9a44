#pragma once
// What an RTU link passes over and what makes its answer doubtful, alike on a serial line and on
// a stream to a serial device server: frames carry no request number, so only the unit, the
// function and the request before tell a frame that is not this request's answer.

#include <cstdint>
#include <span>

namespace driver::rtu {

using Frame = std::span<const std::uint8_t>;

// Whether `answer` would pass every check as the answer to `request`.
bool satisfies(Frame request, Frame answer);

// A whole frame that is another unit's, or a late answer to the request before (`earlier`,
// empty when there was none) that this one's answer cannot be; its checksum must hold.
bool passesOver(Frame request, Frame earlier, Frame frame);
// Whether a frame that begins with `start` may still turn out to be one passed over.
bool mayPassOver(Frame request, Frame earlier, Frame start);

// `rest`, which came after the taken `answer`, begins with a second whole frame of the same
// unit that is not a copy of it: which of them is the module's cannot be told.
bool secondAnswer(Frame request, Frame answer, Frame rest);

} // namespace driver::rtu
