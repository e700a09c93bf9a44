// The connection text parser: any text gives a link or a reason, and a link's printed text
// parses back to the same link, which prints as the same text again.

#include "FuzzInput.h"
#include "driver/Connection.h"

#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // An empty runtime directory of its own: no aliases, so COMn means the system's port.
    static char directory[] = "/tmp/vord-connection-fuzzer-XXXXXX";
    if (!::mkdtemp(directory))
        fuzz::fail("a runtime directory can be made");
    ::setenv("XDG_RUNTIME_DIR", directory, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::u16string typed = input.text();
    const auto link = driver::parseConnection(typed);
    if (!link) {
        fuzz::require(!link.problem().empty(), "a refused text has a reason",
                      fuzz::printable(typed));
        return 0;
    }
    const std::string printed = driver::connectionText(*link);
    const auto again = driver::parseConnection(std::u16string(printed.begin(), printed.end()));
    fuzz::require(static_cast<bool>(again), "a printed link parses",
                  printed + " (" + (again ? std::string() : again.problem()) + ")");
    fuzz::require(again->index() == link->index() && driver::connectionText(*again) == printed &&
                      driver::describeLink(*again) == driver::describeLink(*link),
                  "a printed link parses back to the same link", printed);
    return 0;
}
