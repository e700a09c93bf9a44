#pragma once
// A cabinet file drafted from what a sweep found, and the configuration of each module in it as
// read now: the front end writes them.

#include "com/Outcome.h"
#include "commission/Sweep.h"
#include "plan/Cabinet.h"

#include <optional>
#include <string>
#include <vector>

namespace commission {

struct CabinetDraft {
    // One bus for each connection text that reaches modules, in the order found, named bus-1,
    // bus-2, ...; each module tagged BUS.ADDRESS, bus by bus in ascending address.
    plan::Cabinet cabinet;
    // The folder of the configuration files, beside the cabinet file: STEM-configurations.
    std::string folder;
};

// The draft for a cabinet file at `path`.
CabinetDraft draftCabinet(const std::vector<FoundModule>& found, const std::string& path);

// Each module's configuration file as read now, in the order of the cabinet's modules, or the
// message of why it did not read. Asked on this thread, one dialogue a connection in turn;
// `silenceAdvice` follows the message of a module that did not answer.
std::vector<com::Outcome<std::string>>
readConfigurationFiles(const plan::Cabinet& cabinet, std::optional<int> timeoutMilliseconds,
                       const std::u16string& silenceAdvice);

} // namespace commission
