#pragma once
// Byte arrays as WriteBlock takes them and ReadBlock gives them.

#include "com/Owned.h"

#include <cstdint>
#include <span>
#include <vector>

namespace device {

// A one-dimensional array from index 0 of VT_UI1 or VT_I1, freed when it goes out of scope.
// Throws text::Failure when there is no memory for it.
com::SafeArray byteArray(VARTYPE elementType, ULONG count);

// Copies `bytes` into the array's first elements. Throws text::Failure when the array cannot be
// reached or holds fewer bytes.
void copyBytes(const com::SafeArray& array, std::span<const std::uint8_t> bytes);

// The array inside a variant, handed over by value: the caller keeps and frees the array.
VARIANT byValue(const com::SafeArray& array);

// The bytes of a one-dimensional byte array inside `value`; empty when it holds none.
std::vector<std::uint8_t> bytesOf(const VARIANT& value);

} // namespace device
