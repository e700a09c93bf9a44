/*
 * Hashes the bytes in one nettle SHA-256 pass and spells the 32-byte digest as 64 lower-case hex
 * digits.
 */
#include "commission/Sha256.h"

#include <nettle/sha2.h>

#include <array>
#include <cstdint>

namespace commission {

std::string sha256Hex(std::string_view bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&context, digest.size(), digest.data());
    constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : digest) {
        // High nibble first, so the byte 0xa3 gives "a3".
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0xf];
    }
    return hex;
}

} // namespace commission
