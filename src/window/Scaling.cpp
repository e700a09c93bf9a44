#include "window/Scaling.h"

#include <cstdlib>

namespace window {

int mulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = std::llabs(denominator) / 2;
    const bool negative = (product < 0) != (denominator < 0);
    const long long magnitude = (std::llabs(product) + half) / std::llabs(denominator);
    return static_cast<int>(negative ? -magnitude : magnitude);
}

int fontPixelsForDpi(int dpi) {
    return mulDiv(kDesignedFontPixels, dpi, kDesignedDpi);
}

int scaledLength(int designed, int textHeight) {
    return textHeight == kDesignedTextHeight ? designed
                                             : mulDiv(designed, textHeight, kDesignedTextHeight);
}

} // namespace window
