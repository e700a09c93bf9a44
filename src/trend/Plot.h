#pragma once
// One module's twelve traces over the span held, drawn with QPainter.

#include "trend/History.h"
#include "trend/Reader.h"

#include <QImage>
#include <QWidget>

#include <array>
#include <bitset>
#include <optional>
#include <vector>

namespace trend {

class Plot : public QWidget {
    Q_OBJECT

public:
    explicit Plot(Clock::duration span = kDefaultSpan, QWidget* parent = nullptr);

    // Holds the reading; the plot is drawn again at refresh(), not for each reading.
    void add(const Reading& reading);
    // Draws the plot again, and the cursor's reading anew where the pointer rests on it, so
    // that the read-out never names a time that has scrolled away.
    void refresh();
    const History& trace() const { return history_; }
    // A reading a slot of the trace, in time order (see History::readings).
    std::vector<Reading> history() const { return history_.readings(); }

    void setShown(int channel, bool shown);
    bool shown(int channel) const { return shown_.test(static_cast<std::size_t>(channel)); }

    // What the cursor at `position` reads: the slot's reading nearest in time and, of the shown
    // channels, the one whose value there is nearest the cursor's height. Empty over no trace.
    struct CursorReading {
        Clock::time_point time;
        int channel;
        std::int32_t value;
    };
    std::optional<CursorReading> readingAt(QPointF position) const;

    static QColor channelColour(int channel);

    QSize sizeHint() const override;

signals:
    // The cursor's reading as text for the status line; empty when it is over no trace.
    void cursorMoved(const QString& readout);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct Scale {
        double least, most; // values
        double left, right; // seconds since the first reading held
    };
    // A pixel column's slots folded into one.
    struct Column {
        std::int64_t at; // from the plot's left
        Values low, high, last;
    };
    QRectF plotArea() const;
    Scale scaleOf(std::int32_t least, std::int32_t most) const;
    std::optional<Scale> scale() const;
    // The slots held, folded into `columns` columns across.
    void gatherColumns(std::int64_t columns);
    void showReadingAt(std::optional<QPointF> position);

    History history_;
    std::bitset<device::kInputCount> shown_;
    std::optional<QPointF> pointer_; // where the pointer rests over the plot
    QImage traces_;                  // the traces as last drawn, kept for its memory
    std::vector<Column> columns_;    // as last gathered, kept for its memory
};

// "HH:MM:SS.mmm" in UTC, as the cursor shows it.
QString timeOfDay(Clock::time_point time);

} // namespace trend
