/*
 * Writes answer frames into a buffer the caller reuses, and recomputes an RTU frame's CRC after
 * its bytes were changed.
 */
#include "simulator/Framing.h"

namespace simulator {

void buildAnswerFrame(std::vector<std::uint8_t>& frame, modbus::Framing framing,
                      std::span<const std::uint8_t> request, int unit,
                      std::span<const std::uint8_t> pdu) {
    frame.clear();
    // TCP answers echo the request's transaction id, its first two bytes high byte first (0x12
    // 0x34 gives 0x1234); RTU passes 0.
    const std::uint16_t transaction = framing == modbus::Framing::Tcp
                                          ? static_cast<std::uint16_t>(request[0] << 8 | request[1])
                                          : 0;
    modbus::appendAdu(frame, framing, unit, pdu, transaction);
}

void resealRtu(std::vector<std::uint8_t>& frame) {
    const std::uint16_t crc = modbus::crc16(std::span(frame).first(frame.size() - 2));
    // Stored low byte first, over every byte before them.
    frame[frame.size() - 2] = static_cast<std::uint8_t>(crc);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

} // namespace simulator
