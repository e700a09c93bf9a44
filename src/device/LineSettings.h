#pragma once
// A serial line's setting, and the settings a module of the family can be set to: a rate of its own
// table, eight data bits, parity N, E or O and one or two stop bits. A module answers at its
// setting alone.

#include <array>
#include <charconv>
#include <iterator>
#include <string>

namespace device {

struct LineSetting {
    int baud = 38400;
    int dataBits = 8;
    int stopBits = 2;
    char parity = 'N'; // 'N', 'E' or 'O'
    bool operator==(const LineSetting&) const = default;
};

inline constexpr std::array kModuleBaudRates{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
inline constexpr int kModuleDataBits = 8;
inline constexpr std::array kModuleParities{'N', 'E', 'O'};
inline constexpr std::array kModuleStopBits{1, 2};
inline constexpr std::size_t kModuleSettingCount =
    kModuleBaudRates.size() * kModuleParities.size() * kModuleStopBits.size();

// What the window's default connection text sets.
inline constexpr LineSetting kDefaultLineSetting{38400, 8, 2, 'N'};

constexpr bool isModuleSetting(const LineSetting& s) {
    bool rate = false, parity = false, stop = false;
    for (const int r : kModuleBaudRates)
        rate = rate || r == s.baud;
    for (const char p : kModuleParities)
        parity = parity || p == s.parity;
    for (const int b : kModuleStopBits)
        stop = stop || b == s.stopBits;
    return rate && parity && stop && s.dataBits == kModuleDataBits;
}

// As connection texts write it, parity always: "19200/8/1/E". Appending allocates nothing once
// `out` has room, for a simulator's trace that words it while serving.
inline void appendSettingText(std::string& out, const LineSetting& s) {
    char digits[12];
    out.append(digits, std::to_chars(digits, std::end(digits), s.baud).ptr);
    out += '/';
    out += static_cast<char>('0' + s.dataBits);
    out += '/';
    out += static_cast<char>('0' + s.stopBits);
    out += '/';
    out += s.parity;
}

inline std::string settingText(const LineSetting& s) {
    std::string text;
    appendSettingText(text, s);
    return text;
}

} // namespace device
