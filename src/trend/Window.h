#pragma once
// The trend window: a plot per module with its twelve channels' check boxes, current values,
// least and most, pause, the cursor's readout, export as PNG and CSV, and the status line.

#include "trend/Plot.h"
#include "trend/Reader.h"

#include <QWidget>

#include <array>
#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class QPushButton;

namespace trend {

// One bus, read by a reader of its own; `names` stand beside `settings.addresses` (a cabinet's
// tags), or are empty for "Module N".
struct Bus {
    ReaderSettings settings;
    std::vector<QString> names;
};

class Window : public QWidget {
    Q_OBJECT

public:
    explicit Window(std::vector<Bus> buses, QWidget* parent = nullptr);
    explicit Window(ReaderSettings settings, QWidget* parent = nullptr);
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
    };
    const std::vector<Module>& modules() const { return modules_; }
    QLabel* status() const { return status_; }
    QLabel* cursor() const { return cursor_; }
    QPushButton* pause() const { return pause_; }
    // The link's text and addresses and their button; null for a cabinet's buses.
    QLineEdit* connectionEdit() const { return connection_; }
    QLineEdit* addressesEdit() const { return addresses_; }
    QPushButton* connectButton() const { return connect_; }
    Reader& reader(std::size_t bus = 0) { return *readers_[bus]; }

    // The plots as drawn; false when the file cannot be written.
    bool exportPng(const QString& path) const;
    // The readings shown, one row each, a column per shown channel; false when the file cannot
    // be written.
    bool exportCsv(const QString& path) const;
    QString csvText() const;

signals:
    // Each reading once the window shows it.
    void shownReading(const trend::Reading& reading);

private:
    // Stops the readers there are and reads `buses` instead, with plots of their own.
    void read(std::vector<Bus> buses);
    void connectAsTyped();
    void onReading(std::size_t first, const Reading& reading);
    void onFailure(std::size_t module, const QString& message);
    bool paused() const;
    void togglePause();
    void chooseAndExport(bool png);
    QString moduleName(std::size_t module) const;
    QString columnName(std::size_t module) const;

    std::vector<Module> modules_;
    QLineEdit* connection_ = nullptr;
    QLineEdit* addresses_ = nullptr;
    QPushButton* connect_ = nullptr;
    QWidget* plots_;
    QVBoxLayout* plotsLayout_;
    QLabel* status_;
    QLabel* cursor_;
    QPushButton* pause_;
    std::vector<std::unique_ptr<Reader>> readers_;
    int generation_ = 0; // of the readers, one more each time they are made anew
};

// "2026-12-17T10:31:02.345Z"
std::string rfc3339(Clock::time_point time);

} // namespace trend
