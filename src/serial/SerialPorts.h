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

// Where the device nodes, sysfs and the kernel's list of consoles are; tests point these at a
// scratch tree.
struct SystemRoots {
    std::string dev = "/dev";
    std::string sys = "/sys";
    std::string consoles = "/proc/consoles";
};

// A serial device that is there but no line to a module.
struct PassedOverPort {
    enum class Why { Console, NoUart };
    std::string device; // "/dev/ttyS0"
    Why why;
};

// In name order with numbers read as numbers (ttyS2 before ttyS10); empty when there are none.
// A /dev/ttyS* counts only when sysfs knows a UART behind it (the type TIOCGSERIAL gives, not
// PORT_UNKNOWN), since the kernel makes the nodes whether or not a port exists; the system's
// console is never offered, since frames sent there would go to the kernel's messages and its
// login. Those passed over go to `passedOver`, in the same order, when it is given.
std::vector<SerialPort> serialPortsNow(const SystemRoots& roots = {},
                                       std::vector<PassedOverPort>* passedOver = nullptr);

// One line each for a person, a run of numbers with the same reason in one:
// "/dev/ttyS0: the system console, passed over", "/dev/ttyS1..ttyS31: no UART behind them,
// passed over".
std::vector<std::string> describePassedOver(const std::vector<PassedOverPort>& ports);

// One line for a person: "/dev/ttyUSB0 (USB 0403:6001 FTDI FT232R USB UART, also
// /dev/serial/by-id/usb-FTDI_…)".
std::string describeSerialPort(const SerialPort& port);

} // namespace serial
