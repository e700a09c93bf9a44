#pragma once
// vord-trend's icon: a white trace over a dark-blue square, the square of vord's own icon, so
// that the two sit together in a menu. The window and the icon theme's files are drawn from the
// one geometry here.

#include <QIcon>
#include <QImage>
#include <QPointF>
#include <QString>

#include <array>

namespace trend {

// The trace's points on a square of side `size`: a rise, a fall and a rise again, left to right.
std::array<QPointF, 6> traceOutline(double size);

// The picture at `size` x `size` pixels.
QImage traceImage(int size);

// The same picture as SVG, for the icon theme's scalable size.
QString traceSvg();

// The window's icon, at 16 x 16 and 32 x 32.
QIcon programIcon();

} // namespace trend
