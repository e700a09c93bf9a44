/*
 * Reaches the module at -a, sets its outputs to the values taken from the command line and
 * confirms the change on standard output.
 */
#include "vordctl/Outputs.h"

#include "vordctl/Reach.h"

#include <ostream>

namespace vordctl {

using commission::Module;

int outputsCommand(const GlobalOptions& global, const OutputsOptions& options, Streams streams) {
    Module module = reach(global, global.address, global.timeout);
    module.setOutputs(options.outputs);
    streams.out << moduleName(global, global.address) << ": outputs set\n";
    return 0;
}

} // namespace vordctl
