// Frames cut from a heard line: any bytes, in any reads at any times, with idle calls between
// them, come out as frames that hold every byte once and in order; a request, an answer or an
// exception is one by its length and CRC; and the pairer puts each of them in one exchange,
// pairing only an answer that fits its request.

#include "FuzzInput.h"
#include "modbus/Request.h"
#include "modbus/Sniffer.h"

#include <vector>

using namespace modbus;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A frame of the kinds a line carries, chosen and filled in by the input; now and then damaged.
void appendFrame(Bytes& stream, fuzz::Input& input) {
    // `what` chooses the kind by its low three bits (what % 8) and damage by its top bit; the
    // damaging XOR value 1 + what % 7 lies in 1..7, so it is never zero and a damaged frame always
    // differs from the intact one.
    const std::uint8_t what = input.byte();
    const int unit = input.byte() % 8; // few units, so that answers meet their requests
    // Parsed as (byte % 4) * 1000, so the start address is 0, 1000, 2000 or 3000; for example,
    // input byte 7 gives 3 * 1000 = 3000.
    const int first = input.byte() % 4 * 1000;
    // Between 1 and 4 registers, which keeps every built frame short.
    const int count = 1 + input.byte() % 4;
    Bytes pdu;
    switch (what % 8) {
    case 0:
        pdu = readRegistersPdu(first, count);
        break;
    case 1:
        // A read answer built by hand: its byte count is 2 * count and that many input bytes
        // follow, so count 3 gives 03 06 and six data bytes.
        pdu = {kReadHoldingRegisters, static_cast<std::uint8_t>(2 * count)};
        for (int i = 0; i < 2 * count; ++i)
            pdu.push_back(input.byte());
        break;
    case 2: {
        std::vector<std::uint16_t> values(static_cast<std::size_t>(count));
        for (auto& v : values)
            v = input.number<std::uint16_t>();
        pdu = writeRegistersPdu(first, values);
        break;
    }
    case 3:
        // A write-multiple answer: function, start and quantity, with no byte count and no values.
        pdu = {kWriteMultipleRegisters};
        appendWord(pdu, static_cast<unsigned>(first));
        appendWord(pdu, static_cast<unsigned>(count));
        break;
    case 4:
        // Any function code with the exception bit forced on, then any exception code, so the
        // function need not be one the module serves.
        pdu = {static_cast<std::uint8_t>(input.byte() | kExceptionBit), input.byte()};
        break;
    case 5:
        pdu = {kWriteSingleRegister};
        appendWord(pdu, static_cast<unsigned>(first));
        appendWord(pdu, input.number<std::uint16_t>());
        break;
    case 6:
        // Only the quantity varies here; the start address bytes are fixed.
        pdu = {kReadInputRegisters, 0x00, 0x10, 0x00, static_cast<std::uint8_t>(count)};
        break;
    default:
        // Case 7: a single byte with no unit header or CRC, returned before the damage step, so it
        // is never damaged.
        stream.push_back(input.byte()); // a stray byte
        return;
    }
    // `at` is where this frame starts in the stream, so the damage index at + byte %
    // (stream.size() - at) always falls within this frame, CRC included; for an 8-byte frame,
    // input byte 10 hits its byte 2.
    const std::size_t at = stream.size();
    appendAdu(stream, Framing::Rtu, unit, pdu);
    if (what & 0x80) // damaged: one byte changed
        stream[at + input.byte() % (stream.size() - at)] ^= static_cast<std::uint8_t>(1 + what % 7);
}

// The frames in the order the sniffer let them out, the exchanges in the order the pairer closed
// them, and the stream that was fed, kept so that the caller can match the frames against it byte
// by byte.
struct Heard {
    std::vector<HeardFrame> frames;
    std::vector<HeardExchange> exchanges;
    Bytes stream;
};

// The stream fed in reads of the sizes and at the times the input gives, idle calls between.
Heard hear(fuzz::Input& input, bool raw, Bytes stream) {
    // The frame gap lies between 200 µs and 200 + 255 * 20 = 5300 µs, and the pairer's time limit
    // between 0 and 199 ms.
    const auto frameGap = std::chrono::microseconds(200 + input.byte() * 20);
    FrameSniffer sniffer(frameGap);
    ExchangePairer pairer(std::chrono::milliseconds(input.byte() % 200));
    Heard heard;
    // Time starts at the clock's epoch and only moves forward, so the times given to feed and idle
    // never decrease.
    HeardClock::time_point at{};
    // fedUpTo counts the bytes handed to the sniffer and pairedUpTo the frames handed to the
    // pairer, so `pair` passes each frame once and in order, however many calls appended frames
    // before it.
    std::size_t fedUpTo = 0, pairedUpTo = 0;
    const auto pair = [&] {
        for (; pairedUpTo < heard.frames.size(); ++pairedUpTo)
            pairer.take(heard.frames[pairedUpTo], heard.exchanges);
    };
    // In raw mode the stream grows from input bytes as the loop reads them, so the loop runs until
    // the input is spent; otherwise it runs until the stream built beforehand has all been fed.
    while (raw ? !input.empty() : fedUpTo < stream.size()) {
        // The top bit of size asks for an idle call before the read, and its other bits give the
        // read length; for example, pause 150 adds 15 ms and pause 255 adds (255 - 200) * 10 ms =
        // 550 ms.
        const std::uint8_t size = input.byte(), pause = input.byte();
        // Mostly pauses of up to 20 ms, now and then up to half a second.
        at += pause < 200 ? std::chrono::microseconds(pause * 100)
                          : std::chrono::microseconds((pause - 200) * 10000);
        // The sniffer's idle comes first, and its frames are paired, so that frames let out by the
        // gap reach the pairer before it judges time-outs at the same instant; after that, up to
        // 25.5 ms more pass before the read.
        if (size & 0x80) {
            sniffer.idle(at, heard.frames);
            pair();
            pairer.idle(at, heard.exchanges);
            at += std::chrono::microseconds(input.byte() * 100);
        }
        // Read lengths run from 1 to 24 bytes.
        std::size_t count = 1 + size % 24;
        // In raw mode, up to count input bytes are appended and then everything unfed is fed;
        // earlier reads fed all they had, so that is just the bytes appended, and it is zero when
        // the input ran out.
        if (raw) {
            for (std::size_t i = 0; i < count && !input.empty(); ++i)
                stream.push_back(input.byte());
            count = stream.size() - fedUpTo;
        }
        // Clips the last read to what is left; with 5 bytes left and count 20, 5 bytes are fed.
        count = std::min(count, stream.size() - fedUpTo);
        sniffer.feed(std::span(stream).subspan(fedUpTo, count), at, heard.frames);
        fedUpTo += count;
        pair();
    }
    // finish lets out what the sniffer still holds, and those frames are paired before the
    // pairer's own finish, so that the last frames are paired or left alone.
    sniffer.finish(heard.frames);
    pair();
    pairer.finish(heard.exchanges);

    // heardBytes sums every frame, and framed sums only the decoded kinds, to match against
    // bytesHeard and bytesFramed.
    std::size_t heardBytes = 0, framed = 0;
    for (const HeardFrame& frame : heard.frames) {
        heardBytes += frame.bytes.size();
        framed += frame.kind == HeardFrame::Kind::Undecoded ? 0 : frame.bytes.size();
    }
    fuzz::require(sniffer.bytesHeard() == stream.size() && heardBytes == stream.size(),
                  "every byte heard is in a frame", fuzz::hex(stream));
    fuzz::require(sniffer.bytesFramed() == framed,
                  "the bytes framed are those of requests, answers and exceptions");
    // The stream is moved into the result only after the checks, since in raw mode it was built in
    // this function.
    heard.stream = std::move(stream);
    return heard;
}

// lastEnd is the previous frame's end, so a frame may not start before the one ahead of it ended.
void requireFrame(const HeardFrame& frame, HeardClock::time_point lastEnd) {
    const std::span<const std::uint8_t> bytes = frame.bytes;
    fuzz::require(!bytes.empty() && frame.start <= frame.end && lastEnd <= frame.start,
                  "a frame holds bytes, in the order and at the times heard", fuzz::hex(bytes));
    // A frame too short to hold a unit or a function must report -1 for it; a one-byte undecoded
    // frame has its byte as unit and -1 as function.
    fuzz::require(frame.unit == (bytes.size() >= 1 ? bytes[0] : -1) &&
                      frame.function == (bytes.size() >= 2 ? bytes[1] : -1),
                  "a frame's unit and function are as on the wire", fuzz::hex(bytes));
    if (frame.kind == HeardFrame::Kind::Undecoded) {
        fuzz::require(!frame.why.empty(), "undecoded bytes say why", fuzz::hex(bytes));
        return;
    }
    // Exceptions are measured as answers, since the frame kind has no direction of its own.
    const Direction direction =
        frame.kind == HeardFrame::Kind::Request ? Direction::Request : Direction::Answer;
    // The length worked out from the frame's own bytes must be Known and equal the frame's size,
    // and the CRC must fit, so that a decoded frame is exactly one frame.
    const FrameLength length = frameLength(Framing::Rtu, direction, bytes);
    fuzz::require(checksumFits(bytes) && length.state == FrameLength::State::Known &&
                      length.bytes == bytes.size(),
                  "a frame is one by its length and CRC", fuzz::hex(bytes));
    switch (frame.kind) {
    case HeardFrame::Kind::Request:
        // Only functions that isServed reports must parse without a malformed flag; requests of
        // other functions are held only to their length and CRC.
        fuzz::require(!isServed(bytes[1]) || !parseRequest(pduOf(Framing::Rtu, bytes)).malformed,
                      "a request of the module's decodes as one", fuzz::hex(bytes));
        break;
    case HeardFrame::Kind::Answer:
    case HeardFrame::Kind::Exception:
        // An answer or exception from unit 0 fails, and the exception bit of the function byte
        // must match the kind.
        fuzz::require(bytes[0] != 0 && ((bytes[1] & kExceptionBit) != 0) ==
                                           (frame.kind == HeardFrame::Kind::Exception),
                      "an answer comes from a unit, an exception with the exception bit",
                      fuzz::hex(bytes));
        break;
    case HeardFrame::Kind::Undecoded:
        break;
    }
}

// Counts the decoded frames: requests, and answers together with exceptions. The totals must equal
// the number of exchanges holding each.
void requireExchanges(const Heard& heard) {
    std::size_t requests = 0, answers = 0;
    for (const HeardFrame& frame : heard.frames) {
        requests += frame.kind == HeardFrame::Kind::Request;
        answers +=
            frame.kind == HeardFrame::Kind::Answer || frame.kind == HeardFrame::Kind::Exception;
    }
    std::size_t requestsPaired = 0, answersPaired = 0;
    for (const HeardExchange& exchange : heard.exchanges) {
        fuzz::require(exchange.request || exchange.answer, "an exchange holds a frame");
        requestsPaired += exchange.request.has_value();
        answersPaired += exchange.answer.has_value();
        if (!exchange.request || !exchange.answer)
            continue;
        const HeardFrame &request = *exchange.request, &answer = *exchange.answer;
        // For served functions checkAnswer decides, and any outcome but Fault, registers or
        // exception, fits; for other functions the unit must match and the function must match
        // once the exception bit is masked.
        const bool fits = isServed(request.function)
                              ? checkAnswer(Framing::Rtu, request.bytes, answer.bytes).outcome !=
                                    AnswerCheck::Outcome::Fault
                              : answer.unit == request.unit &&
                                    (answer.function & ~kExceptionBit) == request.function;
        // answerTime runs from the request's end to the answer's end and may not be negative.
        fuzz::require(fits && request.kind == HeardFrame::Kind::Request &&
                          exchange.answerTime == answer.end - request.end &&
                          exchange.answerTime >= HeardClock::duration::zero(),
                      "an answer is paired only with a request it fits, after it",
                      fuzz::hex(request.bytes) + "/ " + fuzz::hex(answer.bytes));
    }
    fuzz::require(requests == requestsPaired && answers == answersPaired,
                  "each request and each answer heard is in one exchange");
}

} // namespace

// The low bit of the first input byte chooses between raw bytes and frames built by appendFrame.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const bool raw = input.byte() & 1;
    Bytes stream;
    if (!raw) {
        // From 0 to 15 frames, so an empty stream is also tried.
        const int frames = input.byte() % 16;
        for (int i = 0; i < frames; ++i)
            appendFrame(stream, input);
    }
    const Heard heard = hear(input, raw, std::move(stream));
    HeardClock::time_point lastEnd{};
    // `at` is a byte offset into the stream; since each frame must match the stream at its offset
    // and hear checked that the frame sizes sum to the stream's size, the frames tile the stream
    // exactly.
    std::size_t at = 0;
    for (const HeardFrame& frame : heard.frames) {
        requireFrame(frame, lastEnd);
        fuzz::require(std::equal(frame.bytes.begin(), frame.bytes.end(),
                                 heard.stream.begin() + static_cast<long>(at)),
                      "the frames hold the bytes in the order heard");
        at += frame.bytes.size();
        lastEnd = frame.end;
    }
    requireExchanges(heard);
    return 0;
}
