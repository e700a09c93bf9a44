#pragma once

namespace text {

// The environment every real rule runs in: 64-bit significand, rounding to nearest with ties
// to even, no traps. Invalid operation, division by zero and overflow are detected by the rules
// through the status flags; underflow and inexact results are not errors.
void initFloatingPointEnvironment();

} // namespace text
