#pragma once
// What the commands of one module share: reaching it, naming it, and a configuration file
// loaded whole before any module is touched.

#include "commission/Guard.h"
#include "commission/Module.h"
#include "commission/Reconnect.h"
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

// The module, once the line has been listened to for --listen's window: another master heard
// there is a Failure, nothing sent.
commission::Module reach(const GlobalOptions& global, std::int32_t address,
                         std::optional<int> timeout);
// How the jobs listen before they send, as --listen asks.
commission::ListenFirst listenFirstOf(const GlobalOptions& global);
// How long the jobs wait for a port that went away, as --reconnect asks.
commission::ReconnectChoices reconnectOf(const GlobalOptions& global);

// "module 3 on TEXT", as the commands of one module name it.
std::string moduleName(const GlobalOptions& global, std::int32_t address);

} // namespace vordctl
