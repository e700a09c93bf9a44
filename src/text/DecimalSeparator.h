#pragma once
// The one process-wide decimal separator of the real rules, taken from the user's locale.

#include <string_view>

namespace text {

char16_t decimalSeparator();
void setDecimalSeparator(char16_t separator);

// The locale's decimal separator when it is exactly one character, else a full stop.
char16_t separatorFromLocale(std::u16string_view localeDecimalPoint);

} // namespace text
