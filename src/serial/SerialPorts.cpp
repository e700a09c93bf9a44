/*
 * Finds the serial devices present now. It lists device nodes named ttyS, ttyUSB or ttyACM
 * followed by digits, sets aside kernel consoles and ttyS nodes whose sysfs type is "0", and reads
 * a USB identity from sysfs for the rest. serialPortsNow then attaches each by-id symlink whose
 * target resolves to a found device and sorts everything in natural number order.
 * describePassedOver folds neighbouring numbered names that share a reason into one range line,
 * and describeSerialPort renders one port as a line.
 */
#include "serial/SerialPorts.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace serial {

namespace fs = std::filesystem;

namespace {

// A missing or unreadable file gives an empty string, since getline on a failed stream stores
// nothing. Trailing spaces, tabs and carriage returns are dropped.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

bool isPortName(const std::string& name) {
    for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
        const std::string p = prefix;
        // At least one character must follow the prefix, and all of them must be digits: "ttyUSB0"
        // matches, while "ttyUSB" and "ttyS0a" do not.
        if (name.size() > p.size() && name.compare(0, p.size(), p) == 0 &&
            std::all_of(name.begin() + static_cast<long>(p.size()), name.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    return false;
}

// The names of the devices the kernel writes its messages to, "ttyS0" from "ttyS0 -W- (EC p a)
// 4:64".
std::vector<std::string> consoleNames(const fs::path& consoles) {
    std::ifstream in(consoles);
    std::vector<std::string> names;
    std::string name, rest;
    // Each line keeps only its first word. A last line holding just a name with no newline after
    // it is not counted, because the getline that follows extracts nothing and fails. A missing
    // file gives an empty list.
    while (in >> name && std::getline(in, rest))
        names.push_back(name);
    return names;
}

// The kernel makes ttyS0..ttyS31 whether or not a UART answers; sysfs says which one does, with
// the port type that TIOCGSERIAL gives (0 is PORT_UNKNOWN), and without opening the device.
bool hasUart(const fs::path& sysTty) {
    std::error_code error;
    // With no type file there is no sysfs entry to vouch for a UART, so the node is passed over.
    // The error_code form keeps a permission or lookup failure from throwing.
    if (!fs::exists(sysTty / "type", error))
        return false;
    // The comparison is on text, so an empty type file reads as "" and counts as a UART.
    return firstLine(sysTty / "type") != "0";
}

// The USB device a tty belongs to is the nearest ancestor of its sysfs device with an idVendor.
void readUsbIdentity(const fs::path& sysRoot, const fs::path& sysTty, SerialPort& port) {
    std::error_code error;
    // The device link resolves to the real sysfs device directory. If it cannot be resolved, usbId
    // and usbName stay empty.
    fs::path at = fs::canonical(sysTty / "device", error);
    if (error)
        return;
    const fs::path top = fs::canonical(sysRoot, error);
    // The walk climbs one directory at a time. It stops at the canonical sys root, at the
    // filesystem root (which has no relative path), or on any error from canonical or exists.
    for (; !error && at != top && at.has_relative_path(); at = at.parent_path()) {
        if (fs::exists(at / "idVendor", error)) {
            port.usbId = firstLine(at / "idVendor") + ":" + firstLine(at / "idProduct");
            const std::string maker = firstLine(at / "manufacturer");
            const std::string product = firstLine(at / "product");
            // The maker is dropped when the product already starts with it or is empty. Maker
            // "FTDI" and product "FT232R USB UART" give "FTDI FT232R USB UART", while product
            // "FTDI FT232R" stays as it is.
            if (product.empty() || maker.empty() || product.rfind(maker, 0) == 0)
                port.usbName = product.empty() ? maker : product; // the maker said once
            else
                port.usbName = maker + " " + product;
            return;
        }
    }
}

// Names compare with their digit runs as numbers.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            // Digit runs compare by length first, then as text. "ttyS2" sorts before "ttyS10"
            // because run "2" is shorter than "10", and "9" sorts before "02".
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // When one name is a prefix of the other, the shorter comes first. Equal names give false, as
    // std::sort requires.
    return a.size() - i < b.size() - j;
}

// "/dev/ttyS12" as "/dev/ttyS" and 12; a name without a number at its end has -1.
std::pair<std::string, long> numberedName(const std::string& device) {
    std::size_t digits = device.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(device[digits - 1])))
        --digits;
    // A name with no trailing digits, or with more than 9 of them, gets -1, which keeps stol
    // within range. "/dev/ttyS12" splits into "/dev/ttyS" and 12.
    if (digits == device.size() || device.size() - digits > 9)
        return {device, -1};
    return {device.substr(0, digits), std::stol(device.substr(digits))};
}

} // namespace

std::vector<SerialPort> serialPortsNow(const SystemRoots& roots,
                                       std::vector<PassedOverPort>* passedOver) {
    std::vector<SerialPort> ports;
    std::vector<PassedOverPort> passed;
    const fs::path dev = roots.dev;
    const fs::path sysTtys = fs::path(roots.sys) / "class" / "tty";
    const auto consoles = consoleNames(roots.consoles);
    std::error_code error;
    // The error_code form means a missing dev directory leaves the list empty instead of throwing.
    for (const auto& entry : fs::directory_iterator(dev, error)) {
        const std::string name = entry.path().filename().string();
        if (!isPortName(name))
            continue;
        const fs::path sysTty = sysTtys / name;
        // The console test comes before the UART test, so a console ttyS is reported as Console
        // even when it has no UART.
        if (std::find(consoles.begin(), consoles.end(), name) != consoles.end()) {
            passed.push_back({(dev / name).string(), PassedOverPort::Why::Console});
            continue;
        }
        // Only ttyS names are checked in sysfs. ttyUSB and ttyACM go straight on to the USB
        // lookup.
        if (name.rfind("ttyS", 0) == 0 && !hasUart(sysTty)) {
            passed.push_back({(dev / name).string(), PassedOverPort::Why::NoUart});
            continue;
        }
        SerialPort port;
        port.device = (dev / name).string();
        if (name.rfind("ttyS", 0) != 0)
            readUsbIdentity(roots.sys, sysTty, port);
        ports.push_back(std::move(port));
    }

    const fs::path byIdDirectory = dev / "serial" / "by-id";
    for (const auto& entry : fs::directory_iterator(byIdDirectory, error)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(entry.path(), linkError);
        if (linkError)
            continue;
        // A relative target is resolved against the by-id directory:
        // "/dev/serial/by-id/../../ttyUSB0" normalises to "/dev/ttyUSB0". Matching is purely
        // lexical, so a target reached through another symlink matches nothing.
        const fs::path resolved = (byIdDirectory / target).lexically_normal();
        for (auto& port : ports)
            if (fs::path(port.device).lexically_normal() == resolved)
                port.byId.push_back(entry.path().string());
    }

    std::sort(ports.begin(), ports.end(), [](const SerialPort& a, const SerialPort& b) {
        return naturalLess(a.device, b.device);
    });
    for (auto& port : ports)
        std::sort(port.byId.begin(), port.byId.end());
    // Passed-over ports are sorted only when the caller asks for them, in the same order as the
    // ports.
    if (passedOver) {
        std::sort(passed.begin(), passed.end(),
                  [](const auto& a, const auto& b) { return naturalLess(a.device, b.device); });
        *passedOver = std::move(passed);
    }
    return ports;
}

std::vector<std::string> describePassedOver(const std::vector<PassedOverPort>& ports) {
    std::vector<std::string> lines;
    // Runs are found only between neighbours, so the input should be in the order serialPortsNow
    // gives. Names ttyS1 to ttyS31, all NoUart, have stem "/dev/ttyS" and numbers 1, 2, ..., 31,
    // and become a single line.
    for (std::size_t first = 0; first < ports.size();) {
        // The run goes on while the next has the same reason and the next number of the name.
        const auto [stem, number] = numberedName(ports[first].device);
        std::size_t last = first;
        // number >= 0 keeps a name without a trailing number from starting a run.
        while (last + 1 < ports.size() && ports[last + 1].why == ports[first].why && number >= 0) {
            const auto [nextStem, next] = numberedName(ports[last + 1].device);
            if (nextStem != stem || next != number + static_cast<long>(last + 1 - first))
                break;
            ++last;
        }
        const bool run = last > first;
        std::string line = ports[first].device;
        if (run)
            line += ".." + fs::path(ports[last].device).filename().string();
        line += ports[first].why == PassedOverPort::Why::Console
                    ? (run ? ": the system's consoles" : ": the system console")
                    : (run ? ": no UART behind them" : ": no UART behind it");
        lines.push_back(line + ", passed over");
        first = last + 1;
    }
    return lines;
}

std::string describeSerialPort(const SerialPort& port) {
    std::string details;
    if (!port.usbId.empty())
        details = "USB " + port.usbId + (port.usbName.empty() ? "" : " " + port.usbName);
    for (const auto& name : port.byId)
        details += (details.empty() ? "" : ", ") + std::string("also ") + name;
    // A port with no USB identity and no by-id names prints as its device path alone.
    return details.empty() ? port.device : port.device + " (" + details + ")";
}

} // namespace serial
