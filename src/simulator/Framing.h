#pragma once
// The module's answer frames, built in a buffer that is kept from one request to the next.
// The framing rules themselves, and where the parts of a frame lie, are the protocol's.

#include "modbus/Frame.h"

#include <cstdint>
#include <span>
#include <vector>

namespace simulator {

// Replaces `frame` with the answer `pdu` to `request` as it travels.
void buildAnswerFrame(std::vector<std::uint8_t>& frame, modbus::Framing framing,
                      std::span<const std::uint8_t> request, int unit,
                      std::span<const std::uint8_t> pdu);
// Puts the right checksum on an RTU frame whose header or PDU was changed.
void resealRtu(std::vector<std::uint8_t>& frame);

} // namespace simulator
