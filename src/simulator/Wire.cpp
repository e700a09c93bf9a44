/*
 * Simulates the timing and collisions of a shared serial line. send() places each burst after its
 * own talker's earlier bursts and marks overlapping bursts of different talkers as garbled.
 * arrived() hands bursts out in order of end time once now has passed that end. readAt() gives
 * what a receiver reads of a burst.
 */
#include "simulator/Wire.h"

#include <algorithm>

namespace simulator {

Clock::duration characterTimeOf(const LineSetting& line) {
    if (line.baud <= 0)
        return Clock::duration::zero();
    // At 9600 baud with 8 data bits, even parity and one stop bit, a character is 11 bits, which
    // is about 1.15 ms.
    const int bits = 1 + line.dataBits + (line.parity == 'N' ? 0 : 1) + line.stopBits;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bits) / line.baud));
}

bool readsCleanly(const LineSetting& sent, const LineSetting& receiver) {
    return sent.baud == receiver.baud && sent.dataBits == receiver.dataBits &&
           sent.parity == receiver.parity;
}

void Wire::send(int talker, std::span<const std::uint8_t> bytes, Time now,
                const LineSetting& line) {
    if (bytes.empty())
        return;
    // A talker's bursts queue behind its own unfinished ones but not behind other talkers' bursts;
    // those overlap and garble instead.
    Time start = now;
    for (const auto& b : onLine_)
        if (b.talker == talker)
            start = std::max(start, b.end);
    Burst burst{talker, {bytes.begin(), bytes.end()}, line, start, {}, false};
    burst.end = start + characterTimeOf(line) * static_cast<long>(bytes.size());
    // A burst of no length in time (no speed known) drives the line at no moment.
    const auto drives = [](const Burst& b) { return b.start < b.end; };
    for (auto& b : onLine_)
        if (b.talker != talker && drives(b) && drives(burst) && b.start < burst.end &&
            burst.start < b.end)
            b.garbled = burst.garbled = true;
    onLine_.push_back(std::move(burst));
}

const Burst* Wire::arrived(Time now) {
    const auto first =
        std::min_element(onLine_.begin(), onLine_.end(),
                         [](const Burst& a, const Burst& b) { return a.end < b.end; });
    // The burst that ends first leaves first, so a short burst written later can overtake a long
    // one.
    if (first == onLine_.end() || first->end > now)
        return nullptr;
    arrived_ = std::move(*first);
    onLine_.erase(first);
    return &arrived_;
}

Time Wire::wake() const {
    Time next = Time::max();
    for (const auto& b : onLine_)
        next = std::min(next, b.end);
    return next;
}

std::span<const std::uint8_t> Wire::readAt(const Burst& burst, const LineSetting& receiver) {
    if (!burst.garbled && readsCleanly(burst.line, receiver))
        return burst.bytes;
    read_.clear();
    // Noise is made a frame's length at a time.
    std::vector<std::uint8_t> piece;
    // The burst is handled in pieces of at most kLongestRtuFrame bytes. Each piece is passed to
    // noise_ together with its first byte, and the pieces are joined in order.
    for (std::size_t at = 0; at < burst.bytes.size(); at += modbus::kLongestRtuFrame) {
        const auto n = std::min(modbus::kLongestRtuFrame, burst.bytes.size() - at);
        piece.assign(burst.bytes.begin() + static_cast<long>(at),
                     burst.bytes.begin() + static_cast<long>(at + n));
        noise_.replace(piece, piece.front());
        read_.insert(read_.end(), piece.begin(), piece.end());
    }
    return read_;
}

} // namespace simulator
