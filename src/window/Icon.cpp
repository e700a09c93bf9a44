#include "window/Icon.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>

#include <cmath>

namespace window {

namespace {

QPixmap starImage(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(QColor(0, 0, 128));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // Tips on the axes, waists on the diagonals at a quarter of the tip radius.
    const double centre = size / 2.0;
    const double tip = size * 0.44;
    const double waist = tip * 0.25;
    QPolygonF star;
    for (int i = 0; i < 8; ++i) {
        const double angle = i * M_PI / 4 - M_PI / 2;
        const double radius = i % 2 == 0 ? tip : waist;
        star << QPointF(centre + radius * std::cos(angle), centre + radius * std::sin(angle));
    }
    painter.drawPolygon(star);
    painter.end();
    return QPixmap::fromImage(image);
}

} // namespace

QIcon programIcon() {
    QIcon icon;
    icon.addPixmap(starImage(16));
    icon.addPixmap(starImage(32));
    return icon;
}

} // namespace window
