/*
 * Turns Options into the buses to read, then runs the window over them. busesOf builds one Bus
 * from -c and -a, or reads the cabinet file and lets cabinetBuses group the chosen modules by the
 * bus each sits on. run sets up Qt, COM services, signal handling and the driver registration in
 * nested scopes, shows a Window, and tears these down in reverse order once the event loop ends.
 * SIGINT and SIGTERM reach the loop through a pipe, and the exit status reports a signal as 128
 * plus its number.
 */
#include "trend/Program.h"

#include "com/Services.h"
#include "commission/Buses.h"
#include "driver/VexlonDriver.h"
#include "files/Lock.h"
#include "trend/Icon.h"
#include "window/DisplayStart.h"

#include <QApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <unistd.h>

namespace trend {

// The command line's default span must equal the plot's own default.
static_assert(Options{}.span == kDefaultSpan);

namespace {

// The write end of the pipe a signal is told through; a handler may only write().
int signalPipe = -1;

// Only the low byte of the signal number is written. A failed write is ignored, since a handler
// can do nothing else, and with the pipe non-blocking a full pipe drops the byte rather than
// stalling.
void onSignal(int signal) {
    const auto number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(signalPipe, &number, 1);
}

// Until it is destroyed, SIGINT and SIGTERM end the event loop instead of the process, so
// that the window and its readers go as when it is closed and the driver closes each line,
// leaving it as it found it.
class QuitOnSignals {
public:
    QuitOnSignals() {
        // O_NONBLOCK keeps the handler's write from blocking, and O_CLOEXEC keeps both ends out of
        // child processes.
        if (::pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0)
            return; // the signals then end the process as before
        signalPipe = ends_[1];
        notifier_.emplace(ends_[0], QSocketNotifier::Read);
        QObject::connect(&*notifier_, &QSocketNotifier::activated, [this] {
            unsigned char number = 0;
            // Only the first signal is kept, but every byte read still asks the loop to quit.
            if (::read(ends_[0], &number, 1) == 1 && received_ == 0)
                received_ = number;
            QApplication::quit();
        });
        struct sigaction action {};
        action.sa_handler = &onSignal;
        // No flags are set. The previous actions are saved so that the destructor can put them
        // back.
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &previous_[0]);
        ::sigaction(SIGTERM, &action, &previous_[1]);
    }
    ~QuitOnSignals() {
        // If the pipe failed, nothing was installed, so there is nothing to undo.
        if (ends_[0] < 0)
            return;
        ::sigaction(SIGINT, &previous_[0], nullptr);
        ::sigaction(SIGTERM, &previous_[1], nullptr);
        // The handlers are restored first and then the notifier goes, both before the pipe ends
        // they use are closed.
        notifier_.reset();
        signalPipe = -1;
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

    // The signal that ended the loop, or 0.
    int received() const { return received_; }

private:
    int ends_[2] = {-1, -1};
    std::optional<QSocketNotifier> notifier_;
    struct sigaction previous_[2]{};
    int received_ = 0;
};

} // namespace

com::Outcome<std::vector<Bus>> cabinetBuses(const plan::Cabinet& cabinet,
                                            const std::vector<std::string>& tags,
                                            std::chrono::milliseconds interval) {
    std::vector<const plan::CabinetModule*> chosen;
    // Each tag must name a module. A repeated tag is chosen once, at its first place.
    for (const std::string& tag : tags) {
        const auto found = std::find_if(cabinet.modules.begin(), cabinet.modules.end(),
                                        [&](const plan::CabinetModule& m) { return m.tag == tag; });
        if (found == cabinet.modules.end())
            return com::problem(plan::noModuleMessage(cabinet, tag));
        if (std::find(chosen.begin(), chosen.end(), &*found) == chosen.end())
            chosen.push_back(&*found);
    }
    // With no tags, every module is chosen, in file order.
    if (tags.empty())
        for (const plan::CabinetModule& module : cabinet.modules)
            chosen.push_back(&module);
    if (chosen.empty())
        return com::problem(cabinet.path + " holds no module");
    // The cabinet's buses as every job takes them; shown in the order of their first chosen
    // module, each module in the order chosen.
    const auto onBus = commission::busesOf(cabinet);
    // Finds the module's index in the cabinet's vector, then the bus whose module list holds that
    // index.
    const auto busOf = [&](const plan::CabinetModule* module) {
        const auto m = static_cast<std::size_t>(module - cabinet.modules.data());
        return std::find_if(onBus.begin(), onBus.end(),
                            [&](const commission::BusModules& b) {
                                return std::find(b.modules.begin(), b.modules.end(), m) !=
                                       b.modules.end();
                            })
            ->bus;
    };
    std::vector<Bus> buses;
    std::vector<std::size_t> shownBuses; // of the cabinet, beside `buses`
    for (const plan::CabinetModule* module : chosen) {
        const std::size_t b = busOf(module);
        // shownBuses runs beside buses, holding the cabinet bus index of each Bus. Example:
        // modules chosen on cabinet buses 2, 0, 2 give two Buses, and the first, for bus 2, gets
        // two addresses.
        auto at = std::find(shownBuses.begin(), shownBuses.end(), b);
        if (at == shownBuses.end()) {
            Bus shown;
            shown.settings.connection =
                QString::fromStdString(cabinet.buses[b].connection).toStdU16String();
            // The list is cleared so that it holds only the chosen modules' addresses appended
            // below.
            shown.settings.addresses.clear();
            shown.settings.interval = interval;
            buses.push_back(std::move(shown));
            shownBuses.push_back(b);
            at = shownBuses.end() - 1;
        }
        Bus& bus = buses[static_cast<std::size_t>(at - shownBuses.begin())];
        bus.settings.addresses.push_back(module->address);
        // names runs beside addresses, one tag for each address.
        bus.names.push_back(QString::fromStdString(module->tag));
    }
    return buses;
}

// status is set only when nothing is returned: 1 when the cabinet cannot be read, 2 when its tags
// or modules are refused.
std::optional<std::vector<Bus>> busesOf(const Options& options, int& status) {
    if (!options.cabinet) {
        Bus bus;
        bus.settings.connection = QString::fromStdString(options.connection).toStdU16String();
        bus.settings.addresses = options.addresses;
        bus.settings.interval = options.interval;
        bus.settings.listen = options.listen;
        return std::vector<Bus>{std::move(bus)};
    }
    const auto cabinet = plan::readCabinet(*options.cabinet);
    if (!cabinet) {
        std::cerr << "vord-trend: " << cabinet.problem() << "\n";
        status = 1;
        return std::nullopt;
    }
    auto buses = cabinetBuses(*cabinet, options.tags, options.interval);
    // Every bus gets the same listen window.
    if (buses)
        for (Bus& bus : *buses)
            bus.settings.listen = options.listen;
    if (!buses) {
        std::cerr << "vord-trend: " << buses.problem() << "\n";
        status = 2;
        return std::nullopt;
    }
    return std::move(*buses);
}

int run(int argc, char** argv, std::vector<Bus> buses, Clock::duration span) {
    files::setHolderName("vord-trend");
    // DisplayStart lives just across QApplication's construction and is reset right after it.
    std::optional<window::DisplayStart> displayStart(std::in_place, "vord-trend");
    QApplication application(argc, argv);
    displayStart.reset();
    QApplication::setDesktopFileName(QStringLiteral("vord-trend"));
    QApplication::setWindowIcon(programIcon());
    // CoUninitialize is called only if this CoInitialize succeeded.
    const bool servicesStarted = SUCCEEDED(CoInitialize(nullptr));
    int signal = 0;
    {
        // Teardown runs in reverse: the window first, so the readers close their lines, then the
        // driver registration, then the signal handlers. The signal is read before interrupts
        // goes.
        const QuitOnSignals interrupts;
        const auto driverComponent = driver::registerVexlonDriver();
        {
            Window window(std::move(buses), span);
            window.show();
            QApplication::exec();
        } // the readers' threads end with the window, closing their lines
        signal = interrupts.received();
    } // then the driver's class goes
    if (servicesStarted)
        CoUninitialize();
    // Example: a run ended by SIGTERM (15) returns 143.
    return signal ? 128 + signal : 0;
}

} // namespace trend
