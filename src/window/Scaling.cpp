/*
 * Turns the layout designed in 96-dpi pixels into this screen's: the font size follows the dpi,
 * every designed length follows the font's text height, and the window's corner is clamped onto
 * the available area.
 */
#include "window/Scaling.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdlib>

namespace window {

namespace {

int fitAlong(int designed, int length, int first, int size) {
    // When `length` exceeds `size`, `last` falls below `first` and the max keeps the near edge at
    // `first`.
    const int last = first + size - length; // the furthest start that still fits
    return std::max(first, std::min(designed, last));
}

} // namespace

int mulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = std::llabs(denominator) / 2;
    const bool negative = (product < 0) != (denominator < 0);
    // Works on magnitudes and reapplies the sign, so halves round away from zero:
    // fontPixelsForDpi(144) is (11 * 144 + 48) / 96 = 1632 / 96 = 17.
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

QPoint fitOnScreen(QPoint designed, QSize outer, QRect available) {
    return {fitAlong(designed.x(), outer.width(), available.x(), available.width()),
            fitAlong(designed.y(), outer.height(), available.y(), available.height())};
}

void leaveDensityScalingToTheLayout() {
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
}

} // namespace window
