#pragma once
// RTU frames cut from a line that this end does not drive: a stream of bytes as reads gave them,
// with the time of each read, in; whole frames out, each a request, an answer, an exception or
// bytes that are none, with why. A frame is cut where its length (from its function code and
// byte count, as requests or as answers) ends in a CRC that fits; the gaps between reads only
// hint, so that an adapter's bursts (many frames in one read, one frame over many) and a stray
// byte cost at most the frame they fall in. Pure: no I/O and no clock of its own.

#include "modbus/Frame.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace modbus {

using HeardClock = std::chrono::steady_clock;

struct HeardFrame {
    enum class Kind {
        Request,   // a master's: its CRC fits and it decodes as a request
        Answer,    // a module's: its CRC fits and it decodes as an answer
        Exception, // a module's exception answer (function code with the exception bit)
        Undecoded, // bytes that are no frame; `why` says what they failed
    };
    Kind kind = Kind::Undecoded;
    std::vector<std::uint8_t> bytes; // the whole frame, CRC included
    HeardClock::time_point start{};  // the read that brought its first byte
    HeardClock::time_point end{};    // the read that brought its last byte
    int unit = -1;                   // -1 for Undecoded bytes too short to hold one
    int function = -1;               // as on the wire, the exception bit kept
    std::string why;                 // Undecoded only: "CRC does not fit", ...
};

// Cuts frames out of what a line carries. At the start of the held bytes it tries the lengths
// the function code allows as a request and as an answer, the answer first when it is the one
// awaited (right after a request, from that request's unit and function), and takes the one
// whose CRC fits; where request and answer are alike (function 06), a frame equal to the request
// just heard is its answer. A start that can become no frame loses one byte into undecoded
// bytes and the cut goes on at the next byte, so that adjacent lost bytes go out as one (in
// pieces of at most the longest frame, kLongestRtuFrame); a frame
// whose CRC fits but that asks what no request can (a read of no registers) goes out whole, as
// undecoded bytes.
//
// Gaps, with `frameGap` the line's t3.5 at its setting: a whole frame is let out as soon as it
// is certain, or, while a frame the other way round could still be longer, once the next bytes
// have begun or a gap of `frameGap` follows it. Bytes not yet a whole frame are given up (as
// "a frame cut short") only after a gap of giveUpGap(frameGap): 20 x frameGap, at least 50 ms,
// since a USB adapter's bursts may put a gap of a few frameGap anywhere, even inside a frame.
// Allocates nothing per byte once its buffers have grown to the longest frame.
class FrameSniffer {
public:
    explicit FrameSniffer(HeardClock::duration frameGap);

    // `bytes` arrived in one read at `at`; frames that are now certain go to `out`.
    void feed(std::span<const std::uint8_t> bytes, HeardClock::time_point at,
              std::vector<HeardFrame>& out);
    // Nothing arrived until `now`: held bytes that can be no more are let out.
    void idle(HeardClock::time_point now, std::vector<HeardFrame>& out);
    // The line is left: whatever is held goes out, as frames where it is whole, else undecoded.
    void finish(std::vector<HeardFrame>& out);

    // Bytes received in all, and those in requests, answers and exceptions.
    std::size_t bytesHeard() const { return bytesHeard_; }
    std::size_t bytesFramed() const { return bytesFramed_; }

private:
    // Why bytes went out undecoded, worded by the frame's `why`; the first four in the order of
    // how much they tell, for when neither way of reading a start gives a frame.
    enum class Loss {
        CutShort,        // a gap, or the end, came before its frame was whole
        CrcDoesNotFit,   // long enough for every length its function allows, no CRC fits
        NoSuchLength,    // a byte count that makes a frame longer than any
        UnitZeroAnswers, // only an answer could start so, and unit 0 never answers
        UnknownFunction, // a function code whose frame length is not known
        OutOfBounds,     // its CRC fits, but as a request its quantity or byte count cannot be
        BetweenFrames,   // fewer bytes than any frame, with a frame right after them
        BeforeListening, // the first bytes heard, up to the first frame: the end of one begun
    };
    struct Candidate;
    struct Decision;
    Decision decide(std::span<const std::uint8_t> rest, bool final,
                    std::optional<HeardClock::time_point> quietSince) const;
    static Candidate byLength(FrameLength length, std::span<const std::uint8_t> rest);
    static std::string wording(Loss why, int function);
    Candidate asRequest(std::span<const std::uint8_t> rest) const;
    Candidate asAnswer(std::span<const std::uint8_t> rest) const;
    bool quietAfter(std::size_t length, std::span<const std::uint8_t> rest,
                    std::optional<HeardClock::time_point> now) const;
    void cut(bool final, std::optional<HeardClock::time_point> now, std::vector<HeardFrame>& out);
    void emit(HeardFrame::Kind kind, std::size_t length, std::vector<HeardFrame>& out);
    void lose(Loss why, int function, std::vector<HeardFrame>& out);
    void flushLost(bool frameFollows, std::vector<HeardFrame>& out);
    void compact();

    HeardClock::duration frameGap_;
    HeardClock::duration giveUpGap_;
    std::vector<std::uint8_t> held_;
    std::vector<HeardClock::time_point> heldAt_; // the read time of each held byte
    std::size_t start_ = 0;                      // held_[0, start_) are cut already
    bool heardNothingYet_ = true;                // nothing has gone out so far
    HeardFrame lost_;                            // undecoded bytes gathering
    Loss lostWhy_ = Loss::CutShort;              // why their first byte was lost
    int lostFunction_ = -1;                      // its function code, for UnknownFunction
    std::optional<Direction> expected_;          // an answer is awaited after a request
    int expectedUnit_ = -1;
    int expectedFunction_ = -1;
    std::vector<std::uint8_t> lastRequest_; // for answers alike their requests
    std::size_t bytesHeard_ = 0;
    std::size_t bytesFramed_ = 0;
};

// The gap after which bytes that are not yet a whole frame are given up.
HeardClock::duration giveUpGap(HeardClock::duration frameGap);

// A request with the answer that followed it, paired as the module's answer must fit the
// request (checkAnswer); an answer that fits no request heard stands alone.
struct HeardExchange {
    std::optional<HeardFrame> request;
    std::optional<HeardFrame> answer;  // an Answer or an Exception; none: no answer came
    HeardClock::duration answerTime{}; // from the request's end to the answer's end
};

// Pairs requests with their answers. An answer is awaited for `noAnswerAfter` after its
// request (the longest a module may take); a request that follows before an answer, or that
// time passing, closes the exchange without one.
class ExchangePairer {
public:
    explicit ExchangePairer(HeardClock::duration noAnswerAfter);

    // One frame in the order heard; exchanges now closed go to `out`. Undecoded frames are not
    // taken here: the caller shows them as they come.
    void take(const HeardFrame& frame, std::vector<HeardExchange>& out);
    // Time passed until `now` with nothing heard. Take the sniffer's frames up to `now` first:
    // an answer it let out late still closes its exchange.
    void idle(HeardClock::time_point now, std::vector<HeardExchange>& out);
    // The line is left: a request still awaiting its answer closes without one.
    void finish(std::vector<HeardExchange>& out);
    // When the request still awaiting its answer began; none when no exchange is open.
    std::optional<HeardClock::time_point> openSince() const {
        return pending_ ? std::optional(pending_->start) : std::nullopt;
    }

private:
    HeardClock::duration noAnswerAfter_;
    std::optional<HeardFrame> pending_;
};

} // namespace modbus
