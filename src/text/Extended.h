#pragma once
// The 80-bit extended real of the real rules: GCC's long double on x86.

#include <limits>

namespace text {

using Extended = long double;
static_assert(std::numeric_limits<Extended>::digits == 64,
              "the real rules need the x87 80-bit format (64-bit significand)");

} // namespace text
