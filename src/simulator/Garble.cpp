#include "simulator/Garble.h"

#include <algorithm>

namespace simulator {

namespace {

std::uint16_t crcStep(std::uint16_t crc, std::uint8_t byte) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                        : static_cast<std::uint16_t>(crc >> 1);
    return crc;
}

} // namespace

void Noise::replace(std::vector<std::uint8_t>& frame, int unit) {
    const std::size_t size = std::min(frame.size(), crcs_.size());
    frame.resize(size);
    const auto avoid = [unit](std::uint8_t byte) {
        return static_cast<std::uint8_t>(byte == unit ? byte + 1 : byte);
    };
    // The answer's own bits, scrambled as a receiver at another rate samples them.
    for (std::size_t i = 0; i < size; ++i)
        frame[i] = avoid(static_cast<std::uint8_t>((frame[i] ^ 0xA5) * 0x1D + i));
    if (size > 0)
        frame[0] = static_cast<std::uint8_t>(kNoiseFirstByte | (frame[0] & 0x07));
    if (size > 1)
        frame[1] = unit == kNoiseFunction ? kNoiseFunction - 1 : kNoiseFunction;
    // crcs_[s] is the CRC of frame[s, end - 2): the run [s, end) fits when its last two bytes
    // are that CRC, low byte first. Only the last byte of the runs ending at `end` is changed
    // while they are checked, which leaves every shorter run as it was.
    for (std::size_t end = 2; end <= size; ++end) {
        for (std::size_t s = 0; s + 2 < end; ++s)
            crcs_[s] = crcStep(crcs_[s], frame[end - 3]);
        crcs_[end - 2] = 0xFFFF;
        for (bool fits = end >= 4; fits;) {
            fits = false;
            for (std::size_t s = 0; s + 4 <= end && !fits; ++s)
                fits = frame[end - 2] == (crcs_[s] & 0xFF) && frame[end - 1] == crcs_[s] >> 8;
            // At most end - 3 values are ruled out, and the unit: one of 256 is left.
            if (fits)
                frame[end - 1] = avoid(static_cast<std::uint8_t>(frame[end - 1] + 1));
        }
    }
}

void overlapAnswers(std::vector<std::uint8_t>& line, std::span<const std::uint8_t> other) {
    const std::size_t both = std::min(line.size(), other.size());
    for (std::size_t i = 0; i < both; ++i)
        line[i] &= other[i];
    if (other.size() > line.size())
        line.insert(line.end(), other.begin() + static_cast<long>(both), other.end());
    const modbus::FrameLength cut =
        modbus::frameLength(modbus::Framing::Rtu, modbus::Direction::Answer, line);
    const std::size_t end =
        cut.state == modbus::FrameLength::State::Known && cut.bytes <= line.size() ? cut.bytes
                                                                                   : line.size();
    if (end < 4)
        return;
    const std::uint16_t crc = static_cast<std::uint16_t>(
        ~modbus::crc16(std::span<const std::uint8_t>(line).first(end - 2)));
    line[end - 2] = static_cast<std::uint8_t>(crc);
    line[end - 1] = static_cast<std::uint8_t>(crc >> 8);
}

} // namespace simulator
