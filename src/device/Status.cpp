/*
 * Turns failed statuses into text for the operator. A driver failure prefers the description the
 * component left in the thread's error information, then the system's message, then a fixed "OLE
 * error" form. Every text is trimmed of trailing blanks, control characters and full stops.
 */
#include "device/Status.h"

#include "com/Owned.h"
#include "com/Services.h"
#include "text/Failure.h"

#include <cstdio>

namespace device {

namespace {

std::u16string oleError(HRESULT status) {
    char text[24];
    // %.8X pads to eight upper-case hex digits, so 0x80040201 gives "OLE error 80040201": 18
    // characters, which the 24-byte buffer holds with its terminator.
    std::snprintf(text, sizeof text, "OLE error %.8X", static_cast<unsigned>(status));
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

std::u16string systemText(HRESULT status) {
    std::u16string text = trimmedMessage(com::systemMessage(status));
    return text.empty() ? oleError(status) : text;
}

std::u16string takenDescription() {
    com::ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info)
        return {};
    com::Bstr description;
    if (FAILED(info->GetDescription(description.put())))
        return {};
    return trimmedMessage(description.view());
}

} // namespace

std::u16string trimmedMessage(std::u16string_view text) {
    std::size_t length = text.size();
    while (length > 0 && (text[length - 1] <= u' ' || text[length - 1] == u'.'))
        --length;
    return std::u16string(text.substr(0, length));
}

std::u16string driverFailureMessage(HRESULT status) {
    // GetErrorInfo takes the error information off the thread, so each failure's description can
    // be read only once.
    std::u16string description = takenDescription();
    return description.empty() ? systemText(status) : description;
}

void checkDriverStatus(HRESULT status) {
    if (FAILED(status))
        throw text::Failure(driverFailureMessage(status));
}

void checkSystemStatus(HRESULT status) {
    if (FAILED(status))
        throw text::Failure(systemText(status));
}

} // namespace device
