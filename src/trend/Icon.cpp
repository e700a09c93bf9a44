/*
 * Draws vord-trend's icon from one set of six points. traceOutline scales them to any side.
 * traceImage strokes them as a white polyline on the shared icon background, and traceSvg writes
 * the same polyline into a 48-unit SVG square, so the raster and scalable sizes match. programIcon
 * passes traceImage to window::iconOf as the way to draw the picture.
 */
#include "trend/Icon.h"

#include "window/Icon.h"

#include <QPainter>
#include <QPen>
#include <QPolygonF>

namespace trend {

namespace {

const QColor kTrace(Qt::white);

// The stroke, as a share of the side: still two pixels wide at 16.
constexpr double kStroke = 0.125;

} // namespace

// Example: at size 16 the first point, {1, 6} eighths, lands at (2, 12) and the last, {7, 3}, at
// (14, 6).
std::array<QPointF, 6> traceOutline(double size) {
    // In eighths of the side, clear of the edges by the stroke's width.
    constexpr std::array<std::array<double, 2>, 6> eighths = {
        {{1, 6}, {2.5, 2}, {4, 5}, {5, 4}, {6, 1.5}, {7, 3}}};
    std::array<QPointF, 6> points;
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = QPointF(size * eighths[i][0] / 8, size * eighths[i][1] / 8);
    return points;
}

QImage traceImage(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(window::kIconBackground);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is size * kStroke wide, so 2 pixels at 16 and 4 at 32, with round caps and joins to
    // match the SVG's stroke attributes.
    painter.setPen(QPen(kTrace, size * kStroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const auto points = traceOutline(size);
    painter.drawPolyline(QPolygonF(QList<QPointF>(points.begin(), points.end())));
    // The painter is ended before the image is returned, so every stroke has reached the pixels.
    painter.end();
    return image;
}

QString traceSvg() {
    // At side 48 the stroke width written is 6 and each point is a whole number, for example 6,36
    // first and 15,12 second.
    constexpr int side = 48;
    return window::squareIconSvg(
        side, QStringLiteral("  <polyline points=\"%1\" fill=\"none\" stroke=\"%2\" "
                             "stroke-width=\"%3\" stroke-linecap=\"round\" "
                             "stroke-linejoin=\"round\"/>\n")
                  .arg(window::svgPoints(traceOutline(side)), kTrace.name())
                  .arg(side * kStroke));
}

QIcon programIcon() {
    return window::iconOf(traceImage);
}

} // namespace trend
