#pragma once
// Creating the driver component by its registered name.

#include "com/ComPtr.h"
#include "device/Vexlon.h"

namespace device {

// Looks the class up by ProgID and creates it as an in-process or local server, asking for
// IDispatch. Raises text::Failure with the system's text of the failing status.
com::ComPtr<IDispatch> createObject(std::u16string_view progId);

// Replaces `target` with `object`'s IVexlon: the earlier reference is released first, and when
// the object lacks the interface the failure "Interface not supported" leaves `target` empty.
void queryVexlon(IDispatch& object, com::ComPtr<IVexlon>& target);

} // namespace device
