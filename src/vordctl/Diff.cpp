/*
 * Compares two configuration images field by field and prints each differing field as a "-" line
 * and a "+" line under "---" and "+++" headers. The left image always comes from a file; the right
 * comes from a second file or from the module at the global address. The command exits 0 when the
 * images are the same and 1 when they differ.
 */
#include "vordctl/Diff.h"

#include "device/ConfigurationText.h"
#include "text/Utf8.h"
#include "vordctl/Reach.h"

#include <ostream>

namespace vordctl {

using commission::Module;
using commission::ModuleConfiguration;

namespace {

// One side of the comparison: its name for the header, its field texts, and its image bytes.
struct Side {
    std::string name;
    plan::FieldTexts texts;
    std::vector<std::uint8_t> bytes;
};

} // namespace

int diffCommand(const GlobalOptions& global, const DiffOptions& options, Streams streams) {
    auto fromFile = [](const std::string& path) {
        const LoadedFile loaded = loadFile(path, false);
        // The image is copied into a byte vector, so a file side and a module side compare as the
        // same type.
        return Side{path, loaded.file.texts, {loaded.image.begin(), loaded.image.end()}};
    };
    const Side left = fromFile(options.files[0]);
    Side right;
    if (options.files.size() == 2) {
        right = fromFile(options.files[1]);
    } else {
        Module module = reach(global, global.address, global.timeout);
        ModuleConfiguration configuration = module.readConfiguration();
        right = {moduleName(global, global.address), configuration.texts,
                 std::move(configuration.bytes)};
        // Checked so that differingFields never sees an image shorter than a full configuration.
        if (right.bytes.size() < device::kConfigurationImageLength)
            throw Failure{"the driver gave too few bytes of block 1"};
    }
    std::string differences;
    // A field is listed only when its bytes differ, whatever its texts say. Index i picks both the
    // field's name and each side's text.
    for (const std::size_t i : plan::differingFields(left.bytes, right.bytes)) {
        const std::string name = device::qualifiedName(device::configurationFields()[i]);
        differences += "-" + name + " = " + text::toUtf8(left.texts[i]) + "\n";
        differences += "+" + name + " = " + text::toUtf8(right.texts[i]) + "\n";
    }
    if (differences.empty()) {
        streams.out << "same\n";
        return 0;
    }
    streams.out << "--- " << left.name << "\n+++ " << right.name << "\n" << differences;
    return 1;
}

} // namespace vordctl
