#pragma once
// What the operator can do when a serial port does not open: the system's reason, then what
// fits it — the group that may use serial ports, the device a COMn name meant and the serial
// devices there are now, why the user's port aliases were not used, who holds a busy port.

#include "driver/Connection.h"
#include "serial/SerialPorts.h"

#include <string>

namespace driver {

// `error` is the errno of the failed open of `link.device`.
std::string serialOpenFailure(const SerialLink& link, int error,
                              const serial::SystemRoots& roots = {});

} // namespace driver
