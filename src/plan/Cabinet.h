#pragma once
// The cabinet file: which module, on which bus and at which address, should hold which
// configuration, and what its type, outputs and inputs should be. TOML (docs/cabinet-file.md):
//
//   name = "Line 4, cabinet B"
//   [buses.rs485-1]
//   connection = "serialPort:/dev/serial/by-id/usb-FTDI_...-if00-port0/38400/8/2"
//   [[modules]]
//   tag = "X3.4"
//   bus = "rs485-1"
//   address = 2
//   configuration = "golden/x3.conf"   # relative to the cabinet file
//   type = 18                          # optional: byte 128
//   revision = 1                       # optional: byte 129
//   outputs = [0, 0, 0, 0, 0, 0]       # optional: set before the inputs are checked
//   inputs = { AD0 = [3800, 4200] }    # optional: the range each input must read

#include "com/Outcome.h"
#include "device/Blocks.h"
#include "device/ConfigurationImage.h"
#include "plan/ConfigurationFile.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plan {

struct CabinetBus {
    std::string name;       // the key under [buses]
    std::string connection; // a connection text, checked as the driver reads it
    int line = 0;           // of its table in the cabinet file, from 1

    bool operator==(const CabinetBus&) const = default;
};

struct InputRange {
    int channel = 0;                // 0 to 11: AD0 to AD11
    std::int32_t low = 0, high = 0; // inclusive, low <= high

    bool operator==(const InputRange&) const = default;
};

struct CabinetModule {
    std::string tag;               // unique in the cabinet
    std::string bus;               // a name of `buses`
    int address = 1;               // 1 to 247; unique on its bus
    std::string configuration;     // as written in the file
    std::string configurationPath; // resolved against the cabinet file's directory
    std::optional<int> type;       // 0 to 255
    std::optional<int> revision;   // 0 to 255
    std::optional<std::array<std::int8_t, device::kOutputCount>> outputs;
    std::vector<InputRange> inputs; // in channel order, each channel once
    int line = 0;                   // where its [[modules]] table begins, from 1

    bool operator==(const CabinetModule&) const = default;
};

struct Cabinet {
    std::string name;
    std::string path;                   // as given; messages name it
    std::vector<CabinetBus> buses;      // in the order of the file
    std::vector<CabinetModule> modules; // in the order of the file

    bool operator==(const Cabinet&) const = default; // lines included
};

// The cabinet, or "PATH:LINE: what is wrong" (or "PATH: ..." where no line fits): a TOML syntax
// error, an unknown key, a missing or mistyped key, a value outside its range, a connection text
// the driver refuses, an unknown bus, two modules at one bus address, a tag given twice. The
// configuration files are not read here.
com::Outcome<Cabinet> parseCabinet(std::string_view content, const std::string& path);

// A tag the cabinet does not hold, named with those it does: "PATH has no module 'X9'; its
// modules are 'X3.4', 'X3.5'", the nearest few by spelling where it holds many.
std::string noModuleMessage(const Cabinet& cabinet, const std::string& tag);

// The cabinet file at `path`, read and parsed; its configuration files are not read.
com::Outcome<Cabinet> readCabinet(const std::string& path);

// `text` as a TOML basic string, quotes and all, escaped so that any UTF-8 text reads back the
// same.
std::string tomlString(std::string_view text);

// The cabinet as a file that parses back to the same cabinet (configuration as written), for a
// cabinet parseCabinet would give: its texts UTF-8, its values in their ranges.
std::string cabinetText(const Cabinet& cabinet);

// A module's configuration file, read and converted: the texts and the image (without the
// flash-store signature). The problem names that file and its line, as imageOf does, or says
// that it cannot be read.
struct PlannedConfiguration {
    ConfigurationFile file;
    device::ConfigurationImage image{};
};
com::Outcome<PlannedConfiguration> loadConfiguration(const CabinetModule& module);

// Reads the cabinet file at `path` and every module's configuration file; the first problem
// found, before any module is touched.
struct LoadedCabinet {
    Cabinet cabinet;
    std::vector<PlannedConfiguration> configurations; // one per module, in the same order
};
com::Outcome<LoadedCabinet> loadCabinet(const std::string& path);

} // namespace plan
