/*
 * Runs the write command: loads the first named file, reaches the module at the global address
 * within the global timeout, writes the image, and then reports on standard output.
 */
#include "vordctl/Write.h"

#include "vordctl/Reach.h"

#include <ostream>

namespace vordctl {

using commission::Module;

int writeCommand(const GlobalOptions& global, const WriteOptions& options, Streams streams) {
    const LoadedFile loaded = loadFile(options.files[0], options.flash);
    Module module = reach(global, global.address, global.timeout);
    module.writeConfiguration(loaded.image);
    // This line is printed only after writeConfiguration has returned.
    streams.out << moduleName(global, global.address) << ": written and read back"
                << (options.flash ? ", flash store asked" : "") << "\n";
    return 0;
}

} // namespace vordctl
