#pragma once
// The driver component: IVexlon over Modbus RTU or TCP, registered in this process under the
// driver's ProgID.

#include "com/Services.h"
#include "device/Vexlon.h"

#include <memory>

namespace driver {

// Makes "Trovic.Driver.Vexlon.2" creatable as an in-process server for as long as the
// registration lives. The calling thread must have initialised the component services.
std::unique_ptr<com::ClassRegistration> registerVexlonDriver();

// A new driver instance, for callers that do not go through the class registry.
IVexlon* createVexlonDriver();

} // namespace driver
