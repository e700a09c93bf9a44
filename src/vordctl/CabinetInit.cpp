/*
 * Builds a new cabinet file from a sweep of the links. cabinetInitCommand refuses any path that
 * already exists, then sweeps with findOnLinks. refusedFindings stops the command on an interrupt
 * or an empty sweep. Otherwise the command drafts the cabinet and its configuration folder, and
 * writeConfigurations writes each module's configuration into that folder before the cabinet text
 * itself is written. Modules whose configuration fails are dropped from the cabinet and named on
 * standard error, so the cabinet file lists only modules that have a configuration file beside it.
 */
#include "vordctl/CabinetInit.h"

#include "commission/CabinetDraft.h"
#include "files/OutputFile.h"
#include "vordctl/Advice.h"
#include "vordctl/Find.h"
#include "vordctl/Interrupt.h"

#include <filesystem>
#include <ostream>

namespace vordctl {

namespace {

namespace fs = std::filesystem;

// The modules found, or the status that ends the command with nothing written.
std::optional<int> refusedFindings(const commission::Findings::Snapshot& found, Streams streams) {
    // The interrupt is tested before the empty list, so a stop is reported as a stop even when
    // nothing has been found yet.
    if (interrupted) {
        streams.err << "vordctl cabinet: interrupted; nothing written\n";
        return kInterruptedStatus;
    }
    if (found.modules.empty()) {
        streams.err << "vordctl cabinet: " << nothingFoundWords(found) << "; nothing written\n";
        return 1;
    }
    return std::nullopt;
}

// Each module's configuration file written beside the cabinet file; the modules whose file was
// written stay in the cabinet, the others are named in `failed`.
void writeConfigurations(const GlobalOptions& global, const fs::path& directory,
                         plan::Cabinet& cabinet, std::vector<std::string>& failed) {
    // The loop takes read[i] as the result for cabinet.modules[i], so the two lists must line up
    // by index. A failed read carries its problem text.
    const auto read =
        commission::readConfigurationFiles(cabinet, global.timeout, std::u16string(kSilenceAdvice));
    std::vector<plan::CabinetModule> written;
    for (std::size_t i = 0; i < cabinet.modules.size(); ++i) {
        const plan::CabinetModule& planned = cabinet.modules[i];
        if (!read[i]) {
            failed.push_back(planned.tag + ": " + read[i].problem());
            continue;
        }
        if (const auto done =
                files::replaceFile((directory / planned.configuration).string(), *read[i]);
            !done) {
            failed.push_back(planned.tag + ": " + done.problem());
            continue;
        }
        written.push_back(planned);
    }
    // Only the modules whose file was written are kept, in their drafted order. For example, with
    // three drafted modules and the second failing, the cabinet keeps the first and the third.
    cabinet.modules = std::move(written);
}

} // namespace

int cabinetInitCommand(const GlobalOptions& global, const CabinetInitOptions& options,
                       Streams streams) {
    const std::string& path = options.output;
    std::error_code error;
    // symlink_status is used rather than status, so a symbolic link counts as existing even when
    // its target is missing, and init refuses it too.
    if (fs::exists(fs::symlink_status(path, error))) {
        streams.err << "vordctl cabinet: " << path
                    << " exists; init writes a new cabinet file only, so that no plan is lost: "
                       "give another name or remove it\n";
        return 1;
    }
    // Interrupts are watched from here through the writes. The sweep and refusedFindings both read
    // the flag this sets.
    const InterruptWatch watch;
    reportPassedOverPorts(options.find, "cabinet", streams);
    const auto found = findOnLinks(global, options.find, streams, true);
    reportSweep(found, "cabinet", streams);
    if (const auto refused = refusedFindings(found, streams))
        return *refused;
    // The folder is joined to the cabinet file's directory below, both when it is created and when
    // the configurations are written into it.
    auto [cabinet, folder] = commission::draftCabinet(found.modules, path);
    const fs::path directory = fs::path(path).parent_path();
    // With an error_code, create_directories reports trouble through `error` instead of throwing.
    // Its bool is also false when the folder already exists, so only `error` decides.
    if (const auto made = fs::create_directories(directory / folder, error); error) {
        (void)made;
        streams.err << "vordctl cabinet: cannot make " << (directory / folder).string() << ": "
                    << error.message() << "\n";
        return 1;
    }
    std::vector<std::string> failed;
    writeConfigurations(global, directory, cabinet, failed);
    // The cabinet text is made after writeConfigurations has pruned cabinet.modules, so a dropped
    // module never appears in the file.
    if (const auto written = files::replaceFile(path, plan::cabinetText(cabinet)); !written) {
        streams.err << "vordctl cabinet: " << written.problem() << "\n";
        return 1;
    }
    for (const auto& f : failed)
        streams.err << "vordctl cabinet: not in the file, its configuration did not read: " << f
                    << "\n";
    streams.out << "wrote " << path << ": " << cabinet.modules.size()
                << (cabinet.modules.size() == 1 ? " module" : " modules") << " on "
                << cabinet.buses.size() << (cabinet.buses.size() == 1 ? " bus" : " buses")
                << ", their configurations in " << (directory / folder).string()
                << "; give each module's tag the place where it sits\n";
    // The command writes the file and still exits 1 when a module was dropped or the sweep heard a
    // collision. It exits 0 only when neither happened.
    return failed.empty() && found.collisions.empty() ? 0 : 1;
}

} // namespace vordctl
