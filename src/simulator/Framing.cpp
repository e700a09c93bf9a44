#include "simulator/Framing.h"

namespace simulator {

void buildAnswerFrame(std::vector<std::uint8_t>& frame, Framing framing,
                      std::span<const std::uint8_t> request, int unit,
                      std::span<const std::uint8_t> pdu) {
    frame.clear();
    if (framing == Framing::Tcp) {
        const std::size_t length = pdu.size() + 1;
        for (const std::uint8_t byte :
             {request[0], request[1], std::uint8_t{0}, std::uint8_t{0},
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)})
            frame.push_back(byte);
    }
    frame.push_back(static_cast<std::uint8_t>(unit));
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    if (framing == Framing::Rtu) {
        frame.resize(frame.size() + 2);
        resealRtu(frame);
    }
}

void resealRtu(std::vector<std::uint8_t>& frame) {
    const std::uint16_t crc = driver::crc16(std::span(frame).first(frame.size() - 2));
    frame[frame.size() - 2] = static_cast<std::uint8_t>(crc);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

} // namespace simulator
