/*
 * Prints the serial devices found now, then the port aliases, to standard output. Each section
 * prints "none" when it has nothing to list.
 */
#include "vordctl/Ports.h"

#include "serial/PortAliases.h"
#include "serial/SerialPorts.h"

#include <ostream>

namespace vordctl {

int portsCommand(Streams streams) {
    std::vector<serial::PassedOverPort> passedOverPorts;
    // The second argument collects the devices this listing passes over; they are printed after
    // the usable ones, in the words describePassedOver gives them.
    const auto ports = serial::serialPortsNow({}, &passedOverPorts);
    streams.out << "Serial devices:\n";
    // Prints "none" only when both lists are empty, so a machine whose one device was passed over
    // still shows that device.
    if (ports.empty() && passedOverPorts.empty())
        streams.out << "  none\n";
    for (const auto& port : ports)
        streams.out << "  " << serial::describeSerialPort(port) << "\n";
    for (const auto& line : serial::describePassedOver(passedOverPorts))
        streams.out << "  " << line << "\n";
    std::string passedOver;
    const auto aliases = serial::portAliases(&passedOver);
    streams.out << "Port aliases:\n";
    // When reading the aliases reported a problem, its text takes the place of the plain "none"
    // line.
    if (!passedOver.empty())
        streams.out << "  none used: " << passedOver << "\n";
    else if (aliases.empty())
        streams.out << "  none\n";
    for (const auto& alias : aliases)
        streams.out << "  " << alias.name << " -> " << alias.target
                    << (alias.stale ? "  (stale: its publisher has ended; it is removed when used)"
                                    : "")
                    << "\n";
    return 0;
}

} // namespace vordctl
