#pragma once
// A serial line's setting as a module and a client each have one: a module answers a request only
// when the request was sent at its own. Written BAUD/DATA/STOP[/PARITY], as the driver's
// connection text writes it.

#include "com/Outcome.h"
#include "device/LineSettings.h"

#include <string>
#include <string_view>

namespace simulator {

using device::LineSetting;

// `parity` is taken when the text does not write one ('\0' for a caller that fills it in
// later). The reason names the part that is wrong.
com::Outcome<LineSetting> parseLineSetting(std::string_view text, char parity = 'N');

} // namespace simulator
