/*
 * A widget that holds one module's readings in a History and paints them as coloured traces, with
 * value and time labels. paintEvent first folds the held slots into one Column per device pixel
 * with gatherColumns and takes the value scale from those columns. It then draws each shown
 * channel into an off-screen RGB image through Tracer, which stores pixels directly, and draws
 * that image inside a frame. Pointer moves are kept in pointer_. readingAt turns a position into
 * the nearest reading and channel, and showReadingAt emits that as status text. refresh repaints
 * and re-emits the text, so the read-out follows the scrolling trace.
 */
#include "trend/Plot.h"

#include "text/Integer.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace trend {

namespace {

// Room at the left for the value labels, and at the foot for the time labels.
constexpr double kLeftMargin = 64;
constexpr double kBottomMargin = 18;
constexpr double kMargin = 6;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

QString valueText(std::int32_t value) {
    return QString::fromStdU16String(text::integerToText(value));
}

// A trace one pixel wide, stored straight into the image's rows: the plot's strokes are many
// and short, a few stores each, where the painter's stroker would map and check every point.
class Tracer {
public:
    Tracer(QImage& image, QRgb colour)
        : pixels_(reinterpret_cast<QRgb*>(image.bits())),
          stride_(image.bytesPerLine() / static_cast<qsizetype>(sizeof(QRgb))),
          width_(image.width()), height_(image.height()), colour_(colour) {}

    // The line on from the point before, to column x at row y (rows outside the image are
    // drawn at its edge).
    void to(int x, double y) {
        // After clamping, rows are rounded to the nearest, so y of -3 lands on row 0 and a y below
        // the image lands on the last row.
        const int row = static_cast<int>(std::clamp(y, 0.0, double(height_ - 1)) + 0.5);
        // The first point, or a point at or left of the last column, draws a vertical stroke in
        // column x. It starts from the previous row, or is just this one row when nothing came
        // before.
        if (!started_ || x <= x_) {
            column(x, started_ ? row_ : row, row);
        } else if (x == x_ + 1) { // the most common step: half the rise in each column
            // Example: from row 10 to row 4 one column on, middle is 7. Column x_ gets rows 10..7
            // and column x gets rows 7..4, meeting at 7.
            const int middle = (row_ + row) / 2;
            column(x_, row_, middle);
            column(x, middle, row);
        } else {
            // Each column takes the rows the line crosses within half a column either side.
            const double slope = double(row - row_) / (x - x_);
            int from = row_;
            for (int c = x_; c < x; ++c) {
                const int until = row_ + static_cast<int>(std::lround(slope * (c + 0.5 - x_)));
                column(c, from, until);
                from = until;
            }
            column(x, from, row);
        }
        started_ = true;
        x_ = x;
        row_ = row;
    }

private:
    void column(int x, int from, int to) const {
        // Only columns need a bounds check here, because to() has already clamped every row into
        // the image.
        if (x < 0 || x >= width_)
            return;
        if (from > to)
            std::swap(from, to);
        // The stride is counted in pixels from bytesPerLine, so padded rows still line up as the
        // pointer steps down.
        for (QRgb* pixel = pixels_ + from * stride_ + x; from <= to; ++from, pixel += stride_)
            *pixel = colour_;
    }

    QRgb* pixels_ = nullptr;
    qsizetype stride_ = 0;
    int width_ = 0, height_ = 0;
    QRgb colour_ = 0;
    bool started_ = false;
    int x_ = 0, row_ = 0;
};

} // namespace

// gmtime_r gives UTC, not local time. The milliseconds are the remainder past the whole second, so
// 3723004 ms gives 01:02:03.004.
QString timeOfDay(Clock::time_point time) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return QString::asprintf("%02d:%02d:%02d.%03d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                             static_cast<int>(milliseconds % 1000));
}

Plot::Plot(Clock::duration span, QWidget* parent) : QWidget(parent), history_(span) {
    // Every channel starts shown.
    shown_.set();
    setMouseTracking(true);
    // paintEvent fills its whole rect with white first, so Qt need not clear behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(320, 160);
}

QSize Plot::sizeHint() const {
    return {720, 300};
}

QColor Plot::channelColour(int channel) {
    // Twelve hues a twelfth of the circle apart, dark enough to read on white.
    return QColor::fromHsv(channel * 360 / device::kInputCount, 255, 190);
}

void Plot::add(const Reading& reading) {
    history_.add(reading);
}

void Plot::refresh() {
    update();
    if (pointer_)
        showReadingAt(pointer_);
}

void Plot::setShown(int channel, bool shown) {
    shown_.set(static_cast<std::size_t>(channel), shown);
    update();
}

// Example: a 720 x 300 widget gives a 650 x 276 area at (64, 6).
QRectF Plot::plotArea() const {
    return QRectF(kLeftMargin, kMargin, width() - kLeftMargin - kMargin,
                  height() - kMargin - kBottomMargin);
}

Plot::Scale Plot::scaleOf(std::int32_t least, std::int32_t most) const {
    // left is always 0, and right is the seconds from the first held reading to the last.
    Scale scale{static_cast<double>(least), static_cast<double>(most), 0,
                secondsBetween(history_.first(), history_.last())};
    // Example: if every value is 5, the scale runs from 4 to 6. A single reading (right 0) gets
    // right 1, so the time axis is never zero wide.
    if (scale.most - scale.least < 1) { // a flat trace sits in the middle
        scale.least -= 1;
        scale.most += 1;
    }
    if (scale.right <= 0)
        scale.right = 1;
    return scale;
}

// readingAt uses this full scan over the held slots, because columns_ fits only the width of the
// last paint.
std::optional<Plot::Scale> Plot::scale() const {
    if (history_.empty() || shown_.none())
        return std::nullopt;
    std::int32_t least = std::numeric_limits<std::int32_t>::max();
    std::int32_t most = std::numeric_limits<std::int32_t>::min();
    for (const Slot& slot : history_.held())
        for (std::size_t k = 0; k < slot.least.size(); ++k)
            if (shown_.test(k)) {
                least = std::min(least, slot.least[k]);
                most = std::max(most, slot.most[k]);
            }
    return scaleOf(least, most);
}

void Plot::gatherColumns(std::int64_t columns) {
    // Several slots on one pixel column draw as one vertical stroke from the least to the most
    // of them, so the plot costs its width, not the slots held, and shows every extreme.
    columns_.clear();
    const Clock::time_point first = history_.first();
    const std::int64_t span = (history_.last() - first).count();
    for (const Slot& slot : history_.held()) {
        // A slot is placed by its last reading's time. With a 10 s span over 649 columns, a slot 5
        // s in lands at 324, and the final slot lands on `columns` itself, the image's last pixel.
        // When the span is zero, every slot falls in column 0.
        const std::int64_t at = span > 0 ? (slot.last.taken - first).count() * columns / span : 0;
        // Slots arrive in time order, so slots that share a column are adjacent and only the back
        // needs comparing.
        if (columns_.empty() || columns_.back().at != at) {
            columns_.push_back({at, slot.least, slot.most, slot.last.values});
            continue;
        }
        Column& column = columns_.back();
        for (std::size_t k = 0; k < column.low.size(); ++k) {
            column.low[k] = std::min(column.low[k], slot.least[k]);
            column.high[k] = std::max(column.high[k], slot.most[k]);
        }
        // last comes from the latest slot folded in, and it decides which end of the stroke the
        // trace leaves by.
        column.last = slot.last.values;
    }
}

void Plot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    const QRectF area = plotArea();
    const auto frame = [&] {
        painter.setPen(QColor(160, 160, 160));
        painter.drawRect(area);
    };
    // With nothing to draw, only the white background and the frame show.
    if (history_.empty() || shown_.none())
        return frame();
    const qreal ratio = devicePixelRatioF();
    // The image is in device pixels plus one. At ratio 2, a 650 x 276 area gives a 1301 x 553
    // image and gatherColumns(1300).
    const QSize pixels(static_cast<int>(area.width() * ratio) + 1,
                       static_cast<int>(area.height() * ratio) + 1);
    // One pass over the slots serves the scale and every channel's trace; the scale then comes
    // from the columns, far fewer than the slots of a full span.
    gatherColumns(pixels.width() - 1);
    std::int32_t least = std::numeric_limits<std::int32_t>::max();
    std::int32_t most = std::numeric_limits<std::int32_t>::min();
    for (const Column& column : columns_)
        for (std::size_t k = 0; k < column.low.size(); ++k)
            if (shown_.test(k)) {
                least = std::min(least, column.low[k]);
                most = std::max(most, column.high[k]);
            }
    const Scale s = scaleOf(least, most);

    painter.setPen(palette().color(QPalette::WindowText));
    const QRectF labels(0, area.top(), kLeftMargin - kMargin, area.height());
    painter.drawText(labels, Qt::AlignRight | Qt::AlignTop,
                     valueText(static_cast<std::int32_t>(s.most)));
    painter.drawText(labels, Qt::AlignRight | Qt::AlignBottom,
                     valueText(static_cast<std::int32_t>(s.least)));
    const QRectF foot(area.left(), area.bottom(), area.width(), kBottomMargin);
    painter.drawText(foot, Qt::AlignLeft | Qt::AlignVCenter, timeOfDay(history_.first()));
    painter.drawText(foot, Qt::AlignRight | Qt::AlignVCenter, timeOfDay(history_.last()));

    // The image is reallocated only when its size changes; otherwise the last one's memory is
    // refilled.
    if (traces_.size() != pixels)
        traces_ = QImage(pixels, QImage::Format_RGB32);
    traces_.setDevicePixelRatio(ratio);
    traces_.fill(Qt::white);
    const double rows = pixels.height() - 1;
    // scaleOf keeps most - least at 1 or more, so this divides safely. The most maps to row 0 and
    // the least to the last row.
    const double rowsPerUnit = rows / (s.most - s.least);
    const auto y = [&](std::int32_t value) { return rows - (value - s.least) * rowsPerUnit; };
    for (std::size_t k = 0; k < device::kInputCount; ++k) {
        if (!shown_.test(k))
            continue;
        Tracer tracer(traces_, channelColour(static_cast<int>(k)).rgb());
        for (const Column& column : columns_) {
            // The stroke ends at the side the trace leaves by.
            const std::int32_t low = column.low[k], high = column.high[k];
            // The trace counts as rising when the last value lies nearer the high end. The stroke
            // then goes from low to high, and the line to the next column starts where the trace
            // ended. The 64-bit sums keep extreme int32 values from overflowing.
            const bool rising =
                std::int64_t{column.last[k]} - low >= std::int64_t{high} - column.last[k];
            const int x = static_cast<int>(column.at);
            tracer.to(x, y(rising ? low : high));
            // A column whose low and high are equal needs only one point.
            if (high != low)
                tracer.to(x, y(rising ? high : low));
        }
    }
    // Because the image carries the device pixel ratio, it is drawn at the area's logical size.
    painter.drawImage(area.topLeft(), traces_);
    frame();
}

std::optional<Plot::CursorReading> Plot::readingAt(QPointF position) const {
    const auto s = scale();
    const QRectF area = plotArea();
    if (!s || !area.contains(position))
        return std::nullopt;
    const Clock::time_point first = history_.first();
    // The pointer's x maps back to a time over the same first-to-last span, so the left edge is
    // the first reading and the right edge the last.
    const auto at =
        first + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    (position.x() - area.left()) / area.width() * s->right));
    const auto& held = history_.held();
    // lower_bound finds the first slot not before `at`. That slot or the one before it is taken,
    // whichever is closer in time, and a tie goes to the later slot.
    auto nearest =
        std::lower_bound(held.begin(), held.end(), at,
                         [](const Slot& r, Clock::time_point t) { return r.last.taken < t; });
    if (nearest == held.end() ||
        (nearest != held.begin() && at - std::prev(nearest)->last.taken < nearest->last.taken - at))
        nearest = std::prev(nearest);
    const Reading& reading = nearest->last;
    // The pointer's height maps back to a value on the same scale the traces use.
    const double value =
        s->least + (area.bottom() - position.y()) / area.height() * (s->most - s->least);
    int best = -1;
    for (int k = 0; k < device::kInputCount; ++k) {
        if (!shown_.test(static_cast<std::size_t>(k)))
            continue;
        // Of the shown channels, the one nearest that value wins, and a tie keeps the lower
        // channel. Because scale() returned a value, some channel is shown, so best is set.
        if (best < 0 || std::abs(reading.values[static_cast<std::size_t>(k)] - value) <
                            std::abs(reading.values[static_cast<std::size_t>(best)] - value))
            best = k;
    }
    return CursorReading{reading.taken, best, reading.values[static_cast<std::size_t>(best)]};
}

void Plot::showReadingAt(std::optional<QPointF> position) {
    const auto reading = position ? readingAt(*position) : std::nullopt;
    emit cursorMoved(reading ? QStringLiteral("%1  AD%2 = %3")
                                   .arg(timeOfDay(reading->time))
                                   .arg(reading->channel)
                                   .arg(valueText(reading->value))
                             : QString());
}

void Plot::mouseMoveEvent(QMouseEvent* event) {
    // The position is kept so that refresh() can redo the read-out while the trace scrolls.
    pointer_ = event->position();
    showReadingAt(pointer_);
}

void Plot::leaveEvent(QEvent*) {
    pointer_.reset();
    showReadingAt(std::nullopt);
}

} // namespace trend
