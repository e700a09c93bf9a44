// The trend window on a 1280 x 800 screen: a cabinet of twelve modules, a long message and a
// module that does not answer leave the window on the screen with its status line and buttons.

#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "WindowTest.h"
#include "com/Services.h"
#include "driver/VexlonDriver.h"
#include "trend/Program.h"
#include "trend/Window.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using testing_support::SimulatorProcess;
using testing_support::TempDir;

namespace {

constexpr int kPatience = 10'000;
constexpr int kModules = 12;

// Twelve modules on one bus; the last, at address 12, is not there.
std::string twelveModules() {
    std::string text = "name = \"Line 4\"\n[buses.left]\n"
                       "connection = \"serialPort:COM4/38400/8/2\"\n";
    for (int m = 1; m <= kModules; ++m)
        text += "[[modules]]\ntag = \"X3." + std::to_string(m) +
                "\"\nbus = \"left\"\naddress = " + std::to_string(m) +
                "\nconfiguration = \"x.conf\"\n";
    return text;
}

class TrendScreen : public WindowTest {
protected:
    // Shown as vord-trend shows it: at the size it asks for, placed by the platform.
    void show(std::vector<trend::Bus> buses) {
        for (trend::Bus& bus : buses)
            bus.settings.timeoutMilliseconds = 300;
        window = std::make_unique<trend::Window>(std::move(buses));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // The frame on the screen, and the widget whole inside the window, not scrolled away.
    void expectOnScreen(QWidget* widget, const char* what) {
        SCOPED_TRACE(what);
        const QRect screen = window->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(window->frameGeometry()))
            << "frame " << window->frameGeometry().width() << "x"
            << window->frameGeometry().height() << " on " << screen.width() << "x"
            << screen.height();
        EXPECT_TRUE(widget->isVisible());
        const QRect inWindow(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
        EXPECT_TRUE(window->rect().contains(inWindow));
        EXPECT_EQ(widget->visibleRegion().boundingRect(), widget->rect());
    }

    // Lets the layouts take in what changed.
    static void settle() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
};

TEST_F(TrendScreen, TwelveModulesScrollAndTheOneThatFailsSaysSoInItsBox) {
    SimulatorProcess simulator(
        {"--alias", "COM4", "--live", "--address", "1,2,3,4,5,6,7,8,9,10,11"},
        {"XDG_RUNTIME_DIR=" + directory.path()});
    ASSERT_TRUE(simulator.ready()) << simulator.errors();
    const std::string path = directory.file("cabinet.toml");
    testing_support::writeText(path, twelveModules());
    trend::Options options;
    options.cabinet = path;
    int status = 0;
    auto buses = trend::busesOf(options, status);
    ASSERT_TRUE(buses);
    show(std::move(*buses));
    ASSERT_EQ(window->modules().size(), static_cast<std::size_t>(kModules));

    expectOnScreen(window->status(), "the status line");
    expectOnScreen(window->pause(), "the pause button");
    EXPECT_TRUE(window->plotsArea()->verticalScrollBar()->isVisible()); // twelve do not fit
    EXPECT_FALSE(window->plotsArea()->horizontalScrollBar()->isVisible())
        << window->width() << " wide";

    QSignalSpy failed(&window->reader(), &trend::Reader::failed);
    while (failed.isEmpty() || failed.last().at(0).toInt() != kModules - 1)
        ASSERT_TRUE(failed.wait(kPatience));
    const QString failure = failed.last().at(1).toString();
    const trend::Window::Module& absent = window->modules().back();
    QWidget* box = absent.plot->parentWidget();
    EXPECT_TRUE(absent.problem->isVisibleTo(box));
    EXPECT_EQ(absent.problem->text(), "Not read: " + failure);
    EXPECT_FALSE(window->modules().front().problem->isVisibleTo(box->parentWidget()));
    settle();
    expectOnScreen(window->status(), "the status line after the failure");
}

TEST_F(TrendScreen, ALongMessageIsCutAndWhollyInItsTooltip) {
    // The window started from the menu: one link, typed in.
    trend::Bus bus;
    bus.settings.connection = u"serialPort:COM4/38400/8/2";
    std::vector<trend::Bus> buses;
    buses.push_back(std::move(bus));
    show(std::move(buses));
    settle();
    const int width = window->width();

    const QString typed = QString(600, u'x');
    window->connectionEdit()->setText(typed);
    window->connectButton()->click();
    settle();
    const QString message = window->status()->text();
    ASSERT_TRUE(message.startsWith("Connection '" + typed + "'")) << message.toStdString();
    EXPECT_EQ(window->status()->toolTip(), message);
    EXPECT_EQ(window->width(), width);
    EXPECT_LE(window->minimumSizeHint().width(), window->screen()->availableGeometry().width());
    expectOnScreen(window->status(), "the status line");
    expectOnScreen(window->connectButton(), "the connect button");
}

} // namespace
