#pragma once
// `write`: one configuration file to the module, read back and compared.

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int writeCommand(const GlobalOptions& global, const WriteOptions& options, Streams streams);

} // namespace vordctl
