#pragma once
// The serial devices this machine has now: UARTs that are really there (/dev/ttyS*), USB
// adapters (/dev/ttyUSB*, /dev/ttyACM*), with their stable /dev/serial/by-id names and, for USB,
// the vendor and product that sysfs reports.

#include <string>
#include <vector>

namespace serial {

struct SerialPort {
    std::string device;            // "/dev/ttyUSB0"
    std::vector<std::string> byId; // "/dev/serial/by-id/usb-FTDI_…-if00-port0", sorted
    std::string usbId;             // "0403:6001"; empty when not USB or not known
    std::string usbName;           // "FTDI FT232R USB UART"; empty when not known
};

// Where the device nodes and sysfs are; tests point these at a scratch tree.
struct SystemRoots {
    std::string dev = "/dev";
    std::string sys = "/sys";
};

// In name order with numbers read as numbers (ttyS2 before ttyS10); empty when there are none.
// A /dev/ttyS* counts only when sysfs knows a UART behind it, since the kernel makes the nodes
// whether or not a port exists.
std::vector<SerialPort> serialPortsNow(const SystemRoots& roots = {});

// One line for a person: "/dev/ttyUSB0 (USB 0403:6001 FTDI FT232R USB UART, also
// /dev/serial/by-id/usb-FTDI_…)".
std::string describeSerialPort(const SerialPort& port);

} // namespace serial
