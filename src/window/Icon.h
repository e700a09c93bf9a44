#pragma once
// The program's icon: a white four-pointed star on a dark-blue square. The window, the desktop
// menu's icon files and their scalable version are all drawn from the one geometry here.

#include <QIcon>
#include <QImage>
#include <QPointF>
#include <QString>

#include <array>

namespace window {

// The star's outline on a square of side `size`: tips on the axes, waists on the diagonals.
std::array<QPointF, 8> starOutline(double size);

// The picture at `size` x `size` pixels.
QImage starImage(int size);

// The same picture as SVG, for the icon theme's scalable size.
QString starSvg();

// The window's icon, at 16 x 16 and 32 x 32.
QIcon programIcon();

} // namespace window
