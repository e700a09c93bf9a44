/*
 * Orders repeated polling rounds so that deferred units come last. round builds each order from
 * the deferred list, and told updates that list after each turn.
 */
#include "commission/Turns.h"

#include "com/Utf.h"
#include "device/Vexlon.h"
#include "modbus/Request.h"

#include <algorithm>

namespace commission {

// Defers on no answer, or on an exception whose message quotes the name of a code from 1 to 255
// that isGatewayException accepts; any other status never defers.
bool defersTurn(HRESULT status, std::u16string_view message) {
    if (status == device::kVexlonNoAnswer)
        return true;
    if (status != device::kVexlonException)
        return false;
    // The driver quotes the exception's name.
    for (int code = 1; code <= 0xFF; ++code)
        if (modbus::isGatewayException(code) &&
            message.find(com::utf16FromUtf8("\"" + modbus::exceptionName(code) + "\"")) !=
                std::u16string_view::npos)
            return true;
    return false;
}

Turns::Turns(std::size_t units) : units_(units) {}

// With 4 units and unit 1 then unit 3 deferred, the round is 0, 2, 1, 3.
std::vector<std::size_t> Turns::round() const {
    std::vector<std::size_t> order;
    for (std::size_t unit = 0; unit < units_; ++unit)
        if (std::find(deferred_.begin(), deferred_.end(), unit) == deferred_.end())
            order.push_back(unit);
    order.insert(order.end(), deferred_.begin(), deferred_.end());
    return order;
}

// Erasing first keeps each unit listed at most once, and deferring it again moves it to the end of
// the list.
void Turns::told(std::size_t unit, bool deferred) {
    std::erase(deferred_, unit);
    if (deferred)
        deferred_.push_back(unit);
}

} // namespace commission
