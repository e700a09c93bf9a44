// The configuration file reader: any bytes give the fields or a message naming the file and,
// where it names one, a line of the input; the fields printed read back as the same texts.

#include "FuzzInput.h"
#include "plan/ConfigurationFile.h"

namespace {

const std::string kName = "module.conf";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const auto file = plan::parseConfigurationFile(content, kName);
    if (!file) {
        fuzz::require(fuzz::namesFileAndLine(file.problem(), kName, content),
                      "a refused file is named with one of its lines", file.problem());
        return 0;
    }
    for (std::size_t i = 0; i < file->texts.size(); ++i)
        fuzz::require(file->lines[i] >= 1, "every field has its line");
    const std::string printed = plan::configurationFileText(
        {1, "tcp:127.0.0.1:1502", "2026-12-16T09:30:00Z", {0x12, 0x01}}, file->texts);
    const auto again = plan::parseConfigurationFile(printed, kName);
    fuzz::require(static_cast<bool>(again), "printed fields parse",
                  printed + "\n" + (again ? std::string() : again.problem()));
    fuzz::require(again->texts == file->texts, "printed fields read back as the same texts",
                  printed);
    return 0;
}
