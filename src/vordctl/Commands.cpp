#include "vordctl/Commands.h"

#include "commission/Clock.h"
#include "commission/Module.h"
#include "device/ConfigurationText.h"
#include "files/OutputFile.h"
#include "files/WholeFile.h"
#include "plan/ConfigurationFile.h"
#include "serial/PortAliases.h"
#include "serial/SerialPorts.h"
#include "text/Failure.h"
#include "text/Integer.h"
#include "text/Utf8.h"
#include "vordctl/Advice.h"
#include "vordctl/Apply.h"
#include "vordctl/Audit.h"
#include "vordctl/CabinetInit.h"
#include "vordctl/Find.h"
#include "vordctl/Interrupt.h"
#include "vordctl/Record.h"
#include "vordctl/Scan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace vordctl {

using commission::Module;
using commission::ModuleConfiguration;
using commission::rfc3339Now;

namespace {

// The local time of day to the second, for a reader at a terminal.
std::string timeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string readFile(const std::string& path) {
    auto content = files::readWhole(path);
    if (!content)
        throw Failure{"cannot read " + path + ": " + content.problem()};
    return std::move(*content);
}

struct LoadedFile {
    plan::ConfigurationFile file;
    device::ConfigurationImage image;
};

// Every fault of the file is found here, before any module is touched.
LoadedFile loadFile(const std::string& path, bool storeInFlash) {
    const std::string content = readFile(path);
    auto file = plan::parseConfigurationFile(content, path);
    if (!file)
        throw Failure{file.problem()};
    bool outOfRange = false;
    auto image = plan::imageOf(*file, path, storeInFlash, &outOfRange);
    if (!image)
        throw Failure{image.problem(), outOfRange ? 2 : 1};
    return {std::move(*file), *image};
}

std::u16string connectionOf(const GlobalOptions& global) {
    return *text::fromUtf8(global.connection); // checked when the command line was read
}

Module reach(const GlobalOptions& global, std::int32_t address, std::optional<int> timeout) {
    return Module(connectionOf(global), address, timeout, std::u16string(kSilenceAdvice));
}

std::string moduleName(const GlobalOptions& global, std::int32_t address) {
    return "module " + std::to_string(address) + " on " + global.connection;
}

int readCommand(const GlobalOptions& global, const ReadOptions& options, Streams streams) {
    Module module = reach(global, global.address, global.timeout);
    const ModuleConfiguration configuration = module.readConfiguration();
    if (configuration.bytes.size() < device::kConfigurationReadLength)
        throw Failure{"the driver gave " + std::to_string(configuration.bytes.size()) +
                      " bytes of block 1"};
    const plan::FileHeader header{global.address,
                                  global.connection,
                                  rfc3339Now(false),
                                  {configuration.bytes[device::kConfigurationImageLength],
                                   configuration.bytes[device::kConfigurationImageLength + 1]}};
    const std::string content = options.json
                                    ? plan::configurationJson(header, configuration.texts)
                                    : plan::configurationFileText(header, configuration.texts);
    // The file is replaced whole or not at all: a backup must never be left half written.
    if (const auto written =
            files::writeOutput(options.output.empty() ? "-" : options.output, content, streams.out);
        !written)
        throw Failure{written.problem()};
    return 0;
}

int writeCommand(const GlobalOptions& global, const WriteOptions& options, Streams streams) {
    const LoadedFile loaded = loadFile(options.files[0], options.flash);
    Module module = reach(global, global.address, global.timeout);
    module.writeConfiguration(loaded.image);
    streams.out << moduleName(global, global.address) << ": written and read back"
                << (options.flash ? ", flash store asked" : "") << "\n";
    return 0;
}

struct Side {
    std::string name;
    plan::FieldTexts texts;
    std::vector<std::uint8_t> bytes;
};

int diffCommand(const GlobalOptions& global, const DiffOptions& options, Streams streams) {
    auto fromFile = [](const std::string& path) {
        const LoadedFile loaded = loadFile(path, false);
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
        if (right.bytes.size() < device::kConfigurationImageLength)
            throw Failure{"the driver gave too few bytes of block 1"};
    }
    std::string differences;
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

std::string addressList(const std::vector<std::int32_t>& addresses) {
    std::string list;
    for (const std::int32_t address : addresses)
        list += (list.empty() ? "" : ", ") + std::to_string(address);
    return list.empty() ? "none" : list;
}

int cloneCommand(const GlobalOptions& global, const CloneOptions& options, Streams streams) {
    const LoadedFile loaded = loadFile(options.files[0], options.flash);
    // From here a stop lets the exchange in flight end, so that what each module holds is known.
    const InterruptWatch watch;
    Module module = reach(global, options.addresses[0], global.timeout);
    streams.out << "address  result  message" << std::endl;
    std::vector<std::int32_t> verified;
    std::vector<std::int32_t> failedAddresses;
    std::optional<std::int32_t> inFlight;
    std::size_t next = 0;
    for (; next < options.addresses.size() && !interrupted; ++next) {
        const std::int32_t address = options.addresses[next];
        std::string message;
        bool written = false;
        try {
            module.setAddress(address);
            module.writeImage(loaded.image);
            written = true;
            if (interrupted) {
                inFlight = address;
                message = "written, not read back: interrupted";
            } else {
                module.verifyImage(loaded.image);
            }
        } catch (const text::Failure& failure) {
            message = text::toUtf8(failure.message());
            // A write whose answer a stop cut short may still have been carried out.
            if (interrupted && !written)
                inFlight = address;
        }
        if (inFlight == address) {
            streams.out << std::setw(7) << address << "  unknown  " << message << std::endl;
            ++next;
            break;
        }
        (message.empty() ? verified : failedAddresses).push_back(address);
        streams.out << std::setw(7) << address << "  "
                    << (message.empty() ? "ok" : "failed  " + message) << std::endl;
    }
    if (interrupted) {
        const std::vector<std::int32_t> untouched(
            options.addresses.begin() + static_cast<long>(next), options.addresses.end());
        streams.out << "interrupted:\n"
                    << "  verified, holding " << options.files[0] << ": " << addressList(verified)
                    << "\n"
                    << "  in flight, read back to be sure: "
                    << (inFlight ? std::to_string(*inFlight) : std::string("none")) << "\n"
                    << "  failed: " << addressList(failedAddresses) << "\n"
                    << "  not touched: " << addressList(untouched) << std::endl;
        streams.err << "vordctl clone: interrupted after " << verified.size() << " of "
                    << options.addresses.size() << " modules\n";
        return kInterruptedStatus;
    }
    if (!failedAddresses.empty()) {
        streams.err << "vordctl clone: " << failedAddresses.size() << " of "
                    << options.addresses.size() << " modules did not take " << options.files[0]
                    << "\n";
        return 1;
    }
    return 0;
}

// A terminal line of the twelve inputs fits 80 columns while each value fits five.
constexpr int kWatchColumn = 5;

void printInputs(std::ostream& out, const InputsOptions& options,
                 const std::array<std::int32_t, device::kInputCount>& inputs) {
    if (!options.csv && !options.watch) {
        for (std::size_t k = 0; k < inputs.size(); ++k)
            out << device::channelName(k) << " = " << text::toUtf8(text::integerToText(inputs[k]))
                << "\n";
        return;
    }
    out << (options.csv ? rfc3339Now(true) : timeOfDay());
    for (const std::int32_t value : inputs) {
        if (options.csv)
            out << "," << text::toUtf8(text::integerToText(value));
        else
            out << " " << std::setw(kWatchColumn) << text::toUtf8(text::integerToText(value));
    }
    out << std::endl;
}

void printInputsHeader(std::ostream& out, const InputsOptions& options) {
    if (!options.csv && !options.watch)
        return;
    out << (options.csv ? "time" : "time    ");
    for (int k = 0; k < device::kInputCount; ++k) {
        const std::string name = device::channelName(k);
        if (options.csv)
            out << "," << name;
        else
            out << " " << std::setw(kWatchColumn) << name;
    }
    out << "\n";
}

int inputsCommand(const GlobalOptions& global, const InputsOptions& options, Streams streams) {
    Module module = reach(global, global.address, global.timeout);
    const InterruptWatch watch;
    printInputsHeader(streams.out, options);
    const auto period = std::chrono::milliseconds(options.watch.value_or(0));
    auto next = std::chrono::steady_clock::now();
    do {
        printInputs(streams.out, options, module.readInputs());
        if (!options.watch)
            break;
        next += period;
        while (!interrupted && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                next - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    } while (!interrupted);
    return 0;
}

int outputsCommand(const GlobalOptions& global, const OutputsOptions& options, Streams streams) {
    Module module = reach(global, global.address, global.timeout);
    module.setOutputs(options.outputs);
    streams.out << moduleName(global, global.address) << ": outputs set\n";
    return 0;
}

int portsCommand(Streams streams) {
    std::vector<serial::PassedOverPort> passedOverPorts;
    const auto ports = serial::serialPortsNow({}, &passedOverPorts);
    streams.out << "Serial devices:\n";
    if (ports.empty() && passedOverPorts.empty())
        streams.out << "  none\n";
    for (const auto& port : ports)
        streams.out << "  " << serial::describeSerialPort(port) << "\n";
    for (const auto& line : serial::describePassedOver(passedOverPorts))
        streams.out << "  " << line << "\n";
    std::string passedOver;
    const auto aliases = serial::portAliases(&passedOver);
    streams.out << "Port aliases:\n";
    if (!passedOver.empty())
        streams.out << "  none used: " << passedOver << "\n";
    else if (aliases.empty())
        streams.out << "  none\n";
    for (const auto& alias : aliases)
        streams.out << "  " << alias.name << " -> " << alias.target
                    << (alias.stale ? "  (stale: its publisher has ended; it is removed when used)"
                                    : "")
                    << "\n";
    return 0;
}

} // namespace

int runCommand(const Options& options, Streams streams) {
    const std::string prefix = "vordctl " + commandName(*options.command) + ": ";
    // diff(1) keeps 1 for "different", so its trouble is 2.
    const int troubleStatus = options.command == Command::Diff ? 2 : 1;
    try {
        switch (*options.command) {
        case Command::Read:
            return readCommand(options.global, options.read, streams);
        case Command::Write:
            return writeCommand(options.global, options.write, streams);
        case Command::Diff:
            return diffCommand(options.global, options.diff, streams);
        case Command::Clone:
            return cloneCommand(options.global, options.clone, streams);
        case Command::Scan:
            return scanCommand(options.global, options.scan, streams);
        case Command::Find:
            return findCommand(options.global, options.find, streams);
        case Command::Cabinet:
            return cabinetInitCommand(options.global, options.cabinet, streams);
        case Command::Audit:
            return auditCommand(options.global, options.audit, streams);
        case Command::Inputs:
            return inputsCommand(options.global, options.inputs, streams);
        case Command::Outputs:
            return outputsCommand(options.global, options.outputs, streams);
        case Command::Ports:
            return portsCommand(streams);
        case Command::Apply:
            return applyCommand(options.global, options.apply, streams);
        case Command::Undo:
            return undoCommand(options.global, options.apply, streams);
        case Command::Record:
            return recordCommand(options.global, options.record, streams);
        }
    } catch (const Failure& failure) {
        streams.err << prefix << failure.message << "\n";
        return std::max(failure.status, troubleStatus);
    } catch (const text::Failure& failure) {
        streams.err << prefix << text::toUtf8(failure.message()) << "\n";
    } catch (const std::exception& failure) {
        streams.err << prefix << failure.what() << "\n";
    }
    return troubleStatus;
}

} // namespace vordctl
