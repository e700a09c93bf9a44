#pragma once
// RTU frames as a capture file that Wireshark and tshark read and decode as Modbus RTU with no
// options: a classic pcap file of link type 252 (exported PDUs), each record a frame tagged with
// the name of their Modbus RTU dissector. Pure: the caller writes the bytes where it will.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace modbus {

inline constexpr std::uint32_t kCaptureMagic = 0xa1b2c3d4; // microsecond times
inline constexpr std::uint32_t kCaptureLinkType = 252;     // LINKTYPE_WIRESHARK_UPPER_PDU
inline constexpr std::size_t kCaptureHeaderLength = 24;

// The file's header, once at its start.
std::string captureHeader();

// One frame, CRC included, heard at `at`.
std::string captureRecord(std::span<const std::uint8_t> frame,
                          std::chrono::system_clock::time_point at);

// Whether `start` (a file's first bytes) is the header captureHeader writes, so that a capture
// may be continued.
bool isCaptureHeader(std::span<const std::uint8_t> start);

} // namespace modbus
