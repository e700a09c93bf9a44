#include "serial/SerialPorts.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace serial {

namespace fs = std::filesystem;

namespace {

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
        if (name.size() > p.size() && name.compare(0, p.size(), p) == 0 &&
            std::all_of(name.begin() + static_cast<long>(p.size()), name.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    return false;
}

// The kernel makes ttyS0..ttyS31 whether or not a UART answers; sysfs says which one does.
bool hasUart(const fs::path& sysTty) {
    std::error_code error;
    if (!fs::exists(sysTty / "type", error))
        return false;
    return firstLine(sysTty / "type") != "0";
}

// The USB device a tty belongs to is the nearest ancestor of its sysfs device with an idVendor.
void readUsbIdentity(const fs::path& sysRoot, const fs::path& sysTty, SerialPort& port) {
    std::error_code error;
    fs::path at = fs::canonical(sysTty / "device", error);
    if (error)
        return;
    const fs::path top = fs::canonical(sysRoot, error);
    for (; !error && at != top && at.has_relative_path(); at = at.parent_path()) {
        if (fs::exists(at / "idVendor", error)) {
            port.usbId = firstLine(at / "idVendor") + ":" + firstLine(at / "idProduct");
            const std::string maker = firstLine(at / "manufacturer");
            const std::string product = firstLine(at / "product");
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
    return a.size() - i < b.size() - j;
}

} // namespace

std::vector<SerialPort> serialPortsNow(const SystemRoots& roots) {
    std::vector<SerialPort> ports;
    const fs::path dev = roots.dev;
    const fs::path sysTtys = fs::path(roots.sys) / "class" / "tty";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dev, error)) {
        const std::string name = entry.path().filename().string();
        if (!isPortName(name))
            continue;
        const fs::path sysTty = sysTtys / name;
        if (name.rfind("ttyS", 0) == 0 && !hasUart(sysTty))
            continue;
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
    return ports;
}

std::string describeSerialPort(const SerialPort& port) {
    std::string details;
    if (!port.usbId.empty())
        details = "USB " + port.usbId + (port.usbName.empty() ? "" : " " + port.usbName);
    for (const auto& name : port.byId)
        details += (details.empty() ? "" : ", ") + std::string("also ") + name;
    return details.empty() ? port.device : port.device + " (" + details + ")";
}

} // namespace serial
