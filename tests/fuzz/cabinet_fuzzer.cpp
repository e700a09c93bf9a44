// The cabinet file reader: any bytes give a cabinet or a message naming the file and, where it
// names one, a line of the input; a cabinet printed reads back as the same cabinet, which prints
// as the same text again.

#include "FuzzInput.h"
#include "plan/Cabinet.h"

#include <cstdlib>
#include <unistd.h>

namespace {

const std::string kPath = "/site/cabinet.toml";

plan::Cabinet withoutLines(plan::Cabinet cabinet) {
    for (auto& bus : cabinet.buses)
        bus.line = 0;
    for (auto& module : cabinet.modules)
        module.line = 0;
    return cabinet;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // An empty runtime directory of its own: no port aliases, whatever the machine has.
    static char directory[] = "/tmp/vord-cabinet-fuzzer-XXXXXX";
    if (!::mkdtemp(directory))
        fuzz::fail("a runtime directory can be made");
    ::setenv("XDG_RUNTIME_DIR", directory, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const auto cabinet = plan::parseCabinet(content, kPath);
    if (!cabinet) {
        fuzz::require(fuzz::namesFileAndLine(cabinet.problem(), kPath, content),
                      "a refused file is named with one of its lines", cabinet.problem());
        return 0;
    }
    for (const auto& module : cabinet->modules) {
        const bool absolute = module.configuration.starts_with('/');
        fuzz::require(module.configurationPath ==
                          (absolute ? module.configuration : "/site/" + module.configuration),
                      "a configuration stands beside the cabinet file unless absolute",
                      module.configurationPath);
    }
    const std::string printed = plan::cabinetText(*cabinet);
    const auto again = plan::parseCabinet(printed, kPath);
    fuzz::require(static_cast<bool>(again), "a printed cabinet parses",
                  printed + "\n" + (again ? std::string() : again.problem()));
    fuzz::require(withoutLines(*again) == withoutLines(*cabinet),
                  "a printed cabinet parses back to the same cabinet", printed);
    fuzz::require(plan::cabinetText(*again) == printed,
                  "a cabinet read back prints as the same text", printed);
    return 0;
}
