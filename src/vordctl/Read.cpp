/*
 * Reads one module's configuration and writes it as a configuration file or as JSON, to -o or to
 * standard output. A header goes with it, naming the address, the connection, the time and the two
 * bytes that follow the image.
 */
#include "vordctl/Read.h"

#include "commission/Clock.h"
#include "device/ConfigurationText.h"
#include "files/OutputFile.h"
#include "vordctl/Reach.h"

#include <ostream>

namespace vordctl {

using commission::Module;
using commission::ModuleConfiguration;
using commission::rfc3339Now;

int readCommand(const GlobalOptions& global, const ReadOptions& options, Streams streams) {
    Module module = reach(global, global.address, global.timeout);
    const ModuleConfiguration configuration = module.readConfiguration();
    // The header takes bytes from past the end of the image, so a reply shorter than the full read
    // length is refused before any indexing.
    if (configuration.bytes.size() < device::kConfigurationReadLength)
        throw Failure{"the driver gave " + std::to_string(configuration.bytes.size()) +
                      " bytes of block 1"};
    const plan::FileHeader header{global.address,
                                  global.connection,
                                  rfc3339Now(false),
                                  {configuration.bytes[device::kConfigurationImageLength],
                                   configuration.bytes[device::kConfigurationImageLength + 1]}};
    const std::string content = options.json
                                    ? plan::configurationJson(header, configuration.texts)
                                    : plan::configurationFileText(header, configuration.texts);
    // The file is replaced whole or not at all: a backup must never be left half written.
    if (const auto written =
            files::writeOutput(options.output.empty() ? "-" : options.output, content, streams.out);
        !written)
        throw Failure{written.problem()};
    return 0;
}

} // namespace vordctl
