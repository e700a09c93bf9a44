#pragma once
// vordctl record: the commissioning record of a cabinet written as a page (and its JSON), and
// --verify of such a page (docs/record.md); the record itself is commission's.

#include "vordctl/Options.h"
#include "vordctl/Streams.h"

namespace vordctl {

int recordCommand(const GlobalOptions& global, const RecordOptions& options, Streams streams);

} // namespace vordctl
