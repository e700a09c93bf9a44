/*
 * Builds the bytes of a classic pcap capture: a 24-byte little-endian file header, then for each
 * frame a 16-byte record header, a block of exported-PDU tags naming the dissector, and the frame.
 * Each function is pure; isCaptureHeader compares a file's start with a freshly built header, so a
 * capture may be appended to.
 */
#include "modbus/Capture.h"

#include <algorithm>
#include <string_view>

namespace modbus {

namespace {

// The tags of an exported PDU: type and length big-endian, each value padded to four bytes
// with the padding counted in its length, as their reader takes it.
constexpr std::uint16_t kTagEnd = 0;
constexpr std::uint16_t kTagDissectorName = 12;
constexpr std::string_view kDissector = "mbrtu";
constexpr std::uint32_t kLongestRecord = 65535;

void appendLittle(std::string& out, std::uint32_t value, int bytes) {
    for (int k = 0; k < bytes; ++k)
        out += static_cast<char>((value >> (8 * k)) & 0xff);
}

void appendBig16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

std::string tags() {
    std::string out;
    // Rounds the name up to a multiple of four: "mbrtu" has 5 bytes, so padded is 8 with three
    // zero bytes, and the block is 4 + 8 + 4 = 16 bytes.
    const std::size_t padded = (kDissector.size() + 3) / 4 * 4;
    appendBig16(out, kTagDissectorName);
    appendBig16(out, static_cast<std::uint16_t>(padded));
    out += kDissector;
    out.append(padded - kDissector.size(), '\0');
    appendBig16(out, kTagEnd);
    appendBig16(out, 0);
    return out;
}

} // namespace

std::string captureHeader() {
    std::string out;
    appendLittle(out, kCaptureMagic, 4);
    appendLittle(out, 2, 2); // version 2.4
    appendLittle(out, 4, 2);
    appendLittle(out, 0, 4); // times in UTC
    appendLittle(out, 0, 4);
    appendLittle(out, kLongestRecord, 4);
    appendLittle(out, kCaptureLinkType, 4);
    return out;
}

std::string captureRecord(std::span<const std::uint8_t> frame,
                          std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(at.time_since_epoch());
    const auto seconds = floor<std::chrono::seconds>(sinceEpoch);
    const std::string head = tags();
    // The record is capped at the snap length the file header announces; the frame is cut to fit,
    // and both captured and original lengths are this capped value.
    const std::size_t length = std::min<std::size_t>(head.size() + frame.size(), kLongestRecord);
    std::string out;
    appendLittle(out, static_cast<std::uint32_t>(seconds.count()), 4);
    // The fraction of the second in microseconds, as the magic number declares.
    appendLittle(out, static_cast<std::uint32_t>((sinceEpoch - seconds).count()), 4);
    appendLittle(out, static_cast<std::uint32_t>(length), 4);
    appendLittle(out, static_cast<std::uint32_t>(length), 4);
    out += head;
    out.append(frame.begin(), frame.begin() + (length - head.size()));
    return out;
}

bool isCaptureHeader(std::span<const std::uint8_t> start) {
    const std::string header = captureHeader();
    return start.size() >= header.size() &&
           std::equal(header.begin(), header.end(), start.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

} // namespace modbus
