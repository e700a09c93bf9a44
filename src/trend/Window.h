#pragma once
// The trend window: a plot per module with its twelve channels' check boxes, current values,
// least and most, pause, the cursor's readout, export as PNG and CSV, and the status line.
// The plots scroll, so that the window never outgrows its screen.

#include "com/Outcome.h"
#include "trend/Plot.h"
#include "trend/Reader.h"

#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <array>
#include <memory>
#include <vector>

class QCheckBox;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;
class QPushButton;

namespace trend {

// A line of text that asks for no more width than it is given: what does not fit ends in "…",
// and the whole text is its tooltip.
class MessageLine : public QLabel {
public:
    explicit MessageLine(QWidget* parent = nullptr);
    void setMessage(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The window draws what came in at most this often, whatever the reading rate: about a
// display's pace, far below a core's share per reading.
inline constexpr auto kFramePeriod = std::chrono::milliseconds(33);

// One bus, read by a reader of its own; `names` stand beside `settings.addresses` (a cabinet's
// tags), or are empty for "Module N".
struct Bus {
    ReaderSettings settings;
    std::vector<QString> names;
};

class Window : public QWidget {
    Q_OBJECT

public:
    // Each plot holds `span` of time.
    explicit Window(std::vector<Bus> buses, Clock::duration span = kDefaultSpan,
                    QWidget* parent = nullptr);
    explicit Window(ReaderSettings settings, Clock::duration span = kDefaultSpan,
                    QWidget* parent = nullptr);
    ~Window() override;

    struct Channel {
        QCheckBox* shown;
        QLabel *value, *least, *most;
    };
    struct Module {
        std::size_t bus;
        std::int32_t address;
        QString name; // a tag, or empty
        Plot* plot;
        std::array<Channel, device::kInputCount> channels;
        std::optional<std::array<std::int32_t, device::kInputCount>> least, most;
        bool failing = false;
        MessageLine* problem = nullptr; // in the module's box, shown while its reading fails
        Values latest{};                // the values of the reading taken in last
        bool changed = false;           // since its labels and plot were last drawn
    };
    const std::vector<Module>& modules() const { return modules_; }
    QLabel* status() const { return status_; }
    QLabel* cursor() const { return cursor_; }
    QPushButton* pause() const { return pause_; }
    QScrollArea* plotsArea() const { return scroll_; }
    // The link's text and addresses and their button; null for a cabinet's buses.
    QLineEdit* connectionEdit() const { return connection_; }
    QLineEdit* addressesEdit() const { return addresses_; }
    QPushButton* connectButton() const { return connect_; }
    Reader& reader(std::size_t bus = 0) { return *readers_[bus]; }

    // The plots as drawn, written by the one file rule ("-", FIFOs and devices in place, an
    // atomic replacement keeping the mode); the problem names the file and why.
    com::Outcome<void> exportPng(const QString& path) const;
    // The readings shown, one row each, a column per shown channel, written the same way.
    com::Outcome<void> exportCsv(const QString& path) const;
    QString csvText() const;

signals:
    // Each reading once the window shows it, at the next frame after it came.
    void shownReading(const trend::Reading& reading);

private:
    // Stops the readers there are and reads `buses` instead, with plots of their own.
    void read(std::vector<Bus> buses);
    void connectAsTyped();
    void addModule(const Bus& bus, std::size_t b, std::size_t m);
    // Takes in, in order, what the bus's reader handed over, and draws nothing; false when it
    // handed nothing over. The next frame must come by itself after one that took something.
    bool takeIn(std::size_t bus);
    // Takes in what every reader handed over since the last frame, then draws what changed.
    void showFrame();
    void take(const Reading& reading);
    void onFailure(std::size_t module, const QString& message);
    void say(const QString& message);
    bool paused() const;
    void togglePause();
    void chooseAndExport(bool png);
    QString moduleName(std::size_t module) const;
    QString columnName(std::size_t module) const;

    std::vector<Module> modules_;
    QLineEdit* connection_ = nullptr;
    QLineEdit* addresses_ = nullptr;
    QPushButton* connect_ = nullptr;
    Clock::duration span_;
    QScrollArea* scroll_;
    QWidget* plots_;
    QVBoxLayout* plotsLayout_;
    MessageLine* status_;
    MessageLine* cursor_;
    QPushButton* pause_;
    QTimer frame_;
    std::vector<Event> handedOver_; // the buffer each take fills, kept for its room
    std::vector<Reading> toTell_;   // taken in since the last frame, for shownReading
    std::vector<std::unique_ptr<Reader>> readers_;
    std::vector<std::size_t> firstModule_; // of each reader, in the window's numbering
    int generation_ = 0;                   // of the readers, one more each time they are made anew
};

} // namespace trend
