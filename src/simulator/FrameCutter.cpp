#include "simulator/FrameCutter.h"

#include <algorithm>

namespace simulator {

namespace {

using modbus::FrameLength;

// Gives up the bytes at the front that were given out: they were needed until now.
void forget(std::vector<std::uint8_t>& in, std::size_t& taken) {
    in.erase(in.begin(), in.begin() + static_cast<long>(taken));
    taken = 0;
}

std::size_t append(std::vector<std::uint8_t>& in, std::span<const std::uint8_t> bytes) {
    const std::size_t take = std::min(kMostBufferedBytes - in.size(), bytes.size());
    in.insert(in.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
    return take;
}

Cut frame(std::span<const std::uint8_t> bytes, Time at) {
    return {Cut::Kind::Frame, bytes, at, nullptr};
}

Cut nothingUntil(Time at) {
    return {Cut::Kind::Nothing, {}, at, nullptr};
}

// A whole Modbus TCP request, as a client that chose the wrong framing sends it: protocol id 0
// and a length that counts the rest.
bool isMbapRequest(std::span<const std::uint8_t> bytes) {
    return bytes.size() > modbus::kMbapHeaderLength && modbus::wordAt(bytes, 2) == 0 &&
           modbus::wordAt(bytes, 4) == bytes.size() - modbus::kMbapHeaderLength + 1;
}

// The length of the shortest run at the front that ends in a CRC that fits it, 0 for none.
std::size_t shortestFrameThatFits(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF; // of bytes[0, n - 2)
    for (std::size_t n = 2; n <= bytes.size(); ++n) {
        if (n >= 4 && bytes[n - 2] == (crc & 0xFF) && bytes[n - 1] == crc >> 8)
            return n;
        crc ^= bytes[n - 2];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return 0;
}

constexpr const char* kMbapDropped = "a Modbus TCP request, not RTU: no answer";

} // namespace

RtuFrameCutter::RtuFrameCutter() {
    in_.reserve(kMostBufferedBytes);
}

std::size_t RtuFrameCutter::receive(std::span<const std::uint8_t> bytes, Time now) {
    forget(in_, taken_);
    if (in_.size() == kMostBufferedBytes)
        in_.clear(); // a flood with no frame in it
    if (in_.empty())
        firstIn_ = now;
    lastIn_ = now;
    return append(in_, bytes);
}

Cut RtuFrameCutter::dropAll(Time now, const char* why) {
    taken_ = in_.size();
    return Cut{Cut::Kind::Dropped, in_, now, why};
}

Cut RtuFrameCutter::next(Time now) {
    forget(in_, taken_);
    if (in_.empty())
        return nothingUntil(Time::max());
    if (stream_)
        return nextInStream(now);
    const Clock::duration silence = character_ * 7 / 2;
    const Clock::duration pause = std::max<Clock::duration>(silence, kShortestPause);
    const auto length = modbus::frameLength(modbus::Framing::Rtu, modbus::Direction::Request, in_);
    const bool known = length.state == FrameLength::State::Known;
    std::size_t bytes = in_.size();
    if (known && in_.size() >= length.bytes)
        bytes = length.bytes;
    else if (now < lastIn_ + pause)
        return nothingUntil(lastIn_ + pause); // the frame may still grow
    else if (known || length.state == FrameLength::State::NeedMore)
        return dropAll(now, "incomplete frame: dropped");
    // else no length is known for its function code: the pause ended it.
    const Time ready = firstIn_ + character_ * static_cast<long>(bytes) + silence;
    if (now < ready)
        return nothingUntil(ready);
    const auto whole = std::span<const std::uint8_t>(in_).first(bytes);
    // A module stays silent to a damaged frame, and so to all that came with it.
    if (!modbus::checksumFits(whole))
        return dropAll(now, "checksum error: no answer");
    taken_ = bytes;
    firstIn_ = ready;
    return frame(whole, ready);
}

Cut RtuFrameCutter::nextInStream(Time now) {
    const auto length = modbus::frameLength(modbus::Framing::Rtu, modbus::Direction::Request, in_);
    std::size_t bytes = 0;
    if (length.state == FrameLength::State::Known && in_.size() >= length.bytes)
        bytes = length.bytes;
    else if (length.state == FrameLength::State::Invalid)
        bytes = shortestFrameThatFits(in_);
    if (bytes == 0) {
        if (isMbapRequest(in_))
            return dropAll(now, kMbapDropped);
        if (now < lastIn_ + kStreamTimeout)
            return nothingUntil(lastIn_ + kStreamTimeout);
        return dropAll(now, "incomplete frame: dropped");
    }
    const auto whole = std::span<const std::uint8_t>(in_).first(bytes);
    if (!modbus::checksumFits(whole))
        return dropAll(now, isMbapRequest(in_) ? kMbapDropped : "checksum error: no answer");
    taken_ = bytes;
    return frame(whole, now);
}

TcpFrameCutter::TcpFrameCutter() {
    in_.reserve(kMostBufferedBytes);
}

std::size_t TcpFrameCutter::receive(std::span<const std::uint8_t> bytes, Time now) {
    forget(in_, taken_);
    if (skip_ > 0) {
        const std::size_t skipped = std::min(skip_, bytes.size());
        skip_ -= skipped;
        return skipped;
    }
    if (flooded_ || in_.size() == kMostBufferedBytes) {
        flooded_ = true;
        return bytes.size();
    }
    if (in_.empty())
        firstIn_ = now;
    return append(in_, bytes);
}

Cut TcpFrameCutter::next(Time now) {
    forget(in_, taken_);
    if (flooded_)
        return {Cut::Kind::Closed,
                {},
                now,
                "a flood of bytes that holds no request: connection closed"};
    if (in_.empty() && skip_ == 0)
        return nothingUntil(Time::max());
    if (!in_.empty()) {
        const auto length =
            modbus::frameLength(modbus::Framing::Tcp, modbus::Direction::Request, in_);
        if (length.state == FrameLength::State::Invalid &&
            (length.fault != modbus::FrameFault::BadLength || modbus::wordAt(in_, 4) < 2))
            return {
                Cut::Kind::Closed, {}, now, "a frame that is not Modbus TCP: connection closed"};
        if (length.state == FrameLength::State::Invalid && in_.size() > modbus::kMbapHeaderLength) {
            // Too long for any request: answered from its header and function code, as a
            // request that does not fit, while the rest of it is skipped. The length field
            // counts the unit and all that follows it.
            const std::size_t whole = modbus::kMbapHeaderLength - 1 + modbus::wordAt(in_, 4);
            taken_ = std::min(whole, in_.size());
            skip_ = whole - taken_;
            firstIn_ = now;
            return frame(std::span<const std::uint8_t>(in_).first(modbus::kMbapHeaderLength + 1),
                         now);
        }
        if (length.state == FrameLength::State::Known && in_.size() >= length.bytes) {
            taken_ = length.bytes;
            firstIn_ = now;
            return frame(std::span<const std::uint8_t>(in_).first(length.bytes), now);
        }
    }
    // The stream could not be read in step again after a request that never ends.
    if (now - firstIn_ >= kFrameTimeout)
        return {Cut::Kind::Closed, {}, now, "an incomplete request timed out: connection closed"};
    return nothingUntil(firstIn_ + kFrameTimeout);
}

} // namespace simulator
