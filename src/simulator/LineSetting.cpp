/*
 * Parses a slash-separated line setting into baud, data bits, stop bits and parity, checking each
 * part's range and naming the wrong part in the error. Parity falls back to the caller's value
 * when the text has only three parts.
 */
#include "simulator/LineSetting.h"

#include "serial/SerialLine.h"
#include "text/Number.h"

namespace simulator {

namespace {

std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

} // namespace

com::Outcome<LineSetting> parseLineSetting(std::string_view text, char parity) {
    std::string_view parts[4];
    std::size_t count = 0;
    // Splits at each '/' into at most four parts; a fifth, as in '9600/8/1/N/x', is refused as
    // soon as the loop reaches it with parts full.
    for (std::string_view rest = text;; ++count) {
        const auto slash = rest.find('/');
        if (count == std::size(parts))
            return com::problem("a line setting is BAUD/DATA/STOP[/PARITY], not " + quoted(text));
        parts[count] = rest.substr(0, slash);
        if (slash == std::string_view::npos) {
            ++count;
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    if (count < 3)
        return com::problem("a line setting is BAUD/DATA/STOP[/PARITY], not " + quoted(text));
    LineSetting setting;
    const auto baud = text::boundedNumber(parts[0], 1, 4'000'000);
    // Past its range check, the rate must also be one that serial::lineTakesBaud accepts.
    if (!baud || !serial::lineTakesBaud(static_cast<int>(*baud)))
        return com::problem("baud " + quoted(parts[0]) +
                            " is no rate a Linux line takes: " + serial::baudRatesText());
    setting.baud = static_cast<int>(*baud);
    const auto data = text::boundedNumber(parts[1], 5, 8);
    if (!data)
        return com::problem("data bits are 5 to 8, not " + quoted(parts[1]));
    setting.dataBits = static_cast<int>(*data);
    const auto stop = text::boundedNumber(parts[2], 1, 2);
    if (!stop)
        return com::problem("stop bits are 1 or 2, not " + quoted(parts[2]));
    setting.stopBits = static_cast<int>(*stop);
    setting.parity = parity;
    if (count == 4) {
        // Only the single capitals N, E or O pass, so parts[3][0] is that letter.
        if (parts[3] != "N" && parts[3] != "E" && parts[3] != "O")
            return com::problem("parity is N, E or O, not " + quoted(parts[3]));
        setting.parity = parts[3][0];
    }
    return setting;
}

} // namespace simulator
