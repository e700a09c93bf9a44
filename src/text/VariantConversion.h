#pragma once
// Driver values of kinds that the integer and real rules do not read themselves, converted by
// the component services.

#include "com/Owned.h"

namespace text {

// Puts `value` converted to `kind` (VT_I4 or VT_R8) into `converted`. Throws
// Failure(kInvalidVariantTypeConversion) when the conversion refuses the value.
void convertOtherKind(const VARIANT& value, VARTYPE kind, com::Variant& converted);

} // namespace text
