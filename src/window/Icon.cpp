/*
 * Draws the program's star from one eight-point outline. It produces raster images at any pixel
 * size and an SVG document of side 48, both over the shared background colour. iconOf collects a
 * drawing function's images at 16 and 32 pixels into a QIcon.
 */
#include "window/Icon.h"

#include <QPainter>
#include <QPixmap>
#include <QPolygonF>

#include <cmath>

namespace window {

namespace {

const QColor kStar(Qt::white);

} // namespace

std::array<QPointF, 8> starOutline(double size) {
    // Tips at 44 % of the side from the centre, waists at a quarter of that.
    const double centre = size / 2.0;
    const double tip = size * 0.44;
    const double waist = tip * 0.25;
    std::array<QPointF, 8> outline;
    for (int i = 0; i < 8; ++i) {
        // Point i lies at i × 45° from straight up, because screen y grows downward; even points
        // are tips and odd points are waists. For size 48 the centre is 24 and the tip radius
        // 21.12, so point 0 is (24, 2.88).
        const double angle = i * M_PI / 4 - M_PI / 2;
        const double radius = i % 2 == 0 ? tip : waist;
        outline[static_cast<std::size_t>(i)] =
            QPointF(centre + radius * std::cos(angle), centre + radius * std::sin(angle));
    }
    return outline;
}

QImage starImage(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    // The whole square is filled with the background first, so every pixel outside the star keeps
    // that colour.
    image.fill(kIconBackground);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kStar);
    const auto outline = starOutline(size);
    painter.drawPolygon(QPolygonF(QList<QPointF>(outline.begin(), outline.end())));
    // Ending the painter finishes its work on the image before the image is returned.
    painter.end();
    return image;
}

QString starSvg() {
    constexpr int side = 48;
    return squareIconSvg(side, QStringLiteral("  <polygon points=\"%1\" fill=\"%2\"/>\n")
                                   .arg(svgPoints(starOutline(side)), kStar.name()));
}

QIcon programIcon() {
    return iconOf(starImage);
}

QIcon iconOf(QImage (*draw)(int size)) {
    QIcon icon;
    for (const int size : {16, 32})
        icon.addPixmap(QPixmap::fromImage(draw(size)));
    return icon;
}

// The first arg fills every %1 with the side. The second fills %2 and %3 in one pass, so markers
// inside `shape` are not replaced again.
QString squareIconSvg(int side, const QString& shape) {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" "
                          "viewBox=\"0 0 %1 %1\">\n"
                          "  <rect width=\"%1\" height=\"%1\" fill=\"%2\"/>\n"
                          "%3"
                          "</svg>\n")
        .arg(side)
        .arg(kIconBackground.name(), shape);
}

QString svgPoints(std::span<const QPointF> points) {
    QString text;
    for (const QPointF& p : points)
        text += QStringLiteral("%1,%2 ").arg(p.x(), 0, 'f', 3).arg(p.y(), 0, 'f', 3);
    // Removes the trailing space left by the loop; an empty span leaves nothing to remove.
    text.chop(1);
    return text;
}

} // namespace window
