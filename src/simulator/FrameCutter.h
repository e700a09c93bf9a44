#pragma once
// Cutting what a link receives into request frames, one cutter for each connection: bytes and
// the time they arrived go in; whole frames, frames dropped with the reason, and when to look
// again come out. No descriptors, so that the poll loop and the request fuzzer cut alike.
//
// Both cutters take the same calls: receive() what was read, then next() until it gives
// Nothing. A span that next() gives stays valid until the cutter is called again.

#include "modbus/Frame.h"
#include "simulator/Clock.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace simulator {

// What a connection holds of requests not yet whole: room for two of the longest.
inline constexpr std::size_t kMostBufferedBytes = 2 * modbus::kLongestTcpFrame;

struct Cut {
    enum class Kind {
        Nothing, // ask again at `at`, or when more bytes arrive
        Frame,   // `bytes` is one whole request, received at `at`
        Dropped, // `bytes` get no answer, for the reason `why` (RTU)
        Closed,  // the stream cannot be read in step again, for the reason `why` (TCP)
    };
    Kind kind = Kind::Nothing;
    std::span<const std::uint8_t> bytes;
    Time at = Time::max();
    const char* why = nullptr; // as the trace says it
};

// Modbus RTU: a frame ends where its function code and byte count say, else at a pause; one that
// stays incomplete for a pause, or whose CRC does not fit, is dropped with all that came with it.
// On a stream (RTU over TCP) there are no pauses: a frame whose length its function code does not
// tell ends where a CRC first fits, and one stays incomplete only once nothing came for a second.
class RtuFrameCutter {
public:
    // A pseudo-terminal carries a client's write whole, so this is generous.
    static constexpr auto kShortestPause = std::chrono::milliseconds(20);
    static constexpr auto kStreamTimeout = std::chrono::seconds(1);

    RtuFrameCutter();

    // Cut as a stream from now on.
    void streamed() { stream_ = true; }

    // A paced line's time for one character, zero for none. On a paced line a frame counts as
    // received once its characters and the silence of 3.5 after them have taken their time.
    void setCharacterTime(Clock::duration character) { character_ = character; }

    // Takes what fits of `bytes` (at least one byte: a buffer full of no frame is dropped) and
    // gives how many it took; the caller cuts before it hands over the rest.
    std::size_t receive(std::span<const std::uint8_t> bytes, Time now);
    Cut next(Time now);
    bool empty() const { return in_.size() == taken_; }

private:
    Cut nextInStream(Time now);
    Cut dropAll(Time now, const char* why);

    std::vector<std::uint8_t> in_;
    std::size_t taken_ = 0; // bytes at the front already given out
    Time firstIn_{};        // of the frame at the front
    Time lastIn_{};
    Clock::duration character_{};
    bool stream_ = false;
};

// Modbus TCP: a frame is as long as its header says and must be whole within 1 s of its first
// byte. One longer than any request is answered from its header and the rest skipped; a header
// that no frame has ends the connection.
class TcpFrameCutter {
public:
    static constexpr auto kFrameTimeout = std::chrono::seconds(1);

    TcpFrameCutter();

    // Takes what fits of `bytes` (all of a flood that holds no frame, which closes) and gives
    // how many it took; the caller cuts before it hands over the rest.
    std::size_t receive(std::span<const std::uint8_t> bytes, Time now);
    Cut next(Time now);
    bool empty() const { return in_.size() == taken_ && skip_ == 0; }

private:
    std::vector<std::uint8_t> in_;
    std::size_t taken_ = 0; // bytes at the front already given out
    std::size_t skip_ = 0;  // of a frame too long, still to come
    Time firstIn_{};        // of the frame at the front
    bool flooded_ = false;
};

} // namespace simulator
