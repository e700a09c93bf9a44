#include "app/Application.h"

#include "com/Services.h"
#include "driver/VexlonDriver.h"
#include "files/Lock.h"
#include "text/FloatingPoint.h"
#include "window/DecimalSeparator.h"
#include "window/DisplayStart.h"
#include "window/Icon.h"
#include "window/Main.h"
#include "window/Scaling.h"

#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleFactory>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace app {

namespace {

// The end of the user's session (SIGTERM, SIGHUP) ends the event loop like a closed window, so
// that shutdown still runs in order. The handler only writes a byte; the loop does the rest.
class SessionEnd {
public:
    SessionEnd() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_) != 0)
            return;
        writeEnd = sockets_[0];
        notifier_ = new QSocketNotifier(sockets_[1], QSocketNotifier::Read);
        QObject::connect(notifier_, &QSocketNotifier::activated, [] { QApplication::quit(); });
        struct sigaction action {};
        action.sa_handler = &SessionEnd::onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : {SIGTERM, SIGHUP})
            ::sigaction(signal, &action, &previous_[signal == SIGTERM ? 0 : 1]);
    }
    ~SessionEnd() {
        if (!notifier_)
            return;
        ::sigaction(SIGTERM, &previous_[0], nullptr);
        ::sigaction(SIGHUP, &previous_[1], nullptr);
        writeEnd = -1;
        delete notifier_;
        ::close(sockets_[0]);
        ::close(sockets_[1]);
    }
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;

private:
    static void onSignal(int) {
        const char byte = 1;
        // Nothing can be done about a failed write inside a signal handler.
        [[maybe_unused]] const ssize_t written = writeEnd >= 0 ? ::write(writeEnd, &byte, 1) : 0;
    }

    static inline volatile std::sig_atomic_t writeEnd = -1;
    int sockets_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
    struct sigaction previous_[2]{};
};

} // namespace

int run(int argc, char** argv) {
    // How a line this window holds is named to another program that finds it held.
    files::setHolderName("vord (the window)");
    window::leaveDensityScalingToTheLayout();
    std::optional<window::DisplayStart> displayStart(std::in_place, "vord");
    // The application title comes from the executable's name, which QApplication records.
    QApplication application(argc, argv);
    displayStart.reset();
    application.setWindowIcon(window::programIcon());
    // The layout is drawn for the classic look: group captions sit on the frame line.
    if (QStyle* classic = QStyleFactory::create(QStringLiteral("Windows")))
        QApplication::setStyle(classic);
    text::initFloatingPointEnvironment();
    window::readDecimalSeparator();
    const bool servicesStarted = SUCCEEDED(CoInitialize(nullptr));
    {
        const auto driverComponent = driver::registerVexlonDriver();
        const SessionEnd sessionEnd;
        TForm1 form;
        Form1 = &form;
        form.show();
        form.activateWindow();
        form.spojeni->setFocus(); // first in tab order, with its whole text selected
        form.spojeni->selectAll();
        QApplication::exec();
    } // the window goes here (its controls, then its driver reference), then the driver's class
    if (servicesStarted)
        CoUninitialize();
    return 0;
}

} // namespace app
