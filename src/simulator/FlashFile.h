#pragma once
// The module's flash memory as a file: the 128 configuration bytes between a magic and a
// CRC-32, replaced atomically so that a crash leaves either the old or the new contents.
//
//   bytes 0-7     "VORDCFG1"
//   bytes 8-135   configuration bytes 0-127 (4-7, the signature, always zero)
//   bytes 136-139 CRC-32 (IEEE 802.3, as zlib) of bytes 0-135, least significant byte first

#include "device/ConfigurationImage.h"

#include <array>
#include <cstdint>
#include <optional>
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
// Nothing, with the reason in `problem`, unless the contents are whole.
std::optional<device::ConfigurationImage> decodeFlash(std::span<const std::uint8_t> contents,
                                                      std::string* problem);

// Replaces the file atomically, by the rule every written file follows (files/OutputFile.h).
bool saveFlash(const std::string& path, const device::ConfigurationImage& image,
               std::string* problem);

// False, with the reason in `problem`, unless `path` is a regular file or can become one. The
// XDG state directory ($XDG_STATE_HOME/vord, else ~/.local/state/vord) is created when it is
// the one missing.
bool checkFlashFile(const std::string& path, std::string* problem);
bool checkFlashDirectory(const std::string& path, std::string* problem);

// Removes the named temporary files that a store on a file system without unnamed files left
// behind when its process died.
void removeStaleTemporaries(const std::string& path);

enum class FlashLoad { Loaded, Missing, Damaged };
FlashLoad loadFlash(const std::string& path, device::ConfigurationImage* image,
                    std::string* problem);

} // namespace simulator
