/*
 * Drafts a cabinet from sweep results and reads each planned module's configuration into file
 * text. The draft step sorts the found modules and gives each distinct connection text a bus named
 * bus-N, in sorted first-seen order. It then tags every module and points it at a configuration
 * file in a folder named after the cabinet path's stem. The reading step walks the cabinet's
 * modules in order on the calling thread. It reuses one Module while consecutive modules share a
 * connection, and records either file text or a problem message for each module.
 */
#include "commission/CabinetDraft.h"

#include "commission/Buses.h"
#include "commission/Clock.h"
#include "commission/Module.h"
#include "plan/ConfigurationFile.h"
#include "text/Failure.h"
#include "text/Utf8.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

namespace commission {

CabinetDraft draftCabinet(const std::vector<FoundModule>& found, const std::string& path) {
    namespace fs = std::filesystem;
    auto modules = found;
    // A stable sort keeps modules with equal keys in the order they were found. Because the key
    // starts with bus and connection, bus numbering follows this sorted order.
    std::stable_sort(modules.begin(), modules.end(), [](const auto& a, const auto& b) {
        return std::tie(a.bus, a.connection, a.address) < std::tie(b.bus, b.connection, b.address);
    });
    CabinetDraft draft;
    draft.cabinet.path = path;
    // The stem drops the directory and the last extension: "plant/north.cab" gives the name
    // "north" and the folder "north-configurations".
    draft.cabinet.name = fs::path(path).stem().string();
    draft.folder = fs::path(path).stem().string() + "-configurations";
    std::map<std::string, std::string> busOf; // connection text -> bus name
    for (const auto& m : modules)
        if (!busOf.contains(m.connection)) {
            // The map's size before insertion gives 1-based numbering: the first connection
            // becomes bus-1, the second bus-2.
            const std::string name = "bus-" + std::to_string(busOf.size() + 1);
            busOf[m.connection] = name;
            draft.cabinet.buses.push_back({name, m.connection, 0});
        }
    for (const auto& m : modules) {
        plan::CabinetModule planned;
        planned.bus = busOf[m.connection];
        planned.address = m.address;
        // A module at address 5 on bus-1 gets the tag "bus-1.5" and the file
        // "FOLDER/bus-1.5.conf".
        planned.tag = planned.bus + "." + std::to_string(m.address);
        planned.type = m.type;
        planned.revision = m.revision;
        planned.configuration = draft.folder + "/" + planned.tag + ".conf";
        draft.cabinet.modules.push_back(planned);
    }
    return draft;
}

std::vector<com::Outcome<std::string>>
readConfigurationFiles(const plan::Cabinet& cabinet, std::optional<int> timeoutMilliseconds,
                       const std::u16string& silenceAdvice) {
    std::vector<com::Outcome<std::string>> files;
    std::optional<Module> module;
    std::string moduleOn;
    for (const plan::CabinetModule& planned : cabinet.modules) {
        // The module's bus is looked up by name only to get its connection text.
        const auto bus = std::find_if(cabinet.buses.begin(), cabinet.buses.end(),
                                      [&](const auto& b) { return b.name == planned.bus; });
        const std::string& connection = bus->connection;
        try {
            // A Module is built only when the connection changes, and the old one is destroyed
            // before the new one is constructed. If construction throws, the optional stays empty,
            // so the next module tries to open again.
            if (!module || moduleOn != connection) {
                module.reset();
                module.emplace(wide(connection), planned.address, timeoutMilliseconds,
                               silenceAdvice);
                moduleOn = connection;
            }
            // A reused Module may still be addressed at the previous module, so the address is set
            // every time.
            module->setAddress(planned.address);
            const ModuleConfiguration read = module->readConfiguration();
            // The type and revision stored in the header are the two bytes that follow the
            // configuration image.
            const plan::FileHeader header{planned.address,
                                          connection,
                                          rfc3339Now(false),
                                          {read.bytes[device::kConfigurationImageLength],
                                           read.bytes[device::kConfigurationImageLength + 1]}};
            files.emplace_back(plan::configurationFileText(header, read.texts));
        } catch (const text::Failure& failure) {
            files.emplace_back(com::problem(text::toUtf8(failure.message())));
        }
    }
    return files;
}

} // namespace commission
