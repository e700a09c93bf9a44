// Preloaded into a Qt program, it takes the place of the event loop: once every visible
// top-level window is exposed and painted, it reports the moment and the peak memory so far on
// the descriptor named by VORD_SHOWN_FD, and the program goes on to its normal shutdown.

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>

#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

bool everyVisibleWindowExposed() {
    bool any = false;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (!window->isVisible())
            continue;
        if (!window->isExposed())
            return false;
        any = true;
    }
    return any;
}

long peakResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

} // namespace

int QApplication::exec() {
    QElapsedTimer waited;
    waited.start();
    while (!everyVisibleWindowExposed() && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QCoreApplication::processEvents(); // the paint that the exposure asked for
    CALLGRIND_DUMP_STATS_AT("shown");
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (const char* fd = std::getenv("VORD_SHOWN_FD")) {
        char line[96];
        const int length =
            std::snprintf(line, sizeof line, "%lld %ld %d\n",
                          static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                          peakResidentKilobytes(), everyVisibleWindowExposed() ? 1 : 0);
        [[maybe_unused]] const ssize_t written = ::write(std::atoi(fd), line, length);
    }
    return 0;
}
