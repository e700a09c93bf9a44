#pragma once
// The layout is designed in pixels at 96 pixels per inch for a font whose text height is 13.
// On other screens the font follows the density, and the layout follows the font.

namespace window {

inline constexpr int kDesignedDpi = 96;
inline constexpr int kDesignedFontPixels = 11;
inline constexpr int kDesignedTextHeight = 13;

// value * numerator / denominator, rounded half away from zero.
int mulDiv(int value, int numerator, int denominator);

// The font's pixel size on a screen of `dpi` pixels per inch.
int fontPixelsForDpi(int dpi);

// A designed position or size for a font of text height `textHeight`.
int scaledLength(int designed, int textHeight);

} // namespace window
