#include "trend/Program.h"

#include "com/Services.h"
#include "driver/VexlonDriver.h"
#include "trend/Window.h"

#include <QApplication>

namespace trend {

int run(int argc, char** argv, const Options& options) {
    QApplication application(argc, argv);
    const bool servicesStarted = SUCCEEDED(CoInitialize(nullptr));
    {
        const auto driverComponent = driver::registerVexlonDriver();
        ReaderSettings settings;
        settings.connection = QString::fromStdString(options.connection).toStdU16String();
        settings.addresses = options.addresses;
        settings.interval = options.interval;
        Window window(std::move(settings));
        window.show();
        QApplication::exec();
    } // the reader's thread ends with the window, then the driver's class goes
    if (servicesStarted)
        CoUninitialize();
    return 0;
}

} // namespace trend
