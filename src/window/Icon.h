#pragma once
// The program's icon: a white four-pointed star on a dark-blue square. The window, the desktop
// menu's icon files and their scalable version are all drawn from the one geometry here.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPointF>
#include <QString>

#include <array>
#include <span>

namespace window {

// The star's outline on a square of side `size`: tips on the axes, waists on the diagonals.
std::array<QPointF, 8> starOutline(double size);

// The picture at `size` x `size` pixels.
QImage starImage(int size);

// The same picture as SVG, for the icon theme's scalable size.
QString starSvg();

// The window's icon, at 16 x 16 and 32 x 32.
QIcon programIcon();

// What every program's icon stands on, so that they sit together in a menu.
inline const QColor kIconBackground(0, 0, 128);

// The same sizes of a picture drawn at each, as a window's icon.
QIcon iconOf(QImage (*draw)(int size));

// An icon as SVG: the background square of side `side`, then `shape` (SVG elements) over it.
QString squareIconSvg(int side, const QString& shape);

// "x,y x,y ..." to three places, as SVG's points attribute takes them.
QString svgPoints(std::span<const QPointF> points);

} // namespace window
