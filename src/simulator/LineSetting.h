#pragma once
// A serial line's setting as a module and a client each have one: a module answers a request only
// when the request was sent at its own. Written BAUD/DATA/STOP[/PARITY], as the driver's
// connection text writes it.

#include "com/Outcome.h"

#include <string>
#include <string_view>

namespace simulator {

struct LineSetting {
    int baud = 38400; // one serial::lineTakesBaud takes
    int dataBits = 8; // 5 to 8
    int stopBits = 2; // 1 or 2
    char parity = 'N';
    bool operator==(const LineSetting&) const = default;
};

// `parity` is taken when the text does not write one ('\0' for a caller that fills it in
// later). The reason names the part that is wrong.
com::Outcome<LineSetting> parseLineSetting(std::string_view text, char parity = 'N');

// "38400/8/2/N", parity always written.
void appendLineSetting(std::string& out, const LineSetting& setting);
std::string lineSettingText(const LineSetting& setting);

} // namespace simulator
