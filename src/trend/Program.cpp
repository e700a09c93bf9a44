#include "trend/Program.h"

#include "com/Services.h"
#include "driver/VexlonDriver.h"
#include "trend/Icon.h"
#include "window/DisplayStart.h"

#include <QApplication>

#include <algorithm>
#include <iostream>
#include <optional>

namespace trend {

com::Outcome<std::vector<Bus>> cabinetBuses(const plan::Cabinet& cabinet,
                                            const std::vector<std::string>& tags,
                                            std::chrono::milliseconds interval) {
    std::vector<const plan::CabinetModule*> chosen;
    for (const std::string& tag : tags) {
        const auto found = std::find_if(cabinet.modules.begin(), cabinet.modules.end(),
                                        [&](const plan::CabinetModule& m) { return m.tag == tag; });
        if (found == cabinet.modules.end())
            return com::problem(cabinet.path + " has no module '" + tag + "'");
        if (std::find(chosen.begin(), chosen.end(), &*found) == chosen.end())
            chosen.push_back(&*found);
    }
    if (tags.empty())
        for (const plan::CabinetModule& module : cabinet.modules)
            chosen.push_back(&module);
    if (chosen.empty())
        return com::problem(cabinet.path + " holds no module");
    std::vector<Bus> buses;
    std::vector<std::string> names; // of the buses, beside `buses`
    for (const plan::CabinetModule* module : chosen) {
        auto at = std::find(names.begin(), names.end(), module->bus);
        if (at == names.end()) {
            const auto bus =
                std::find_if(cabinet.buses.begin(), cabinet.buses.end(),
                             [&](const plan::CabinetBus& b) { return b.name == module->bus; });
            Bus shown;
            shown.settings.connection = QString::fromStdString(bus->connection).toStdU16String();
            shown.settings.addresses.clear();
            shown.settings.interval = interval;
            buses.push_back(std::move(shown));
            names.push_back(module->bus);
            at = names.end() - 1;
        }
        Bus& bus = buses[static_cast<std::size_t>(at - names.begin())];
        bus.settings.addresses.push_back(module->address);
        bus.names.push_back(QString::fromStdString(module->tag));
    }
    return buses;
}

std::optional<std::vector<Bus>> busesOf(const Options& options, int& status) {
    if (!options.cabinet) {
        Bus bus;
        bus.settings.connection = QString::fromStdString(options.connection).toStdU16String();
        bus.settings.addresses = options.addresses;
        bus.settings.interval = options.interval;
        return std::vector<Bus>{std::move(bus)};
    }
    const auto cabinet = plan::readCabinet(*options.cabinet);
    if (!cabinet) {
        std::cerr << "vord-trend: " << cabinet.problem() << "\n";
        status = 1;
        return std::nullopt;
    }
    auto buses = cabinetBuses(*cabinet, options.tags, options.interval);
    if (!buses) {
        std::cerr << "vord-trend: " << buses.problem() << "\n";
        status = 2;
        return std::nullopt;
    }
    return std::move(*buses);
}

int run(int argc, char** argv, std::vector<Bus> buses) {
    std::optional<window::DisplayStart> displayStart(std::in_place, "vord-trend");
    QApplication application(argc, argv);
    displayStart.reset();
    QApplication::setDesktopFileName(QStringLiteral("vord-trend"));
    QApplication::setWindowIcon(programIcon());
    const bool servicesStarted = SUCCEEDED(CoInitialize(nullptr));
    {
        const auto driverComponent = driver::registerVexlonDriver();
        Window window(std::move(buses));
        window.show();
        QApplication::exec();
    } // the readers' threads end with the window, then the driver's class goes
    if (servicesStarted)
        CoUninitialize();
    return 0;
}

} // namespace trend
