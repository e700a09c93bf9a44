// Each case runs the whole program, start-up to exit code, driving it from inside its event loop.

#include "FailureBox.h"
#include "ScriptedVexlon.h"
#include "app/Application.h"
#include "window/Main.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

namespace {

// Set by runProgram before app::run and called from the event loop; the lambdas capture test
// locals that outlive the run.
std::function<void()> whileRunning;
// Held outside the action so the driver registration outlives app::run and the test can still read
// its log; each case resets it.
std::unique_ptr<testing_support::ScriptedVexlonRegistration> scriptedDriver;

// Called when the program has built its application object: the action runs once the loop
// has started, after start-up is complete.
void scheduleAction() {
    // A zero-delay single shot fires only once the event loop processes events, after start-up has
    // finished.
    QTimer::singleShot(0, [] { whileRunning(); });
}
// Qt calls scheduleAction each time an application object is built, so each runProgram schedules
// the current whileRunning.
Q_COREAPP_STARTUP_FUNCTION(scheduleAction)

int runProgram(std::function<void()> action) {
    whileRunning = std::move(action);
    // A writable buffer because argv takes char*.
    char name[] = "/usr/local/bin/vord";
    char* argv[] = {name, nullptr};
    return app::run(1, argv);
}

bool servicesUp() {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    // CoGetApartmentType fails while COM is not initialized on this thread, so false means the
    // services are down.
    return SUCCEEDED(CoGetApartmentType(&type, &qualifier));
}

testing_support::Script& registerScriptedDriver() {
    scriptedDriver = std::make_unique<testing_support::ScriptedVexlonRegistration>();
    return scriptedDriver->script();
}

} // namespace

TEST(Program, StartsWithTheFocusInTheConnectionText) {
    bool focused = false, selected = false, shown = false;
    const int exitCode = runProgram([&] {
        shown = Form1 && Form1->isVisible();
        EXPECT_TRUE(QTest::qWaitForWindowActive(Form1));
        focused = QApplication::focusWidget() == Form1->spojeni;
        selected = Form1->spojeni->selectedText() == QStringLiteral("serialPort:COM3/38400/8/2");
        Form1->close();
    });
    // These checks after runProgram see the state the program leaves at exit, such as Form1
    // cleared and the services shut down.
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(focused);
    EXPECT_TRUE(selected);
    EXPECT_EQ(Form1, nullptr);
    EXPECT_FALSE(servicesUp()); // shut down, with no driver ever created
}

TEST(Program, ClosingReleasesTheDriverBeforeTheServicesShutDown) {
    testing_support::Script* script = nullptr;
    const int exitCode = runProgram([&] {
        script = &registerScriptedDriver();
        EXPECT_FALSE(testing_support::clickAndCatchFailure(Form1->spoj));
        Form1->close();
    });
    EXPECT_EQ(exitCode, 0);
    ASSERT_NE(script, nullptr);
    // The driver's last logged call must be its release while the services were still up.
    EXPECT_EQ(script->log.back(), "release #1 (services up)");
    EXPECT_FALSE(servicesUp());
    // Drops the registration before the next case registers its own.
    scriptedDriver.reset();
}

TEST(Program, EndOfTheSessionShutsDownInOrderToo) {
    // Each signal runs the whole program again; raising it inside the loop must still end in an
    // orderly shutdown with exit code 0.
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        testing_support::Script* script = nullptr;
        const int exitCode = runProgram([&] {
            script = &registerScriptedDriver();
            EXPECT_FALSE(testing_support::clickAndCatchFailure(Form1->spoj));
            std::raise(signal);
        });
        EXPECT_EQ(exitCode, 0);
        ASSERT_NE(script, nullptr);
        EXPECT_EQ(script->log.back(), "release #1 (services up)");
        EXPECT_FALSE(servicesUp());
        scriptedDriver.reset();
    }
}

TEST(Program, ConnectingToAPortThatIsNotThereShowsTheSystemsReason) {
    std::optional<testing_support::FailureBoxSeen> box;
    const int exitCode = runProgram([&] {
        Form1->spojeni->setText(QStringLiteral("serialPort:/dev/vord-no-such-port/38400/8/2"));
        // A missing device path makes connecting fail, and the failure box it shows is captured.
        box = testing_support::clickAndCatchFailure(Form1->spoj);
        Form1->close();
    });
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(box);
    // The system's reason first; the hints after it name this machine's own serial devices.
    EXPECT_TRUE(box->text.startsWith(QStringLiteral(
        "Cannot open /dev/vord-no-such-port: No such file or directory; a USB "
        "adapter is /dev/ttyUSB0, /dev/ttyACM0 or a name under /dev/serial/by-id/; ")))
        << box->text.toStdString();
    EXPECT_TRUE(box->text.endsWith(u'.'));
    EXPECT_EQ(box->caption, QStringLiteral("app_test")); // the title follows the executable
}
