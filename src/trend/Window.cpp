/*
 * Builds the trend window: a group box per module with its plot and its channel table, one Reader
 * thread per bus, and the export of the plots and readings. Readers hand events over, and their
 * arrived notice starts the single-shot frame timer. showFrame then calls takeIn for each bus,
 * which turns each bus's module numbers into the window's own, feeds readings to take (least,
 * most, status) and failures to onFailure, and afterwards redraws only the modules that changed
 * and emits shownReading. read tears the old readers down before their controls and raises
 * generation_, so that queued signals of earlier readers are ignored.
 */
#include "trend/Window.h"

#include "commission/Clock.h"
#include "device/ConfigurationText.h"
#include "driver/Connection.h"
#include "files/OutputFile.h"
#include "text/Integer.h"
#include "trend/Options.h"

#include <QBuffer>
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <utility>

namespace trend {

namespace {

// Labels and CSV cells both format through text::integerToText, so the two show the same digits.
QString shown(std::int32_t value) {
    return QString::fromStdU16String(text::integerToText(value));
}

// A tag may hold a comma or a quote: quoted then, its quotes doubled (RFC 4180).
QString csvField(QString text) {
    // Example: X3,4 becomes "X3,4" and a"b becomes "a""b"; a text with no comma, quote, CR or LF
    // comes back as it was.
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n') &&
        !text.contains(u'\r'))
        return text;
    // Quotes are doubled before the wrapping quotes are added, so the wrapping ones stay single.
    text.replace(u'"', QStringLiteral("\"\""));
    return u'"' + text + u'"';
}

} // namespace

MessageLine::MessageLine(QWidget* parent) : QLabel(parent) {
    // A driver's message or a tag holding '<' is shown as written, not read as markup.
    setTextFormat(Qt::PlainText);
}

void MessageLine::setMessage(const QString& text) {
    // The tooltip keeps the whole text reachable when paintEvent cuts it short.
    setText(text);
    setToolTip(text);
}

QSize MessageLine::sizeHint() const {
    // About twenty average characters wide whatever the text's length, so a long message never
    // widens the window.
    return {fontMetrics().averageCharWidth() * 20, QLabel::sizeHint().height()};
}

QSize MessageLine::minimumSizeHint() const {
    // Four characters is the least a layout may squeeze it to.
    return {fontMetrics().averageCharWidth() * 4, QLabel::minimumSizeHint().height()};
}

// Draws instead of QLabel, eliding to the contents width with the label's own alignment, palette
// and role, so a changed palette, such as a problem line's dark red, still applies.
void MessageLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect room = contentsRect();
    style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(),
                          fontMetrics().elidedText(text(), Qt::ElideRight, room.width()),
                          foregroundRole());
}

namespace {

// A scroll area as tall and wide as the plots it holds want, bounded by the room its screen
// gives, so that a window of one module opens whole and one of twelve fits on the screen.
class PlotsArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override {
        if (!widget())
            return QScrollArea::sizeHint();
        const int frame = 2 * frameWidth();
        // The plots' own hint plus the frame on both sides, plus room for a vertical scroll bar in
        // the width.
        QSize wanted = widget()->sizeHint() + QSize(frame, frame);
        wanted.rwidth() += style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        const QRect room = screen()->availableGeometry();
        // At most two thirds of the screen's free area each way: 1920×1080 free caps the hint at
        // 1280×720.
        return wanted.boundedTo(room.size() * 2 / 3);
    }
};

} // namespace

// One Bus with no names, which the other constructor takes as a typed link whose connection and
// addresses can be edited.
Window::Window(ReaderSettings settings, Clock::duration span, QWidget* parent)
    : Window(std::vector<Bus>{Bus{std::move(settings), {}}}, span, parent) {}

Window::Window(std::vector<Bus> buses, Clock::duration span, QWidget* parent)
    : QWidget(parent), span_(span) {
    setWindowTitle(QStringLiteral("vord-trend"));
    auto* layout = new QVBoxLayout(this);

    // One link given by text and addresses may be changed here, as in vord's window; a
    // cabinet's buses are the file's.
    const bool oneLink = buses.size() == 1 && buses.front().names.empty();
    // Only here are connection_, addresses_ and connect_ made; for a cabinet they stay null and
    // connectAsTyped is never connected.
    if (oneLink) {
        const ReaderSettings& settings = buses.front().settings;
        auto* row = new QHBoxLayout;
        connection_ = new QLineEdit(QString::fromStdU16String(settings.connection), this);
        QStringList addresses;
        for (const std::int32_t address : settings.addresses)
            addresses << QString::number(address);
        // Addresses {1, 2, 5} show as "1,2,5", the comma list that connectAsTyped hands to
        // parseAddresses.
        addresses_ = new QLineEdit(addresses.join(u','), this);
        connect_ = new QPushButton(QStringLiteral("Connect"), this);
        // The '&' gives Alt+C and Alt+A shortcuts that move the focus to the label's buddy field.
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

    scroll_ = new PlotsArea(this);
    // The plots' widget follows the area's width; the area's own size comes from PlotsArea.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    plots_ = new QWidget(scroll_);
    plotsLayout_ = new QVBoxLayout(plots_);
    plotsLayout_->setContentsMargins(0, 0, 0, 0);
    scroll_->setWidget(plots_);
    layout->addWidget(scroll_, 1);

    auto* buttons = new QHBoxLayout;
    pause_ = new QPushButton(QStringLiteral("Pause"), this);
    auto* png = new QPushButton(QStringLiteral("Save PNG…"), this);
    auto* csv = new QPushButton(QStringLiteral("Save CSV…"), this);
    cursor_ = new MessageLine(this);
    buttons->addWidget(pause_);
    buttons->addWidget(png);
    buttons->addWidget(csv);
    buttons->addWidget(cursor_, 1);
    layout->addLayout(buttons);
    status_ = new MessageLine(this);
    layout->addWidget(status_);

    // Single-shot: each frame is started by a reader's notice or by showFrame itself after it took
    // something, so a silent link costs no timer ticks.
    frame_.setSingleShot(true);
    frame_.setInterval(kFramePeriod);
    connect(&frame_, &QTimer::timeout, this, &Window::showFrame);
    connect(pause_, &QPushButton::clicked, this, &Window::togglePause);
    connect(png, &QPushButton::clicked, this, [this] { chooseAndExport(true); });
    connect(csv, &QPushButton::clicked, this, [this] { chooseAndExport(false); });
    // Called last, once pause_, status_ and plotsLayout_, all of which read touches, exist.
    read(std::move(buses));
}

void Window::say(const QString& message) {
    status_->setMessage(message);
}

void Window::addModule(const Bus& bus, std::size_t b, std::size_t m) {
    // The bus index, address, and tag, or empty when names is shorter than the addresses; the plot
    // is set below, and least and most stay empty until the first reading.
    Module module{b,
                  bus.settings.addresses[m],
                  m < bus.names.size() ? bus.names[m] : QString(),
                  nullptr,
                  {},
                  std::nullopt,
                  std::nullopt};
    // Where the module is read, for a cabinet's tag as for an address typed in.
    const QString connection = QString::fromStdU16String(bus.settings.connection);
    // Address 3 on connection C gives "Module 3 on C"; with tag X3.4 it gives "X3.4 (address 3 on
    // C)".
    const QString title =
        module.name.isEmpty()
            ? QStringLiteral("Module %1 on %2").arg(module.address).arg(connection)
            : QStringLiteral("%1 (address %2 on %3)")
                  .arg(module.name)
                  .arg(module.address)
                  .arg(connection);
    auto* box = new QGroupBox(title, plots_);
    auto* column = new QVBoxLayout(box);
    module.problem = new MessageLine(box);
    // Dark red through WindowText, hidden until onFailure shows it.
    QPalette warning = module.problem->palette();
    warning.setColor(QPalette::WindowText, Qt::darkRed);
    module.problem->setPalette(warning);
    module.problem->hide();
    column->addWidget(module.problem);
    auto* row = new QHBoxLayout;
    column->addLayout(row);
    module.plot = new Plot(span_, box);
    row->addWidget(module.plot, 1);
    auto* table = new QGridLayout;
    table->addWidget(new QLabel(QStringLiteral("value"), box), 0, 1);
    table->addWidget(new QLabel(QStringLiteral("least"), box), 0, 2);
    table->addWidget(new QLabel(QStringLiteral("most"), box), 0, 3);
    // Row 0 holds the headings, so channel k sits on row k + 1.
    for (int k = 0; k < device::kInputCount; ++k) {
        Channel& channel = module.channels[static_cast<std::size_t>(k)];
        channel.shown = new QCheckBox(QString::fromStdString(device::channelName(k)), box);
        // Every channel starts shown, and its box takes the plot's colour for the channel, so the
        // table doubles as the legend.
        channel.shown->setChecked(true);
        QPalette colour = channel.shown->palette();
        colour.setColor(QPalette::WindowText, Plot::channelColour(k));
        channel.shown->setPalette(colour);
        channel.value = new QLabel(box);
        channel.least = new QLabel(box);
        channel.most = new QLabel(box);
        // A fixed size and a background of its own, so that a new value repaints the label
        // alone: not the box beneath it, nor its layout, at each frame.
        for (QLabel* label : {channel.value, channel.least, channel.most}) {
            label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            label->setAutoFillBackground(true);
            // Wide enough for "-2147483648", the longest int32 text, plus 2 pixels, so no value
            // can resize the label.
            label->setFixedSize(
                label->fontMetrics().horizontalAdvance(QStringLiteral("-2147483648")) + 2,
                label->sizeHint().height());
        }
        table->addWidget(channel.shown, k + 1, 0);
        table->addWidget(channel.value, k + 1, 1);
        table->addWidget(channel.least, k + 1, 2);
        table->addWidget(channel.most, k + 1, 3);
        // The plot pointer is captured, not `module`: this local is copied into modules_ below and
        // would dangle in the lambda.
        Plot* plot = module.plot;
        connect(channel.shown, &QCheckBox::toggled, plot,
                [plot, k](bool on) { plot->setShown(k, on); });
    }
    row->addLayout(table);
    plotsLayout_->addWidget(box);
    // Every plot's cursor readout goes to the one shared line.
    connect(module.plot, &Plot::cursorMoved, cursor_, &MessageLine::setMessage);
    modules_.push_back(module);
}

void Window::read(std::vector<Bus> buses) {
    // The threads end before the controls their signals would reach; a signal of theirs still
    // on its way finds another generation and is dropped.
    readers_.clear();
    // Each lambda below keeps the generation it was made in; a queued signal whose generation
    // differs does nothing.
    ++generation_;
    // A pending frame or shownReading would refer to the module numbers of plots about to go.
    frame_.stop();
    toTell_.clear();
    firstModule_.clear();
    // Deleting each plot's parent group box takes its plot, labels and problem line with it.
    for (Module& module : modules_)
        delete module.plot->parentWidget();
    modules_.clear();
    // The new readers start unpaused.
    pause_->setText(QStringLiteral("Pause"));

    QStringList connections;
    for (std::size_t b = 0; b < buses.size(); ++b) {
        connections << QString::fromStdU16String(buses[b].settings.connection);
        for (std::size_t m = 0; m < buses[b].settings.addresses.size(); ++m)
            addModule(buses[b], b, m);
    }
    say(QStringLiteral("Connecting to %1").arg(connections.join(u", ")));

    // One reader a bus: the buses of a cabinet are read side by side, each at its own pace.
    std::size_t first = 0;
    // Captured by value, so each lambda compares against the generation current when it was made.
    const int generation = generation_;
    for (Bus& bus : buses) {
        const std::size_t count = bus.settings.addresses.size();
        const std::size_t b = readers_.size();
        // The settings are moved out, since `bus` is not used after this. Buses of 3 and 2
        // addresses get firsts 0 and 3, so the window's modules are 0 to 4.
        auto& reader = readers_.emplace_back(std::make_unique<Reader>(std::move(bus.settings)));
        firstModule_.push_back(first);
        // Readings wait for the frame; a failure is taken in at once, with what came before it.
        connect(
            reader.get(), &Reader::arrived, this,
            [this, generation] {
                // Notices that come while a frame is pending merge into it.
                if (generation == generation_ && !frame_.isActive())
                    frame_.start();
            },
            Qt::QueuedConnection);
        connect(
            reader.get(), &Reader::failed, this,
            [this, b, generation] {
                if (generation != generation_)
                    return;
                // Takes the failure in at once, together with the readings handed over before it
                // and in their order, then asks for a frame to draw those readings.
                takeIn(b);
                if (!frame_.isActive())
                    frame_.start();
            },
            Qt::QueuedConnection);
        first += count;
    }
    // Started only once all are connected, so no notice goes out before its connection exists.
    for (auto& reader : readers_)
        reader->start();
}

void Window::connectAsTyped() {
    const std::u16string text = connection_->text().toStdU16String();
    // A connection that does not parse is reported with the forms that are taken, and the running
    // readers go on.
    if (const auto link = driver::parseConnection(text); !link) {
        say(QStringLiteral("Connection '%1': %2; it takes %3")
                .arg(connection_->text(), QString::fromStdString(link.problem()),
                     QString::fromLatin1(driver::kAcceptedConnectionForms.data(),
                                         driver::kAcceptedConnectionForms.size())));
        return;
    }
    // Addresses are checked only after the connection; either failure leaves everything as it was.
    const auto addresses = parseAddresses(addresses_->text().toStdString());
    if (!addresses) {
        say(QStringLiteral("Address: ") + QString::fromLatin1(kAddressesTaken) +
            QStringLiteral(", not '%1'").arg(addresses_->text()));
        return;
    }
    Bus bus;
    // The interval, timeout and listening time are carried over from the one reader a typed link
    // has.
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
    // togglePause sets every reader alike, so the first one stands for all of them; with no
    // readers the window counts as not paused.
    return !readers_.empty() && readers_.front()->paused();
}

QString Window::moduleName(std::size_t module) const {
    const Module& m = modules_[module];
    // Used in status messages: "module 7" is spelled out, where columnName gives the bare address.
    return m.name.isEmpty() ? QStringLiteral("module %1").arg(m.address) : m.name;
}

bool Window::takeIn(std::size_t bus) {
    // With `again` set, the reader posts no more notices until a take finds nothing, since
    // showFrame restarts itself while events keep coming.
    readers_[bus]->take(handedOver_, true);
    const std::size_t first = firstModule_[bus];
    // Checked once per take, so nothing is kept in toTell_ when no one listens to shownReading.
    const bool telling = isSignalConnected(QMetaMethod::fromSignal(&Window::shownReading));
    for (Event& event : handedOver_) {
        if (auto* failure = std::get_if<ReadFailure>(&event)) {
            // The reader numbers its modules from 0; first shifts them into the window's
            // numbering.
            onFailure(first + static_cast<std::size_t>(failure->module), failure->message);
            continue;
        }
        // Failures still go through while paused, but readings are dropped.
        if (paused()) // one already under way when the pause came
            continue;
        Reading& reading = std::get<Reading>(event);
        reading.module += static_cast<int>(first); // the window's own numbering
        take(reading);
        if (telling)
            toTell_.push_back(reading);
    }
    // True also when everything taken was a failure or a dropped reading, which still asks
    // showFrame for one more frame.
    return !handedOver_.empty();
}

void Window::take(const Reading& reading) {
    Module& module = modules_[static_cast<std::size_t>(reading.module)];
    // The first reading sets least and most to its own values, so the comparisons below never
    // start from zeros.
    if (!module.least) {
        module.least = reading.values;
        module.most = reading.values;
    }
    for (std::size_t k = 0; k < reading.values.size(); ++k) {
        (*module.least)[k] = std::min((*module.least)[k], reading.values[k]);
        (*module.most)[k] = std::max((*module.most)[k], reading.values[k]);
    }
    module.plot->add(reading);
    module.latest = reading.values;
    module.changed = true;
    // A reading of each of thousands a second: the status is looked at only where it may change.
    const bool wasFailing = std::exchange(module.failing, false);
    if (wasFailing)
        module.problem->hide();
    if (!wasFailing && !status_->text().startsWith(u"Connecting"))
        return;
    const bool anyFailing =
        std::any_of(modules_.begin(), modules_.end(), [](const Module& m) { return m.failing; });
    if (!anyFailing)
        say(wasFailing ? QStringLiteral("Reading again") : QStringLiteral("Reading"));
}

void Window::showFrame() {
    // Labels and plots are drawn once a frame however many readings came, so the cost
    // follows the display, not the link.
    bool took = false;
    // `takeIn(b) || took`, in this order, makes every reader be taken in even after one returned
    // true.
    for (std::size_t b = 0; b < readers_.size(); ++b)
        took = takeIn(b) || took;
    // While readings come, the frames follow each other without a notice from the readers; a
    // frame that finds nothing leaves the next one to a reader's notice.
    if (took)
        frame_.start();
    for (Module& module : modules_) {
        // Only modules that got a reading since the last frame have their labels and plot redrawn.
        if (!std::exchange(module.changed, false))
            continue;
        for (std::size_t k = 0; k < device::kInputCount; ++k) {
            module.channels[k].value->setText(shown(module.latest[k]));
            module.channels[k].least->setText(shown((*module.least)[k]));
            module.channels[k].most->setText(shown((*module.most)[k]));
        }
        module.plot->refresh();
    }
    // Emitted after the labels and plots are set, so a listener finds the reading already shown.
    for (const Reading& reading : std::exchange(toTell_, {}))
        emit shownReading(reading);
}

void Window::onFailure(std::size_t module, const QString& message) {
    Module& failing = modules_[module];
    failing.failing = true;
    // The problem line stays up until take hides it at the module's next reading.
    failing.problem->setMessage(QStringLiteral("Not read: ") + message);
    failing.problem->show();
    say(moduleName(module) + QStringLiteral(": ") + message);
}

void Window::togglePause() {
    // Readings already handed over are taken in and drawn while the window still counts as
    // unpaused; after the pause, takeIn would drop them.
    const bool pausing = !paused();
    if (pausing) // what came before the pause is shown
        showFrame();
    for (auto& reader : readers_)
        reader->setPaused(pausing);
    pause_->setText(pausing ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    say(pausing ? QStringLiteral("Paused") : QStringLiteral("Reading"));
}

com::Outcome<void> Window::exportPng(const QString& path) const {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !plots_->grab().save(&buffer, "PNG"))
        return com::problem("cannot draw the plots as PNG");
    // std::cout is the stream given for the "-" path of the file rule.
    return files::writeOutput(
        path.toStdString(),
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), std::cout);
}

QString Window::csvText() const {
    struct Column {
        std::size_t module;
        int channel;
    };
    std::vector<Column> columns;
    // The header is "time", then one column for each shown channel, module by module.
    QString text = QStringLiteral("time");
    for (std::size_t m = 0; m < modules_.size(); ++m)
        for (int k = 0; k < device::kInputCount; ++k)
            if (modules_[m].plot->shown(k)) {
                columns.push_back({m, k});
                const QString channel = QString::fromStdString(device::channelName(k));
                // Several modules are told apart by tag or address: "X3.4.AD0", "3.AD0".
                text += u',';
                // A lone module's columns carry the bare channel name.
                text += modules_.size() > 1 ? csvField(columnName(m) + u'.' + channel) : channel;
            }
    text += u'\n';
    std::vector<const Reading*> rows;
    // The histories are copied into `held`, so the pointers in `rows` stay valid through the sort
    // and the writing.
    std::vector<std::vector<Reading>> held;
    for (const Module& module : modules_)
        held.push_back(module.plot->history());
    for (const auto& readings : held)
        for (const Reading& reading : readings)
            rows.push_back(&reading);
    // The sort is stable, so readings taken at the same time stay in module order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Reading* a, const Reading* b) { return a->taken < b->taken; });
    for (const Reading* reading : rows) {
        text += QString::fromStdString(commission::rfc3339(reading->taken, true));
        for (const Column& column : columns) {
            text += u',';
            // A row fills only its own module's columns: with two modules of 12 shown channels, a
            // row of the second has 12 empty fields, then 12 values.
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

com::Outcome<void> Window::exportCsv(const QString& path) const {
    return files::writeOutput(path.toStdString(), csvText().toStdString(), std::cout);
}

void Window::chooseAndExport(bool png) {
    const QString path = QFileDialog::getSaveFileName(
        this, png ? QStringLiteral("Save the plot") : QStringLiteral("Save the readings"),
        png ? QStringLiteral("trend.png") : QStringLiteral("trend.csv"),
        png ? QStringLiteral("PNG images (*.png)") : QStringLiteral("CSV files (*.csv)"));
    // A cancelled dialog returns an empty path: nothing is written and the status stays as it was.
    if (path.isEmpty())
        return;
    if (const auto written = png ? exportPng(path) : exportCsv(path); !written)
        say(QString::fromStdString(written.problem()));
    else
        say(QStringLiteral("Saved %1").arg(path));
}

} // namespace trend
