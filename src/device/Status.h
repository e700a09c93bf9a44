#pragma once
// Turning the component services' statuses into the program's failures.

#include "com/Types.h"

#include <string>
#include <string_view>

namespace device {

// The operator's text for a failed driver call: the error information's description set by the
// component, else the system's text for the status, else "OLE error XXXXXXXX".
std::u16string driverFailureMessage(HRESULT status);

// Raises text::Failure with driverFailureMessage() when the status is negative.
void checkDriverStatus(HRESULT status);

// Raises text::Failure for a failed component services call: the system's text, else
// "OLE error XXXXXXXX". Error information is not consulted.
void checkSystemStatus(HRESULT status);

// The trimming both use: trailing characters of code 32 or below and full stops go.
std::u16string trimmedMessage(std::u16string_view text);

} // namespace device
