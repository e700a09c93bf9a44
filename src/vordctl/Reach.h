#pragma once
// What the commands of one module share: reaching it, naming it, and a configuration file
// loaded whole before any module is touched.

#include "commission/Module.h"
#include "device/ConfigurationImage.h"
#include "plan/ConfigurationFile.h"
#include "vordctl/Options.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vordctl {

// The file's bytes, or a Failure naming it.
std::string readFile(const std::string& path);

struct LoadedFile {
    plan::ConfigurationFile file;
    device::ConfigurationImage image;
};

// Every fault of the file is found here, before any module is touched: a Failure, with status 2
// for a value outside its field's range.
LoadedFile loadFile(const std::string& path, bool storeInFlash);

commission::Module reach(const GlobalOptions& global, std::int32_t address,
                         std::optional<int> timeout);
// "module 3 on TEXT", as the commands of one module name it.
std::string moduleName(const GlobalOptions& global, std::int32_t address);

} // namespace vordctl
