#pragma once
// `ports`: this machine's serial devices and the user's port aliases.

#include "vordctl/Streams.h"

namespace vordctl {

int portsCommand(Streams streams);

} // namespace vordctl
