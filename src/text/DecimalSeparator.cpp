#include "text/DecimalSeparator.h"

namespace text {

namespace {
// Only the user-interface thread reads and replaces it.
char16_t current = u'.';
} // namespace

char16_t decimalSeparator() {
    return current;
}

void setDecimalSeparator(char16_t separator) {
    current = separator;
}

char16_t separatorFromLocale(std::u16string_view localeDecimalPoint) {
    return localeDecimalPoint.size() == 1 ? localeDecimalPoint.front() : u'.';
}

} // namespace text
