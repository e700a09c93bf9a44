#pragma once
// One module's twelve traces over the readings held, drawn with QPainter.

#include "trend/Reader.h"

#include <QWidget>

#include <array>
#include <bitset>
#include <deque>
#include <optional>

namespace trend {

// The readings a plot holds: the last this many, about a minute read as fast as a 38400 baud
// line allows, ten at 100 ms.
inline constexpr std::size_t kHistoryLength = 6000;

class Plot : public QWidget {
    Q_OBJECT

public:
    explicit Plot(QWidget* parent = nullptr);

    void add(const Reading& reading);
    const std::deque<Reading>& history() const { return history_; }

    void setShown(int channel, bool shown);
    bool shown(int channel) const { return shown_.test(static_cast<std::size_t>(channel)); }

    // What the cursor at `position` reads: the reading nearest in time and, of the shown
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
    QRectF plotArea() const;
    std::optional<Scale> scale() const;

    std::deque<Reading> history_;
    std::bitset<device::kInputCount> shown_;
};

// "HH:MM:SS.mmm" in UTC, as the cursor shows it.
QString timeOfDay(Clock::time_point time);

} // namespace trend
