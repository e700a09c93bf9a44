#include "trend/Window.h"

#include "driver/Connection.h"
#include "text/Integer.h"
#include "trend/Options.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>

namespace trend {

namespace {

QString shown(std::int32_t value) {
    return QString::fromStdU16String(text::integerToText(value));
}

// A tag may hold a comma or a quote: quoted then, its quotes doubled (RFC 4180).
QString csvField(QString text) {
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n') &&
        !text.contains(u'\r'))
        return text;
    text.replace(u'"', QStringLiteral("\"\""));
    return u'"' + text + u'"';
}

} // namespace

std::string rfc3339(Clock::time_point time) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(milliseconds % 1000));
    return text;
}

Window::Window(ReaderSettings settings, QWidget* parent)
    : Window(std::vector<Bus>{Bus{std::move(settings), {}}}, parent) {}

Window::Window(std::vector<Bus> buses, QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("vord-trend"));
    auto* layout = new QVBoxLayout(this);

    // One link given by text and addresses may be changed here, as in vord's window; a
    // cabinet's buses are the file's.
    const bool oneLink = buses.size() == 1 && buses.front().names.empty();
    if (oneLink) {
        const ReaderSettings& settings = buses.front().settings;
        auto* row = new QHBoxLayout;
        connection_ = new QLineEdit(QString::fromStdU16String(settings.connection), this);
        QStringList addresses;
        for (const std::int32_t address : settings.addresses)
            addresses << QString::number(address);
        addresses_ = new QLineEdit(addresses.join(u','), this);
        connect_ = new QPushButton(QStringLiteral("Connect"), this);
        auto* connectionLabel = new QLabel(QStringLiteral("&Connection"), this);
        connectionLabel->setBuddy(connection_);
        auto* addressLabel = new QLabel(QStringLiteral("&Address"), this);
        addressLabel->setBuddy(addresses_);
        row->addWidget(connectionLabel);
        row->addWidget(connection_, 3);
        row->addWidget(addressLabel);
        row->addWidget(addresses_, 1);
        row->addWidget(connect_);
        layout->addLayout(row);
        connect(connect_, &QPushButton::clicked, this, &Window::connectAsTyped);
        connect(connection_, &QLineEdit::returnPressed, this, &Window::connectAsTyped);
        connect(addresses_, &QLineEdit::returnPressed, this, &Window::connectAsTyped);
    }

    plots_ = new QWidget(this);
    plotsLayout_ = new QVBoxLayout(plots_);
    plotsLayout_->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(plots_, 1);

    auto* buttons = new QHBoxLayout;
    pause_ = new QPushButton(QStringLiteral("Pause"), this);
    auto* png = new QPushButton(QStringLiteral("Save PNG…"), this);
    auto* csv = new QPushButton(QStringLiteral("Save CSV…"), this);
    cursor_ = new QLabel(this);
    buttons->addWidget(pause_);
    buttons->addWidget(png);
    buttons->addWidget(csv);
    buttons->addWidget(cursor_, 1);
    layout->addLayout(buttons);
    status_ = new QLabel(this);
    layout->addWidget(status_);

    connect(pause_, &QPushButton::clicked, this, &Window::togglePause);
    connect(png, &QPushButton::clicked, this, [this] { chooseAndExport(true); });
    connect(csv, &QPushButton::clicked, this, [this] { chooseAndExport(false); });
    read(std::move(buses));
}

void Window::read(std::vector<Bus> buses) {
    // The threads end before the controls their signals would reach; a signal of theirs still
    // on its way finds another generation and is dropped.
    readers_.clear();
    ++generation_;
    for (Module& module : modules_)
        delete module.plot->parentWidget();
    modules_.clear();
    pause_->setText(QStringLiteral("Pause"));

    QStringList connections;
    for (std::size_t b = 0; b < buses.size(); ++b)
        connections << QString::fromStdU16String(buses[b].settings.connection);
    for (std::size_t b = 0; b < buses.size(); ++b)
        for (std::size_t m = 0; m < buses[b].settings.addresses.size(); ++m) {
            Module module{b,
                          buses[b].settings.addresses[m],
                          m < buses[b].names.size() ? buses[b].names[m] : QString(),
                          nullptr,
                          {},
                          std::nullopt,
                          std::nullopt};
            const QString title = module.name.isEmpty()
                                      ? QStringLiteral("Module %1").arg(module.address)
                                      : QStringLiteral("%1 (address %2 on %3)")
                                            .arg(module.name)
                                            .arg(module.address)
                                            .arg(connections[static_cast<qsizetype>(b)]);
            auto* box = new QGroupBox(title, plots_);
            auto* row = new QHBoxLayout(box);
            module.plot = new Plot(box);
            row->addWidget(module.plot, 1);
            auto* table = new QGridLayout;
            table->addWidget(new QLabel(QStringLiteral("value"), box), 0, 1);
            table->addWidget(new QLabel(QStringLiteral("least"), box), 0, 2);
            table->addWidget(new QLabel(QStringLiteral("most"), box), 0, 3);
            for (int k = 0; k < device::kInputCount; ++k) {
                Channel& channel = module.channels[static_cast<std::size_t>(k)];
                channel.shown = new QCheckBox(QStringLiteral("AD%1").arg(k), box);
                channel.shown->setChecked(true);
                QPalette colour = channel.shown->palette();
                colour.setColor(QPalette::WindowText, Plot::channelColour(k));
                channel.shown->setPalette(colour);
                channel.value = new QLabel(box);
                channel.least = new QLabel(box);
                channel.most = new QLabel(box);
                for (QLabel* label : {channel.value, channel.least, channel.most}) {
                    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
                    label->setMinimumWidth(
                        label->fontMetrics().horizontalAdvance(QStringLiteral("-2147483648")));
                }
                table->addWidget(channel.shown, k + 1, 0);
                table->addWidget(channel.value, k + 1, 1);
                table->addWidget(channel.least, k + 1, 2);
                table->addWidget(channel.most, k + 1, 3);
                Plot* plot = module.plot;
                connect(channel.shown, &QCheckBox::toggled, plot,
                        [plot, k](bool on) { plot->setShown(k, on); });
            }
            row->addLayout(table);
            plotsLayout_->addWidget(box);
            connect(module.plot, &Plot::cursorMoved, cursor_, &QLabel::setText);
            modules_.push_back(module);
        }
    status_->setText(QStringLiteral("Connecting to %1").arg(connections.join(u", ")));

    // One reader a bus: the buses of a cabinet are read side by side, each at its own pace.
    std::size_t first = 0;
    const int generation = generation_;
    for (Bus& bus : buses) {
        const std::size_t count = bus.settings.addresses.size();
        auto& reader = readers_.emplace_back(std::make_unique<Reader>(std::move(bus.settings)));
        connect(
            reader.get(), &Reader::reading, this,
            [this, first, generation](const Reading& reading) {
                if (generation == generation_)
                    onReading(first, reading);
            },
            Qt::QueuedConnection);
        connect(
            reader.get(), &Reader::failed, this,
            [this, first, generation](int module, const QString& message) {
                if (generation == generation_)
                    onFailure(first + static_cast<std::size_t>(module), message);
            },
            Qt::QueuedConnection);
        first += count;
    }
    for (auto& reader : readers_)
        reader->start();
}

void Window::connectAsTyped() {
    const std::u16string text = connection_->text().toStdU16String();
    if (const auto link = driver::parseConnection(text); !link) {
        status_->setText(QStringLiteral("Connection '%1': %2; it takes %3")
                             .arg(connection_->text(), QString::fromStdString(link.problem()),
                                  QString::fromLatin1(driver::kAcceptedConnectionForms.data(),
                                                      driver::kAcceptedConnectionForms.size())));
        return;
    }
    const auto addresses = parseAddresses(addresses_->text().toStdString());
    if (!addresses) {
        status_->setText(QStringLiteral("Address: ") + QString::fromLatin1(kAddressesTaken) +
                         QStringLiteral(", not '%1'").arg(addresses_->text()));
        return;
    }
    Bus bus;
    bus.settings = readers_.front()->settings();
    bus.settings.connection = text;
    bus.settings.addresses = *addresses;
    std::vector<Bus> buses;
    buses.push_back(std::move(bus));
    read(std::move(buses));
}

Window::~Window() {
    // The threads end before the controls their signals would reach.
    readers_.clear();
}

bool Window::paused() const {
    return !readers_.empty() && readers_.front()->paused();
}

QString Window::moduleName(std::size_t module) const {
    const Module& m = modules_[module];
    return m.name.isEmpty() ? QStringLiteral("module %1").arg(m.address) : m.name;
}

void Window::onReading(std::size_t first, const Reading& shownAs) {
    if (paused()) // one already under way when the pause came
        return;
    Reading reading = shownAs;
    reading.module = static_cast<int>(first) + shownAs.module; // the window's own numbering
    Module& module = modules_[static_cast<std::size_t>(reading.module)];
    if (!module.least) {
        module.least = reading.values;
        module.most = reading.values;
    }
    for (std::size_t k = 0; k < reading.values.size(); ++k) {
        (*module.least)[k] = std::min((*module.least)[k], reading.values[k]);
        (*module.most)[k] = std::max((*module.most)[k], reading.values[k]);
        module.channels[k].value->setText(shown(reading.values[k]));
        module.channels[k].least->setText(shown((*module.least)[k]));
        module.channels[k].most->setText(shown((*module.most)[k]));
    }
    module.plot->add(reading);
    const bool wasFailing = module.failing;
    module.failing = false;
    const bool anyFailing =
        std::any_of(modules_.begin(), modules_.end(), [](const Module& m) { return m.failing; });
    if (wasFailing && !anyFailing)
        status_->setText(QStringLiteral("Reading again"));
    else if (!anyFailing && !wasFailing && status_->text().startsWith(u"Connecting"))
        status_->setText(QStringLiteral("Reading"));
    emit shownReading(reading);
}

void Window::onFailure(std::size_t module, const QString& message) {
    modules_[module].failing = true;
    status_->setText(moduleName(module) + QStringLiteral(": ") + message);
}

void Window::togglePause() {
    const bool pausing = !paused();
    for (auto& reader : readers_)
        reader->setPaused(pausing);
    pause_->setText(pausing ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    if (pausing)
        status_->setText(QStringLiteral("Paused"));
    else
        status_->setText(QStringLiteral("Reading"));
}

bool Window::exportPng(const QString& path) const {
    return plots_->grab().save(path, "PNG");
}

QString Window::csvText() const {
    struct Column {
        std::size_t module;
        int channel;
    };
    std::vector<Column> columns;
    QString text = QStringLiteral("time");
    for (std::size_t m = 0; m < modules_.size(); ++m)
        for (int k = 0; k < device::kInputCount; ++k)
            if (modules_[m].plot->shown(k)) {
                columns.push_back({m, k});
                // Several modules are told apart by tag or address: "X3.4.AD0", "3.AD0".
                text += u',';
                text += modules_.size() > 1
                            ? csvField(columnName(m) + QStringLiteral(".AD%1").arg(k))
                            : QStringLiteral("AD%1").arg(k);
            }
    text += u'\n';
    std::vector<const Reading*> rows;
    for (const Module& module : modules_)
        for (const Reading& reading : module.plot->history())
            rows.push_back(&reading);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Reading* a, const Reading* b) { return a->taken < b->taken; });
    for (const Reading* reading : rows) {
        text += QString::fromStdString(rfc3339(reading->taken));
        for (const Column& column : columns) {
            text += u',';
            if (column.module == static_cast<std::size_t>(reading->module))
                text += shown(reading->values[static_cast<std::size_t>(column.channel)]);
        }
        text += u'\n';
    }
    return text;
}

QString Window::columnName(std::size_t module) const {
    const Module& m = modules_[module];
    return m.name.isEmpty() ? QString::number(m.address) : m.name;
}

bool Window::exportCsv(const QString& path) const {
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(csvText().toUtf8()) >= 0 && file.commit();
}

void Window::chooseAndExport(bool png) {
    const QString path = QFileDialog::getSaveFileName(
        this, png ? QStringLiteral("Save the plot") : QStringLiteral("Save the readings"),
        png ? QStringLiteral("trend.png") : QStringLiteral("trend.csv"),
        png ? QStringLiteral("PNG images (*.png)") : QStringLiteral("CSV files (*.csv)"));
    if (path.isEmpty())
        return;
    if (!(png ? exportPng(path) : exportCsv(path)))
        status_->setText(QStringLiteral("Cannot write %1").arg(path));
    else
        status_->setText(QStringLiteral("Saved %1").arg(path));
}

} // namespace trend
