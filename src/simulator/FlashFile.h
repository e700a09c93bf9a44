#pragma once
// The module's flash memory as a file: the 128 configuration bytes between a magic and a
// CRC-32, replaced atomically so that a crash leaves either the old or the new contents.
//
//   bytes 0-7     "VORDCFG1"
//   bytes 8-135   configuration bytes 0-127 (4-7, the signature, always zero)
//   bytes 136-139 CRC-32 (IEEE 802.3, as zlib) of bytes 0-135, least significant byte first

#include "com/Outcome.h"
#include "device/ConfigurationImage.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace simulator {

inline constexpr std::array<char, 8> kFlashMagic{'V', 'O', 'R', 'D', 'C', 'F', 'G', '1'};
inline constexpr std::size_t kFlashCrcLength = 4;
inline constexpr std::size_t kFlashFileSize =
    kFlashMagic.size() + device::kConfigurationImageLength + kFlashCrcLength;

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encodeFlash(const device::ConfigurationImage& image);
// The image, or why the contents are not whole.
com::Outcome<device::ConfigurationImage> decodeFlash(std::span<const std::uint8_t> contents);

// Replaces the file atomically, by the rule every written file follows (files/OutputFile.h).
com::Outcome<void> saveFlash(const std::string& path, const device::ConfigurationImage& image);

// The problem, unless `path` is a regular file or can become one. The XDG state directory
// ($XDG_STATE_HOME/vord, else ~/.local/state/vord) is created when it is the one missing.
com::Outcome<void> checkFlashFile(const std::string& path);
com::Outcome<void> checkFlashDirectory(const std::string& path);

// Removes the named temporary files that a store on a file system without unnamed files left
// behind when its process died.
void removeStaleTemporaries(const std::string& path);

// `image` is written only when the file is whole; a file that is there but cannot be used is
// Damaged, with the reason.
enum class FlashLoad { Loaded, Missing, Damaged };
struct [[nodiscard]] FlashLoadResult {
    FlashLoad state;
    std::string problem; // when Damaged
};
FlashLoadResult loadFlash(const std::string& path, device::ConfigurationImage* image);

} // namespace simulator
