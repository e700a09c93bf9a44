#include "trend/Icon.h"

#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPolygonF>

namespace trend {

namespace {

const QColor kBackground(0, 0, 128);
const QColor kTrace(Qt::white);

// The stroke, as a share of the side: still two pixels wide at 16.
constexpr double kStroke = 0.125;

} // namespace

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
    image.fill(kBackground);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(kTrace, size * kStroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const auto points = traceOutline(size);
    painter.drawPolyline(QPolygonF(QList<QPointF>(points.begin(), points.end())));
    painter.end();
    return image;
}

QString traceSvg() {
    constexpr int side = 48;
    QString points;
    for (const QPointF& p : traceOutline(side))
        points += QStringLiteral("%1,%2 ").arg(p.x(), 0, 'f', 3).arg(p.y(), 0, 'f', 3);
    points.chop(1);
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" "
                          "viewBox=\"0 0 %1 %1\">\n"
                          "  <rect width=\"%1\" height=\"%1\" fill=\"%2\"/>\n"
                          "  <polyline points=\"%3\" fill=\"none\" stroke=\"%4\" "
                          "stroke-width=\"%5\" stroke-linecap=\"round\" "
                          "stroke-linejoin=\"round\"/>\n"
                          "</svg>\n")
        .arg(side)
        .arg(kBackground.name(), points, kTrace.name())
        .arg(side * kStroke);
}

QIcon programIcon() {
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(traceImage(16)));
    icon.addPixmap(QPixmap::fromImage(traceImage(32)));
    return icon;
}

} // namespace trend
