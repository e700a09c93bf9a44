// The trend window with the real driver component against the module simulator.

#include "PolledLine.h"
#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "WindowTest.h"
#include "com/Services.h"
#include "commission/Clock.h"
#include "driver/VexlonDriver.h"
#include "text/Integer.h"
#include "trend/Program.h"
#include "trend/Window.h"

#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testing_support::SimulatorProcess;
using testing_support::TempDir;
using trend::Clock;

namespace {

// Long enough for any reading of a healthy module, so that a wait that runs out is a fault.
constexpr int kPatience = 10'000;

// The simulator's live input k at t seconds since it started, with all outputs 0.
int liveInput(int k, double t) {
    return k + static_cast<int>(
                   std::lround(100 * std::sin(2 * std::numbers::pi * (t / 10 + k / 12.0))));
}

// The result is negative when `to` comes before `from`. The wave test relies on this only through
// the interval's ends.
double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Label texts in the window are compared against this formatting of the same integer.
QString valueText(std::int32_t value) {
    return QString::fromStdU16String(text::integerToText(value));
}

// `directory` and `window` come from WindowTest. Each test starts its own simulator and window
// through the helpers below.
class Trend : public WindowTest {
protected:
    // A live simulator published as COM4, with the times between which its clock started.
    void startSimulator(std::vector<std::string> more = {}) {
        // The alias lets the window's `serialPort:COM4` connection reach the simulator. "--live"
        // makes the inputs follow liveInput, and extra arguments such as "--address" are appended
        // after these.
        std::vector<std::string> arguments = {"--alias", "COM4", "--live"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        // The simulator's clock starts somewhere between these two stamps. The wave test uses the
        // pair to bound the t that liveInput is evaluated at.
        simulatorStarting = Clock::now();
        // emplace destroys any simulator started before, so a test can call this twice to restart
        // one on the same alias. XDG_RUNTIME_DIR puts the alias in the test's own directory.
        simulator.emplace(arguments,
                          std::vector<std::string>{"XDG_RUNTIME_DIR=" + directory.path()});
        simulatorReady = Clock::now();
        // Being an ASSERT inside a void helper, a failure ends only this helper. The caller then
        // fails on its own later waits.
        ASSERT_TRUE(simulator->ready()) << simulator->errors();
    }

    // A timeout of nullopt leaves the reader's own default in place. Tests that stop or freeze the
    // simulator pass 1000 ms so that a failure comes well within kPatience.
    void openWindow(std::vector<std::int32_t> addresses = {1},
                    std::optional<long> timeout = std::nullopt) {
        trend::ReaderSettings settings;
        settings.connection = u"serialPort:COM4/38400/8/2";
        settings.addresses = std::move(addresses);
        settings.timeoutMilliseconds = timeout;
        // The window builds its reader from these settings and starts reading once shown.
        window = std::make_unique<trend::Window>(std::move(settings));
        window->resize(900, 500);
        window->show();
    }

    // Waits for `count` more readings on the window; false when one does not come in time.
    bool awaitReadings(int count) {
        // The spy is made here, so only readings shown after the call count. This is why the waits
        // mean "more" readings.
        QSignalSpy shown(window.get(), &trend::Window::shownReading);
        // One wait can return after a single signal while several are needed, hence the loop. Each
        // wait that sees nothing for kPatience ends the whole wait with false.
        while (shown.count() < count)
            if (!shown.wait(kPatience))
                return false;
        return true;
    }

    // Waits for `count` more readings of the window's module `module`.
    bool awaitReadingsOf(int module, int count) {
        // `module` is an index into window->modules(), not a bus address. With addresses "2,1",
        // index 0 is address 2.
        QSignalSpy shown(window.get(), &trend::Window::shownReading);
        const auto ofModule = [&] {
            // Each signal carries the Reading as its first argument. Only those whose module field
            // equals the index are counted.
            return std::count_if(shown.begin(), shown.end(), [module](const QList<QVariant>& s) {
                return s.at(0).value<trend::Reading>().module == module;
            });
        };
        // The count is taken again over all signals caught so far after every wakeup.
        while (ofModule() < count)
            if (!shown.wait(kPatience))
                return false;
        return true;
    }

    // Waits for a failure of the bus's reader and gives its message.
    QString awaitFailure(std::size_t bus = 0) {
        // The spy is on that bus's reader rather than on the window, so failures of other buses
        // are ignored.
        QSignalSpy failed(&window->reader(bus), &trend::Reader::failed);
        // An empty QString means no failure within kPatience, which callers test with isEmpty.
        if (!failed.wait(kPatience))
            return {};
        // The failed signal's second argument is the message. The window's status is expected to
        // end with it.
        return failed.first().at(1).toString();
    }

    // Kept in an optional so that a test may start it late or start it again.
    std::optional<SimulatorProcess> simulator;
    Clock::time_point simulatorStarting, simulatorReady;
};

TEST_F(Trend, TracesFollowTheLiveWave) {
    // The simulator serves address 1 only, which openWindow reads by default.
    startSimulator();
    openWindow();
    // Forty readings give the least and most labels a range of values to cover.
    ASSERT_TRUE(awaitReadings(40));
    const trend::Window::Module& module = window->modules().front();
    const auto& history = module.plot->history();
    ASSERT_GE(history.size(), 40u);
    // Both are seeded from the first reading, then widened by every reading in the loop.
    std::array<std::int32_t, device::kInputCount> least = history.front().values,
                                                  most = history.front().values;
    for (const trend::Reading& reading : history) {
        // The module computed the value somewhere between the request and the answer, on a
        // clock that started while the simulator came up.
        const double earliest = secondsBetween(simulatorReady, reading.asked);
        // The earliest request against the latest possible clock start gives the smallest t. The
        // answer time against the earliest start gives the largest t.
        const double latest = secondsBetween(simulatorStarting, reading.taken);
        for (int k = 0; k < device::kInputCount; ++k) {
            // low and high start at the wave's value at the earliest instant and grow over the
            // interval.
            int low = liveInput(k, earliest), high = low;
            // The wave's steepest slope is 2π·100/10 ≈ 63 per second, about 0.06 per millisecond.
            // Sampling every 1 ms therefore misses no whole step of the rounded value.
            for (double t = earliest; t <= latest; t += 0.001) {
                low = std::min(low, liveInput(k, t));
                high = std::max(high, liveInput(k, t));
            }
            // The floating loop can stop short of `latest`, so the end point is sampled on its
            // own.
            high = std::max(high, liveInput(k, latest));
            low = std::min(low, liveInput(k, latest));
            const std::int32_t value = reading.values[static_cast<std::size_t>(k)];
            // A value outside the wave's range over the request's interval means the module did
            // not compute it in that time.
            EXPECT_TRUE(value >= low && value <= high)
                << "AD" << k << " = " << value << " at t = " << earliest << " .. " << latest
                << " s, the wave gives " << low << " .. " << high;
            least[static_cast<std::size_t>(k)] =
                std::min(least[static_cast<std::size_t>(k)], value);
            most[static_cast<std::size_t>(k)] = std::max(most[static_cast<std::size_t>(k)], value);
        }
    }
    // Every reading stays in the history this soon, so its least and most are the labels'.
    for (std::size_t k = 0; k < device::kInputCount; ++k) {
        SCOPED_TRACE("AD" + std::to_string(k));
        // The value label shows the newest reading, while least and most cover the whole history.
        EXPECT_EQ(module.channels[k].value->text(), valueText(history.back().values[k]));
        EXPECT_EQ(module.channels[k].least->text(), valueText(least[k]));
        EXPECT_EQ(module.channels[k].most->text(), valueText(most[k]));
    }
    // This is the plain status of a reader that has not failed.
    EXPECT_EQ(window->status()->text(), "Reading");
}

TEST_F(Trend, TheCursorReadsOutAShownReading) {
    startSimulator();
    openWindow();
    ASSERT_TRUE(awaitReadings(20));
    // Pausing freezes the history, so the point under the mouse and the history checked below stay
    // the same.
    window->reader().setPaused(true);
    // With channel 0 hidden, a readout of channel 0 would mean hidden traces are still picked.
    window->modules().front().channels[0].shown->setChecked(false);
    trend::Plot* plot = window->modules().front().plot;
    // The mouse move is what fills window->cursor(). readingAt is then asked directly at the same
    // point.
    QTest::mouseMove(plot, QPoint(plot->width() / 2, plot->height() / 2));
    const auto reading = plot->readingAt(QPointF(plot->width() / 2, plot->height() / 2));
    ASSERT_TRUE(reading);
    EXPECT_NE(reading->channel, 0); // hidden
    bool held = false;
    // The readout must be one stored reading, matched on both its time and that channel's value,
    // not a point between readings.
    for (const trend::Reading& r : plot->history())
        held = held || (r.taken == reading->time &&
                        r.values[static_cast<std::size_t>(reading->channel)] == reading->value);
    EXPECT_TRUE(held);
    // The format is the time of day, two spaces, "AD" with the channel, " = " and the value.
    EXPECT_EQ(window->cursor()->text(), QStringLiteral("%1  AD%2 = %3")
                                            .arg(trend::timeOfDay(reading->time))
                                            .arg(reading->channel)
                                            .arg(valueText(reading->value)));
    // The top-left corner lies over the value labels, where no reading is picked.
    EXPECT_FALSE(plot->readingAt(QPointF(1, 1))); // over the value labels, not the traces
}

TEST_F(Trend, ASimulatorStartedAgainIsReadAgain) {
    startSimulator();
    // With 1000 ms timeouts, the stopped simulator is reported within kPatience.
    openWindow({1}, 1000);
    ASSERT_TRUE(awaitReadings(5));
    // The simulator ends, and the reader's next request fails.
    simulator->stop(SIGTERM);
    const QString failure = awaitFailure();
    ASSERT_FALSE(failure.isEmpty());
    // The status names the module before the reader's message.
    EXPECT_EQ(window->status()->text(), "module 1: " + failure);
    // The same alias comes back, so the window reconnects on its own without being opened again.
    startSimulator();
    ASSERT_TRUE(awaitReadings(5));
    // A recovery is told apart from the first "Reading".
    EXPECT_EQ(window->status()->text(), "Reading again");
}

TEST_F(Trend, TheWindowKeepsHandlingEventsWhileAReadWaits) {
    startSimulator();
    openWindow({1}, 1000);
    ASSERT_TRUE(awaitReadings(3));
    // SIGSTOP freezes the simulator with its line open, so the request neither errors nor gets
    // answered. The read can end only by its 1000 ms timeout.
    ASSERT_EQ(::kill(simulator->pid(), SIGSTOP), 0); // silent, the line still open
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    // The timer fires every 10 ms, but only while the event loop runs, which here means during
    // awaitFailure's wait.
    timer.start(10);
    const auto started = std::chrono::steady_clock::now();
    const QString failure = awaitFailure();
    // The wait is measured in milliseconds to scale how many ticks were possible.
    const double waited =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    timer.stop();
    ::kill(simulator->pid(), SIGCONT);
    ASSERT_FALSE(failure.isEmpty());
    EXPECT_EQ(window->status()->text(), "module 1: " + failure);
    // A window that waited with the read would see one tick or none in all that time.
    EXPECT_GE(ticks, static_cast<int>(waited / 10 / 4)) << ticks << " ticks in " << waited << " ms";
    // After the resume, the reader picks the module up again by itself.
    ASSERT_TRUE(awaitReadings(3));
    EXPECT_EQ(window->status()->text(), "Reading again");
}

TEST_F(Trend, ALinkTypedIntoTheWindowIsReadInPlaceOfTheFirst) {
    // Both addresses answer, so the later switch to "2,1" finds two modules.
    startSimulator({"--address", "1,2"});
    openWindow({1});
    ASSERT_TRUE(awaitReadings(3));
    // A window made from typed ReaderSettings shows connection and address edits, filled with the
    // settings in use.
    ASSERT_NE(window->connectionEdit(), nullptr);
    EXPECT_EQ(window->connectionEdit()->text(), "serialPort:COM4/38400/8/2");
    EXPECT_EQ(window->addressesEdit()->text(), "1");

    // What the window cannot read is named, and the reading goes on as it was.
    const struct {
        const char* connection;
        const char* addresses;
        const char* status;
    } refused[] = {
        {"serialPort:COM4/38400/8/2", "0",
         "Address: addresses from 1 to 247, parted by commas, not '0'"},
        {"serialPort:COM4/38400/8/2", "2,",
         "Address: addresses from 1 to 247, parted by commas, not '2,'"},
        {"COM4 at 38400", "2",
         "Connection 'COM4 at 38400': it names no known kind of link; it takes serialPort:"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.status);
        window->connectionEdit()->setText(QString::fromLatin1(r.connection));
        window->addressesEdit()->setText(QString::fromLatin1(r.addresses));
        // The button submits both edits together.
        window->connectButton()->click();
        // startsWith lets the status carry text after the fixed part.
        EXPECT_TRUE(window->status()->text().startsWith(QString::fromLatin1(r.status)))
            << window->status()->text().toStdString();
        ASSERT_EQ(window->modules().size(), 1u);
        EXPECT_EQ(window->modules()[0].address, 1);
        // Readings of the old module keep coming after the refusal.
        ASSERT_TRUE(awaitReadingsOf(0, 2));
    }

    window->connectionEdit()->setText(QStringLiteral("serialPort:COM4/38400/8/2"));
    window->addressesEdit()->setText(QStringLiteral("2,1"));
    // Return in the addresses edit submits like the button.
    QTest::keyClick(window->addressesEdit(), Qt::Key_Return);
    // Modules appear in the typed order, so index 0 is address 2.
    ASSERT_EQ(window->modules().size(), 2u);
    EXPECT_EQ(window->modules()[0].address, 2);
    EXPECT_EQ(window->modules()[1].address, 1);
    // Plots are built anew for the new link, so the history from before is gone.
    EXPECT_TRUE(window->modules()[0].plot->history().empty()); // new plots, nothing of before
    ASSERT_TRUE(awaitReadingsOf(0, 3));
    ASSERT_TRUE(awaitReadingsOf(1, 3));
    // The plot's parent is its group box, whose title names the address and the link.
    EXPECT_EQ(qobject_cast<QGroupBox*>(window->modules()[0].plot->parentWidget())->title(),
              "Module 2 on serialPort:COM4/38400/8/2");
}

TEST(TrendOverTcp, TheHistoryHoldsItsSpanOfTimeNotANumberOfReadings) {
    // COM must be initialised on this thread before the driver is registered. The inner block
    // ensures the window, simulator and registration are destroyed before CoUninitialize.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    {
        // The registration is held for the block's lifetime.
        const auto registration = driver::registerVexlonDriver();
        // Port 0 lets the simulator take a free port, which tcpPort() reports.
        SimulatorProcess simulator({"--tcp", "0", "--live"});
        ASSERT_TRUE(simulator.ready()) << simulator.errors();
        trend::ReaderSettings settings;
        settings.connection =
            QString::fromStdString("tcp:127.0.0.1:" + std::to_string(simulator.tcpPort()))
                .toStdU16String();
        // The history span passed here is one minute. Every reading of this test is younger than
        // that.
        trend::Window window(std::move(settings), std::chrono::minutes(1));
        QSignalSpy shown(&window, &trend::Window::shownReading);
        window.show();
        // More than the 6000 readings a count-bound history would keep, in a few seconds.
        constexpr int kMany = 8000;
        // The ASSERT inside the loop ends the test at the first wait that times out.
        while (shown.count() < kMany)
            ASSERT_TRUE(shown.wait(kPatience)) << shown.count() << " readings shown";
        const trend::History& held = window.modules().front().plot->trace();
        std::int64_t readings = 0;
        // Each slot of the trace counts the readings folded into it. Their sum must be every
        // reading shown.
        for (const trend::Slot& slot : held.held())
            readings += slot.count;
        EXPECT_EQ(readings, shown.count()); // none older than a minute yet, so none let go
        // The trace's first and last times are those of the first and last readings shown, so
        // nothing at either end was dropped.
        EXPECT_EQ(held.first(), shown.first().at(0).value<trend::Reading>().taken);
        EXPECT_EQ(held.last(), shown.last().at(0).value<trend::Reading>().taken);
        // The number of slots stays within kSlotCapacity however many readings arrive.
        EXPECT_LE(held.held().size(), trend::kSlotCapacity);
        // The reader is paused before the window goes out of scope.
        window.pause()->click();
    }
    CoUninitialize();
}

// Two buses on the COM4 and COM5 aliases and three modules, one of them not asked for. The "A,<1>"
// tag carries a comma and angle brackets into titles and the CSV header.
constexpr const char* kTwoBusCabinet = R"(name = "Line 4"
[buses.left]
connection = "serialPort:COM4/38400/8/2"
[buses.right]
connection = "serialPort:COM5/38400/8/2"
[[modules]]
tag = "X3.4"
bus = "left"
address = 2
configuration = "x.conf"
[[modules]]
tag = "spare"
bus = "right"
address = 1
configuration = "x.conf"
[[modules]]
tag = "A,<1>"
bus = "right"
address = 3
configuration = "x.conf"
)";

TEST_F(Trend, ABusAnotherMasterPollsIsToldAndTriedAgainUntilItIsFree) {
    // The line plays another master that keeps polling unit 4.
    testing_support::PolledLine line;
    ASSERT_TRUE(line.open());
    // Unit 4 is polled every 30 ms.
    line.poll({4}, 30ms);
    trend::ReaderSettings settings;
    settings.connection = QString::fromStdString(line.connection()).toStdU16String();
    // listen is 200 ms, several of the 30 ms polls long.
    settings.listen = 200ms;
    window = std::make_unique<trend::Window>(std::move(settings));
    window->show();
    // The failure must come without the reader writing to the line, as its message says.
    const QString failure = awaitFailure();
    EXPECT_TRUE(failure.startsWith(
        QString::fromStdString("another master is polling unit 4 on " + line.device() + " (")))
        << failure.toStdString();
    EXPECT_TRUE(
        failure.endsWith("nothing was sent; stop it, or watch the bus with 'vordctl listen'"))
        << failure.toStdString();
    // The window's status ends with the reader's message.
    EXPECT_TRUE(window->status()->text().endsWith(failure))
        << window->status()->text().toStdString();
    // The master gone, the module behind the line is read.
    line.answer();
    // Once the other master goes quiet, the reader's later tries succeed.
    EXPECT_TRUE(awaitReadings(3));
}

// On the simulator's shared line, its count of what the trend's endpoint wrote is the referee:
// nothing while another master polls, and the modules read once nobody does.
TEST_F(Trend, OnASharedLineItWritesNothingWhileAnotherMasterPollsAndReadsWhenNobodyDoes) {
    // The same setup runs once with another master polling and once without, and the simulator's
    // write counts are compared.
    for (const bool polled : {true, false}) {
        SCOPED_TRACE(polled ? "polled" : "quiet");
        // The hub line serves units 3 and 7 on one pseudo-terminal.
        std::vector<std::string> arguments = {"--hub", "1", "--address", "3,7"};
        if (polled)
            arguments.insert(arguments.end(), {"--poll", "read 2@3,7 every 50ms"});
        SimulatorProcess bus(arguments);
        ASSERT_TRUE(bus.ready()) << bus.errors();
        trend::ReaderSettings settings;
        settings.connection =
            QString::fromStdString("serialPort:" + bus.pty() + "/38400/8/2").toStdU16String();
        settings.addresses = {3, 7};
        // 300 ms spans several of the poller's 50 ms rounds.
        settings.listen = 300ms;
        window = std::make_unique<trend::Window>(std::move(settings));
        window->show();
        if (polled) {
            const QString failure = awaitFailure();
            // Both units the other master polls are named in one message.
            EXPECT_TRUE(failure.startsWith(QString::fromStdString(
                "another master is polling units 3, 7 on " + bus.pty() + " (")))
                << failure.toStdString();
        } else {
            EXPECT_TRUE(awaitReadingsOf(0, 1) && awaitReadingsOf(1, 1));
        }
        // The window is destroyed first so that the count is final when the simulator stops.
        window.reset();
        // at() throws if the simulator reports no "endpoint 0", so a missing count fails the test
        // too.
        const auto writes = bus.stopAndCountWrites(SIGTERM);
        if (polled)
            EXPECT_EQ(writes.at("endpoint 0"), 0);
        else
            EXPECT_GT(writes.at("endpoint 0"), 0);
    }
}

TEST_F(Trend, ACabinetIsReadBusByBusAndOneSilentBusHoldsUpNoOther) {
    // This simulator is the cabinet's left bus on COM4 with module 2.
    startSimulator({"--address", "2"});
    // The right bus on COM5 has modules 1 and 3.
    SimulatorProcess right({"--alias", "COM5", "--live", "--address", "1,3"},
                           {"XDG_RUNTIME_DIR=" + directory.path()});
    ASSERT_TRUE(right.ready()) << right.errors();
    const std::string path = directory.file("cabinet.toml");
    testing_support::writeText(path, kTwoBusCabinet);
    trend::Options options;
    options.cabinet = path;
    // The tag "A,<1>" is given twice. busesOf keeps each module once, ordered by its first tag.
    options.tags = {"A,<1>", "X3.4", "A,<1>"};
    int status = 0;
    // status is set only when busesOf fails; see the cabinet test below.
    auto buses = trend::busesOf(options, status);
    ASSERT_TRUE(buses);
    // In the order of the tags, each module once, each bus with its own reader.
    ASSERT_EQ(buses->size(), 2u);
    EXPECT_EQ((*buses)[0].settings.connection, u"serialPort:COM5/38400/8/2");
    EXPECT_EQ((*buses)[0].settings.addresses, std::vector<std::int32_t>{3});
    EXPECT_EQ((*buses)[0].names, std::vector<QString>{"A,<1>"});
    EXPECT_EQ((*buses)[1].settings.addresses, std::vector<std::int32_t>{2});
    // Short timeouts make the stopped right bus fail within kPatience.
    for (trend::Bus& bus : *buses)
        bus.settings.timeoutMilliseconds = 1000;
    window = std::make_unique<trend::Window>(std::move(*buses));
    window->show();
    // Buses from a file leave no connection edit to type into.
    EXPECT_EQ(window->connectionEdit(), nullptr); // the file's buses, not typed ones
    ASSERT_TRUE(awaitReadingsOf(0, 5));
    ASSERT_TRUE(awaitReadingsOf(1, 5));
    const auto title = [this](std::size_t module) {
        return qobject_cast<QGroupBox*>(window->modules()[module].plot->parentWidget())->title();
    };
    EXPECT_EQ(title(0), "A,<1> (address 3 on serialPort:COM5/38400/8/2)");
    EXPECT_EQ(title(1), "X3.4 (address 2 on serialPort:COM4/38400/8/2)");
    // Tags with a comma are quoted in the CSV header, while "X3.4" is not.
    const QString header = window->csvText().section(u'\n', 0, 0);
    EXPECT_TRUE(header.startsWith(u"time,\"A,<1>.AD0\",\"A,<1>.AD1\"")) << header.toStdString();
    EXPECT_TRUE(header.endsWith(u",X3.4.AD10,X3.4.AD11")) << header.toStdString();

    // The right bus is reader 0 because it came first.
    right.stop(SIGTERM);
    const QString failure = awaitFailure(0);
    ASSERT_FALSE(failure.isEmpty());
    // On a cabinet, the status names the module's tag rather than "module N".
    EXPECT_EQ(window->status()->text(), "A,<1>: " + failure);
    // The other bus is read on meanwhile, at its own pace.
    EXPECT_TRUE(awaitReadingsOf(1, 5));
}

TEST(TrendCabinet, NamesAFileThatDoesNotReadAndATagItLacks) {
    // No simulator is needed: busesOf fails before any bus is opened.
    TempDir directory;
    const std::string path = directory.file("cabinet.toml");
    testing_support::writeText(path, kTwoBusCabinet);
    struct Case {
        std::string cabinet;
        std::vector<std::string> tags;
        int status;
        std::string message;
    };
    // A file that cannot be read gives status 1. A tag the file lacks gives status 2, with the
    // file's modules listed in file order.
    const Case cases[] = {
        {directory.file("missing.toml"),
         {},
         1,
         "vord-trend: " + directory.file("missing.toml") +
             ": cannot read: No such file or directory\n"},
        {path,
         {"X3.4", "X9"},
         2,
         "vord-trend: " + path +
             " has no module 'X9'; its modules are 'X3.4', 'spare', "
             "'A,<1>'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        trend::Options options;
        options.cabinet = c.cabinet;
        options.tags = c.tags;
        int status = 0;
        // busesOf writes its message to standard error, which is captured for the comparison.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(trend::busesOf(options, status));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // status carries the exit code the program would end with.
        EXPECT_EQ(status, c.status);
    }
}

// Splits CSV text into rows of cells.
std::vector<QStringList> csvRows(const QString& text) {
    std::vector<QStringList> rows;
    // Cells are split at every comma, with no handling of quotes. This fits the export here, whose
    // header names such as "1.AD0" carry no comma.
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts))
        rows.push_back(line.split(u','));
    return rows;
}

TEST_F(Trend, TheExportsHoldWhatIsShown) {
    startSimulator({"--address", "1,2"});
    // Two modules give rows of two kinds in one export.
    openWindow({1, 2});
    ASSERT_TRUE(awaitReadings(20));
    // Hiding channels 0, 5 and 11 of module 2 drops them from the export's columns. The header
    // below lists only AD1 to AD4 and AD6 to AD10 for it.
    for (const int hidden : {0, 5, 11})
        window->modules()[1].channels[static_cast<std::size_t>(hidden)].shown->setChecked(false);
    // Pausing freezes the histories, so the export and the checks below see the same readings.
    window->pause()->click();
    EXPECT_EQ(window->pause()->text(), "Resume");
    {
        // A reading under way when the pause came is not shown; none follows it.
        QSignalSpy shown(window.get(), &trend::Window::shownReading);
        EXPECT_FALSE(shown.wait(500));
    }

    const std::string csvPath = directory.file("trend.csv");
    ASSERT_TRUE(window->exportCsv(QString::fromStdString(csvPath)));
    QFile csv(QString::fromStdString(csvPath));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const auto rows = csvRows(QString::fromUtf8(csv.readAll()));
    // The header has a time column, then every column of module 1, then module 2's shown channels,
    // named "<module number>.AD<k>".
    QStringList header = {"time"};
    for (int k = 0; k < device::kInputCount; ++k)
        header << QStringLiteral("1.AD%1").arg(k);
    for (int k : {1, 2, 3, 4, 6, 7, 8, 9, 10})
        header << QStringLiteral("2.AD%1").arg(k);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], header);

    // Each module's rows in order are its history, to the millisecond.
    std::size_t next[2] = {0, 0};
    Clock::time_point previous{};
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const QStringList& row = rows[r];
        ASSERT_EQ(row.size(), header.size()) << r;
        // A row has cells for one module only. An empty 1.AD0 cell marks a row of module 2 (index
        // 1).
        const int module = row[1].isEmpty() ? 1 : 0;
        const auto& history = window->modules()[static_cast<std::size_t>(module)].plot->history();
        ASSERT_LT(next[module], history.size());
        // Rows of the two modules may interleave, but each module's rows come in its history's
        // order.
        const trend::Reading& reading = history[next[module]++];
        // The time column is RFC 3339 with milliseconds.
        EXPECT_EQ(row[0].toStdString(), commission::rfc3339(reading.taken, true));
        // Across both modules, rows go forward in time.
        EXPECT_GE(reading.taken, previous);
        previous = reading.taken;
        for (qsizetype c = 1; c < header.size(); ++c) {
            const QString name = header[c];
            // The module's own columns hold its values, and the other module's columns are empty.
            const bool ours = name.startsWith(QStringLiteral("%1.").arg(module + 1));
            // The channel number is parsed from after "AD" in the column name.
            const int k = name.mid(name.indexOf(u"AD") + 2).toInt();
            EXPECT_EQ(row[c],
                      ours ? valueText(reading.values[static_cast<std::size_t>(k)]) : QString())
                << "row " << r << " " << name.toStdString();
        }
    }
    // Every reading of each history was exported, none skipped.
    EXPECT_EQ(next[0], window->modules()[0].plot->history().size());
    EXPECT_EQ(next[1], window->modules()[1].plot->history().size());
    // A fixed instant checks the format: milliseconds kept and the zone written as Z.
    EXPECT_EQ(
        commission::rfc3339(Clock::time_point(std::chrono::milliseconds(1'797'500'000'123)), true),
        "2026-12-17T09:33:20.123Z");

    const std::string pngPath = directory.file("trend.png");
    // The PNG shows the widget that holds the modules' group boxes.
    ASSERT_TRUE(window->exportPng(QString::fromStdString(pngPath)));
    const QImage image(QString::fromStdString(pngPath));
    ASSERT_FALSE(image.isNull());
    // The plot's parent is its group box, and the box's parent is the area that was exported, so
    // the sizes must match.
    EXPECT_EQ(image.size(), window->modules()[0].plot->parentWidget()->parentWidget()->size());
    // The picture holds the traces: the first module's AD0 is drawn in its colour.
    trend::Plot* plot = window->modules()[0].plot;
    // The plot's rectangle in that area's coordinates bounds the search for a trace pixel.
    const QRect drawn(plot->mapTo(plot->parentWidget()->parentWidget(), QPoint(0, 0)),
                      plot->size());
    bool traced = false;
    // An exact match of channel 0's colour inside the plot shows that its trace was drawn into the
    // picture.
    const QRgb colour = trend::Plot::channelColour(0).rgb();
    for (int y = drawn.top(); y <= drawn.bottom() && !traced; ++y)
        for (int x = drawn.left(); x <= drawn.right() && !traced; ++x)
            traced = image.pixel(x, y) == colour;
    EXPECT_TRUE(traced);

    // Resuming switches the button text back and reading goes on.
    window->pause()->click();
    EXPECT_EQ(window->pause()->text(), "Pause");
    EXPECT_TRUE(awaitReadings(2));
}

} // namespace

// A unit that does not answer costs a whole timeout: from the round after, it is asked once
// every other unit has been, as the simulator's trace of the requests shows.
TEST(TrendOverTcp, AUnitThatDoesNotAnswerIsAskedAfterTheOthers) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    {
        const auto registration = driver::registerVexlonDriver();
        // "--trace" makes the simulator print a line per frame, read below with nextLine.
        SimulatorProcess simulator({"--tcp", "0", "--address", "1,3", "--trace"});
        ASSERT_TRUE(simulator.ready()) << simulator.errors();
        trend::ReaderSettings settings;
        settings.connection =
            QString::fromStdString("tcp:127.0.0.1:" + std::to_string(simulator.tcpPort()))
                .toStdU16String();
        // Unit 2 has no module, and its 50 ms timeout is the cost each round.
        settings.addresses = {2, 1, 3}; // 2 is not there
        settings.timeoutMilliseconds = 50;
        std::vector<int> asked;
        {
            // A Reader is used on its own here, with no window. Leaving the inner block destroys
            // it before the check.
            trend::Reader reader(std::move(settings));
            reader.start();
            while (asked.size() < 9) {
                const auto line = simulator.nextLine(std::chrono::milliseconds(kPatience));
                ASSERT_TRUE(line) << asked.size() << " requests seen";
                // Only lines with " rx " (what the simulator received) count as requests. The unit
                // number follows the 7 characters of "| unit ".
                const auto unit = line->find(" rx ") == std::string::npos ? std::string::npos
                                                                          : line->find("| unit ");
                if (unit != std::string::npos)
                    asked.push_back(std::stoi(line->substr(unit + 7)));
            }
        }
        // The first round keeps the given order 2, 1, 3. After unit 2's timeout, every later round
        // asks it last.
        EXPECT_EQ(asked, (std::vector<int>{2, 1, 3, 1, 3, 2, 1, 3, 2}));
    }
    CoUninitialize();
}

// RTU frames over TCP with a gap between transactions, as a serial device server takes them.
TEST(TrendOverTcp, ASerialDeviceServerIsReadThroughItsGap) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    {
        const auto registration = driver::registerVexlonDriver();
        SimulatorProcess simulator({"--rtu-tcp", "0", "--address", "1,2"});
        ASSERT_TRUE(simulator.ready()) << simulator.errors();
        trend::ReaderSettings settings;
        // gap=5 sets the pause between transactions on the RTU-over-TCP link.
        settings.connection =
            QString::fromStdString("rtutcp:127.0.0.1:" + std::to_string(simulator.rtuTcpPort()) +
                                   "/gap=5")
                .toStdU16String();
        settings.addresses = {1, 2};
        trend::Window window(std::move(settings));
        QSignalSpy shown(&window, &trend::Window::shownReading);
        window.show();
        // Ten readings cover both modules several times.
        while (shown.count() < 10)
            ASSERT_TRUE(shown.wait(kPatience)) << shown.count() << " readings shown";
        for (const auto& signal : shown) {
            const auto reading = signal.at(0).value<trend::Reading>();
            // The simulator's inputs: 1000 × DA + k, its outputs at 0.
            EXPECT_EQ(reading.values[3], 3);
        }
        window.pause()->click();
    }
    CoUninitialize();
}
