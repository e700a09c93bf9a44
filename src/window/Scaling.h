#pragma once
// The layout is designed in pixels at 96 pixels per inch for a font whose text height is 13.
// On other screens the font follows the density, and the layout follows the font; the window's
// outer top-left corner stays at its designed screen point unless that would leave it off the
// screen.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace window {

inline constexpr int kDesignedDpi = 96;
inline constexpr int kDesignedFontPixels = 11;
inline constexpr int kDesignedTextHeight = 13;
inline constexpr QPoint kDesignedPosition{271, 210};

// value * numerator / denominator, rounded half away from zero.
int mulDiv(int value, int numerator, int denominator);

// The font's pixel size on a screen of `dpi` pixels per inch.
int fontPixelsForDpi(int dpi);

// A designed position or size for a font of text height `textHeight`.
int scaledLength(int designed, int textHeight);

// The outer top-left corner for a window of outer size `outer`: `designed`, moved only as far as
// needed to lie within `available`. A window larger than `available` in one direction keeps its
// near edge on it, so that the title bar and the first controls stay reachable.
QPoint fitOnScreen(QPoint designed, QSize outer, QRect available);

// Qt would scale by the density a second time, in device pixels, and move the designed position
// with it; the layout rule above is the only scaling. Call before the application object exists.
void leaveDensityScalingToTheLayout();

} // namespace window
