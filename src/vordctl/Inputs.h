#pragma once
// `inputs`: the twelve inputs once, or every MS milliseconds until interrupted.

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int inputsCommand(const GlobalOptions& global, const InputsOptions& options, Streams streams);

} // namespace vordctl
