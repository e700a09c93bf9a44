/*
 * Holds the steps that the one-module commands share. A configuration file is read and turned into
 * an image, and any fault in it is raised as a Failure before a module is contacted. A module is
 * reached only after its line has been listened to for another master. The listen, reconnect and
 * naming choices are built from the global options.
 */
#include "vordctl/Reach.h"

#include "commission/Guard.h"
#include "driver/Connection.h"
#include "files/WholeFile.h"
#include "text/Utf8.h"
#include "vordctl/Advice.h"
#include "vordctl/Streams.h"

namespace vordctl {

namespace {

std::u16string connectionOf(const GlobalOptions& global) {
    return *text::fromUtf8(global.connection); // checked when the command line was read
}

} // namespace

std::string readFile(const std::string& path) {
    auto content = files::readWhole(path);
    if (!content)
        throw Failure{"cannot read " + path + ": " + content.problem()};
    return std::move(*content);
}

LoadedFile loadFile(const std::string& path, bool storeInFlash) {
    const std::string content = readFile(path);
    auto file = plan::parseConfigurationFile(content, path);
    if (!file)
        throw Failure{file.problem()};
    bool outOfRange = false;
    auto image = plan::imageOf(*file, path, storeInFlash, &outOfRange);
    // A value outside its field's range gives status 2; any other image fault gives status 1.
    if (!image)
        throw Failure{image.problem(), outOfRange ? 2 : 1};
    return {std::move(*file), *image};
}

commission::Module reach(const GlobalOptions& global, std::int32_t address,
                         std::optional<int> timeout) {
    // A text that is no link is the module's to refuse, in its words.
    if (const auto link = driver::parseConnection(global.connection))
        commission::guardLine(*link, global.listenWindow, kOtherMasterAdvice);
    // The module gets the connection as UTF-16, together with the advice text for a module that
    // stays silent.
    return commission::Module(connectionOf(global), address, timeout,
                              std::u16string(kSilenceAdvice));
}

commission::ListenFirst listenFirstOf(const GlobalOptions& global) {
    return {global.listenWindow, std::string(kOtherMasterAdvice)};
}

commission::ReconnectChoices reconnectOf(const GlobalOptions& global) {
    commission::ReconnectChoices choices;
    if (global.reconnect)
        choices.within = std::chrono::seconds(*global.reconnect);
    return choices;
}

std::string moduleName(const GlobalOptions& global, std::int32_t address) {
    // For example, address 3 on the default connection gives "module 3 on
    // serialPort:COM3/38400/8/2".
    return "module " + std::to_string(address) + " on " + global.connection;
}

} // namespace vordctl
