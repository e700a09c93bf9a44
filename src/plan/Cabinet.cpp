/*
 * Reads a cabinet file in TOML (a name, a table of buses and an array of module tables) into a
 * Cabinet, checking every key and value, and writes a Cabinet back out as TOML text. Reader
 * records faults and keeps only the one earliest in the file, so parsing goes on after a fault and
 * the message shown is the first problem a person reading top-down would meet. Once every entry is
 * read, modules are cross-checked for unknown buses, repeated tags and shared addresses.
 * loadCabinet then reads each module's configuration file, found relative to the cabinet file, and
 * stops at the first that fails. noModuleMessage helps a caller whose tag is missing by listing
 * the tags nearest to it.
 */
#include "plan/Cabinet.h"

#include "device/ConfigurationText.h"
#include "driver/Connection.h"
#include "files/WholeFile.h"
#include "modbus/BusAddress.h"
#include "modbus/Frame.h"
#include "plan/TomlWords.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <span>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace plan {

namespace {

// The keys allowed at each level; any other key is reported as unknown at the line where it
// stands.
constexpr std::string_view kTopKeys[] = {"name", "buses", "modules"};
constexpr std::string_view kBusKeys[] = {"connection"};
constexpr std::string_view kModuleKeys[] = {"tag",  "bus",      "address", "configuration",
                                            "type", "revision", "outputs", "inputs"};

// The line where a node begins, used by every message that points into the file.
int lineOf(const toml::node& node) {
    return static_cast<int>(node.source().begin.line);
}

int lineOf(const toml::key& key) {
    return static_cast<int>(key.source().begin.line);
}

// Both pointers refer into the parsed table and are valid only while that table lives.
struct Entry {
    const toml::key* key;
    const toml::node* node;
};

// A toml::table iterates in the order of its keys; messages and the model follow the file.
std::vector<Entry> inFileOrder(const toml::table& table) {
    std::vector<Entry> entries;
    for (const auto& [key, node] : table)
        entries.push_back({&key, &node});
    // Keys are ordered by where they start, line first and then column, so a key at 3:10 comes
    // after one at 3:1.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const auto& x = a.key->source().begin;
        const auto& y = b.key->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    return entries;
}

bool known(std::string_view key, std::span<const std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Gives the words for a value's type in messages; a node of no type reads as "nothing".
std::string kindOf(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a floating-point number";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::date:
        return "a date";
    case toml::node_type::time:
        return "a time";
    case toml::node_type::date_time:
        return "a date-time";
    case toml::node_type::none:
        break;
    }
    return "nothing";
}

// 0 to 11 for "AD0" to "AD11", written without leading zeros.
std::optional<int> channelOf(std::string_view key) {
    // Only "AD" followed by one or two digits can pass, so "AD7" and "AD11" get this far while
    // "AD" and "AD123" do not.
    if (!key.starts_with("AD") || key.size() < 3 || key.size() > 4)
        return std::nullopt;
    int channel = 0;
    for (char c : key.substr(2)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        channel = channel * 10 + (c - '0');
    }
    // Leading zeros are refused ("AD05" fails, "AD5" gives 5), so no two distinct keys can name
    // the same channel. Channels not below device::kInputCount are refused too.
    if ((key.size() == 4 && key[2] == '0') || channel >= device::kInputCount)
        return std::nullopt;
    return channel;
}

// Joins names with ", " and no quotes; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Where a module's cross-checked values stand, for the messages that compare modules.
struct ModuleLines {
    int tag = 0;
    int bus = 0;
    int address = 0;
};

// Keeps the problem that comes first in the file; one with no line (0) comes before all.
class Reader {
public:
    // path_ is kept as a reference, so the string passed here must outlive the Reader, as the
    // parameter of parseCabinet does.
    explicit Reader(const std::string& path) : path_(path) {}

    void fault(int line, const std::string& text) {
        if (!first_ || line < first_->first)
            first_.emplace(line, line > 0 ? path_ + ":" + std::to_string(line) + ": " + text
                                          : path_ + ": " + text);
    }
    bool failed() const { return first_.has_value(); }
    // Valid only when failed() is true.
    const std::string& problem() const { return first_->second; }

    std::optional<std::string> stringOf(const toml::node& node, const std::string& what) {
        if (const auto* value = node.as_string())
            return value->get();
        fault(lineOf(node), what + " must be a string, not " + kindOf(node));
        return std::nullopt;
    }

    // Both bounds are inclusive: for a type, 0 to 255, a value of 300 reads "type 300 is outside 0
    // to 255".
    std::optional<std::int64_t> integerOf(const toml::node& node, const std::string& what,
                                          std::int64_t least, std::int64_t most) {
        const auto* value = node.as_integer();
        if (!value) {
            fault(lineOf(node), what + " must be an integer, not " + kindOf(node));
            return std::nullopt;
        }
        if (value->get() < least || value->get() > most) {
            fault(lineOf(node), what + " " + std::to_string(value->get()) + " is outside " +
                                    std::to_string(least) + " to " + std::to_string(most));
            return std::nullopt;
        }
        return value->get();
    }

    std::optional<CabinetBus> bus(const toml::key& key, const toml::node& node) {
        const std::string name(key.str());
        if (name.empty()) {
            fault(lineOf(key), "a bus's name must not be empty");
            return std::nullopt;
        }
        const std::string context = "bus '" + name + "'";
        const auto* table = node.as_table();
        if (!table) {
            fault(lineOf(node), context + " must be a table, not " + kindOf(node));
            return std::nullopt;
        }
        CabinetBus bus{name, {}, lineOf(*table)};
        bool given = false;
        // Any key other than connection ends the bus at once. An empty table never sets given and
        // is reported as having no connection.
        for (const Entry& entry : inFileOrder(*table)) {
            if (!known(entry.key->str(), kBusKeys)) {
                fault(lineOf(*entry.key),
                      context + ": unknown key '" + std::string(entry.key->str()) + "'");
                return std::nullopt;
            }
            const auto text = stringOf(*entry.node, context + ": connection");
            if (!text)
                return std::nullopt;
            // A non-empty answer from connectionTextProblem refuses the text and is quoted in the
            // message.
            if (const auto problem = driver::connectionTextProblem(*text)) {
                fault(lineOf(*entry.node),
                      context + ": the connection text '" + *text + "' names no link: " + *problem);
                return std::nullopt;
            }
            bus.connection = *text;
            given = true;
        }
        if (!given) {
            fault(bus.line, context + " has no connection");
            return std::nullopt;
        }
        return bus;
    }

    std::optional<std::array<std::int8_t, device::kOutputCount>>
    outputs(const toml::node& node, const std::string& context) {
        const auto* array = node.as_array();
        if (!array) {
            fault(lineOf(node), context + "outputs must be an array of " +
                                    std::to_string(device::kOutputCount) + " integers, not " +
                                    kindOf(node));
            return std::nullopt;
        }
        // Exactly device::kOutputCount values are needed, and each must fit an int8_t, -128 to
        // 127.
        if (array->size() != device::kOutputCount) {
            fault(lineOf(node), context + "outputs has " + std::to_string(array->size()) +
                                    " values; there are " + std::to_string(device::kOutputCount) +
                                    " outputs, DA0 to DA" +
                                    std::to_string(device::kOutputCount - 1));
            return std::nullopt;
        }
        std::array<std::int8_t, device::kOutputCount> values{};
        for (std::size_t k = 0; k < values.size(); ++k) {
            const auto value = integerOf((*array)[k], context + "output DA" + std::to_string(k),
                                         std::numeric_limits<std::int8_t>::min(),
                                         std::numeric_limits<std::int8_t>::max());
            if (!value)
                return std::nullopt;
            values[k] = static_cast<std::int8_t>(*value);
        }
        return values;
    }

    std::optional<std::vector<InputRange>> inputs(const toml::node& node,
                                                  const std::string& context) {
        const auto* table = node.as_table();
        if (!table) {
            fault(lineOf(node), context + "inputs must be a table, not " + kindOf(node));
            return std::nullopt;
        }
        std::vector<InputRange> ranges;
        for (const Entry& entry : inFileOrder(*table)) {
            const auto channel = channelOf(entry.key->str());
            if (!channel) {
                fault(lineOf(*entry.key), context + "unknown key '" +
                                              std::string(entry.key->str()) +
                                              "' in inputs (the inputs are AD0 to AD" +
                                              std::to_string(device::kInputCount - 1) + ")");
                return std::nullopt;
            }
            const std::string name = device::channelName(*channel);
            const auto* pair = entry.node->as_array();
            if (!pair || pair->size() != 2) {
                fault(lineOf(*entry.node), context + name +
                                               " must be [low, high], two integers, not " +
                                               (pair ? "an array of " + std::to_string(pair->size())
                                                     : kindOf(*entry.node)));
                return std::nullopt;
            }
            constexpr std::int64_t kLeast = std::numeric_limits<std::int32_t>::min();
            constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
            // Each end must fit a 32-bit int, and low may equal high, so [5, 5] passes while [10,
            // 5] is reported as reversed.
            const auto low = integerOf((*pair)[0], context + name + " low", kLeast, kMost);
            if (!low)
                return std::nullopt;
            const auto high = integerOf((*pair)[1], context + name + " high", kLeast, kMost);
            if (!high)
                return std::nullopt;
            if (*low > *high) {
                fault(lineOf(*entry.node), context + name + " range " + std::to_string(*low) +
                                               " to " + std::to_string(*high) +
                                               " is reversed: low must not be above high");
                return std::nullopt;
            }
            ranges.push_back(
                {*channel, static_cast<std::int32_t>(*low), static_cast<std::int32_t>(*high)});
        }
        // The ranges are sorted by channel and not kept in file order; because channelOf refuses
        // leading zeros and TOML refuses repeated keys, no channel appears twice.
        std::sort(ranges.begin(), ranges.end(),
                  [](const InputRange& a, const InputRange& b) { return a.channel < b.channel; });
        return ranges;
    }

    // The module's own keys; what it shares with others is checked once all are read.
    std::optional<CabinetModule> module(const toml::node& node, ModuleLines& lines) {
        const auto* table = node.as_table();
        if (!table) {
            fault(lineOf(node), "each of modules must be a table, not " + kindOf(node));
            return std::nullopt;
        }
        CabinetModule module;
        module.line = lineOf(*table);
        // Every other message names the module by its tag, so the tag comes first.
        const toml::node* tag = table->get("tag");
        if (!tag) {
            fault(module.line, "a module has no tag");
            return std::nullopt;
        }
        const auto tagText = stringOf(*tag, "a module's tag");
        if (!tagText)
            return std::nullopt;
        if (tagText->empty()) {
            fault(lineOf(*tag), "a module's tag must not be empty");
            return std::nullopt;
        }
        module.tag = *tagText;
        lines.tag = lineOf(*tag);
        const std::string context = "module '" + module.tag + "': ";
        // These track the three required keys, which are checked after the loop.
        bool hasBus = false, hasAddress = false, hasConfiguration = false;
        for (const Entry& entry : inFileOrder(*table)) {
            const std::string_view key = entry.key->str();
            const toml::node& value = *entry.node;
            if (!known(key, kModuleKeys)) {
                fault(lineOf(*entry.key), context + "unknown key '" + std::string(key) + "'");
                return std::nullopt;
            }
            if (key == "bus") {
                const auto bus = stringOf(value, context + "bus");
                if (!bus)
                    return std::nullopt;
                module.bus = *bus;
                lines.bus = lineOf(value);
                hasBus = true;
            } else if (key == "address") {
                // Address 0 is caught before the range check so that it gets its own reason rather
                // than a range message.
                if (const auto* given = value.as_integer(); given && given->get() == 0) {
                    fault(lineOf(value),
                          context + "address 0: " + std::string(modbus::kUnitZeroReason));
                    return std::nullopt;
                }
                const auto address =
                    integerOf(value, context + "address", modbus::kLowestBusAddress,
                              modbus::kHighestBusAddress);
                if (!address)
                    return std::nullopt;
                module.address = static_cast<int>(*address);
                lines.address = lineOf(value);
                hasAddress = true;
            } else if (key == "configuration") {
                const auto configuration = stringOf(value, context + "configuration");
                if (!configuration)
                    return std::nullopt;
                // An empty name or one holding a NUL byte cannot serve as a path for the operating
                // system, since a C string would end at the NUL.
                if (configuration->empty() || configuration->find('\0') != std::string::npos) {
                    fault(lineOf(value), context + "configuration must name a file");
                    return std::nullopt;
                }
                module.configuration = *configuration;
                hasConfiguration = true;
            } else if (key == "type" || key == "revision") {
                // type and revision are each one byte, 0 to 255, and stay unset when absent.
                const auto byte = integerOf(value, context + std::string(key), 0, 255);
                if (!byte)
                    return std::nullopt;
                (key == "type" ? module.type : module.revision) = static_cast<int>(*byte);
            } else if (key == "outputs") {
                module.outputs = outputs(value, context);
                if (!module.outputs)
                    return std::nullopt;
            } else if (key == "inputs") {
                auto ranges = inputs(value, context);
                if (!ranges)
                    return std::nullopt;
                module.inputs = std::move(*ranges);
            }
        }
        // A missing key is reported at the module table's line; since all three share that line,
        // the first one missing in the order bus, address, configuration is kept.
        for (const auto& [given, key] : {std::pair{hasBus, "bus"}, std::pair{hasAddress, "address"},
                                         std::pair{hasConfiguration, "configuration"}}) {
            if (!given) {
                fault(module.line, "module '" + module.tag + "' has no " + key);
                return std::nullopt;
            }
        }
        return module;
    }

private:
    const std::string& path_;
    std::optional<std::pair<int, std::string>> first_;
};

// A relative configuration is taken from the cabinet file's directory: "a.toml" in a cabinet at
// "plans/c.toml" gives "plans/a.toml". An absolute one is returned unchanged.
std::string resolved(const std::string& configuration, const std::string& cabinetPath) {
    const std::filesystem::path file(configuration);
    if (file.is_absolute())
        return configuration;
    return (std::filesystem::path(cabinetPath).parent_path() / file).string();
}

// A TOML basic string: every control character escaped, the rest as it is (UTF-8).

std::string keyText(std::string_view key) {
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    return bare ? std::string(key) : tomlString(key);
}

// A read failure's message gets the path and "cannot read" in front.
com::Outcome<std::string> readWhole(const std::string& path) {
    auto content = files::readWhole(path);
    if (!content)
        return com::problem(path + ": cannot read: " + content.problem());
    return content;
}

} // namespace

namespace {

// The edits that make one text the other, letters compared without case.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // Levenshtein distance kept in a single row: diagonal holds the previous row's value at j-1
    // before it is overwritten. For example, "pump1" and "Pump2" are 1 apart, because case is
    // ignored.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            // The three costs are deleting, inserting, and substituting, where substituting costs
            // nothing when the letters match.
            const std::size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + !same});
            diagonal = row[j];
            row[j] = next;
        }
    }
    return row[b.size()];
}

} // namespace

std::string noModuleMessage(const Cabinet& cabinet, const std::string& tag) {
    constexpr std::size_t kListedWhole = 8; // more, and only the nearest are named
    constexpr std::size_t kNearest = 5;
    const std::string missing = cabinet.path + " has no module '" + tag + "'";
    if (cabinet.modules.empty())
        return missing + "; it names no module at all";
    std::vector<std::string> tags;
    for (const auto& m : cabinet.modules)
        tags.push_back(m.tag);
    // Up to eight tags are listed whole, in file order. With more, a stable sort by distance keeps
    // the five nearest and leaves ties in file order: with ten modules the message reads "the
    // nearest of its 10 are ...".
    const bool many = tags.size() > kListedWhole;
    if (many) {
        std::stable_sort(tags.begin(), tags.end(), [&](const auto& a, const auto& b) {
            return editDistance(tag, a) < editDistance(tag, b);
        });
        tags.resize(kNearest);
    }
    std::string listed;
    for (const auto& t : tags)
        listed += (listed.empty() ? "'" : ", '") + t + "'";
    return missing +
           (many ? "; the nearest of its " + std::to_string(cabinet.modules.size()) + " are "
                 : "; its modules are ") +
           listed;
}

com::Outcome<Cabinet> parseCabinet(std::string_view content, const std::string& path) {
    toml::table root;
    try {
        // A syntax error ends parsing at once, reported with the parser's own line and column;
        // every later check works on a whole tree.
        root = toml::parse(content, std::string_view(path));
    } catch (const toml::parse_error& error) {
        return com::problem(tomlSyntaxProblem(path, content, error.description(),
                                              static_cast<int>(error.source().begin.line),
                                              static_cast<int>(error.source().begin.column)));
    }

    Reader reader(path);
    Cabinet cabinet;
    cabinet.path = path;
    std::vector<ModuleLines> lines;
    std::vector<std::string> busNames; // the refused ones too: a module naming one is not wrong
    bool named = false;
    // Faults here do not stop the loop: each top-level entry, bus and module is still read so that
    // the earliest problem in the file can win.
    for (const Entry& entry : inFileOrder(root)) {
        const std::string_view key = entry.key->str();
        if (!known(key, kTopKeys)) {
            reader.fault(lineOf(*entry.key), "unknown key '" + std::string(key) + "'");
        } else if (key == "name") {
            // named is set even when the name is not a string, so a wrongly typed name reports its
            // type and not "no name".
            named = true;
            if (auto name = reader.stringOf(*entry.node, "name"))
                cabinet.name = std::move(*name);
        } else if (key == "buses") {
            const auto* buses = entry.node->as_table();
            if (!buses) {
                reader.fault(lineOf(*entry.node),
                             "buses must be a table of buses, not " + kindOf(*entry.node));
                continue;
            }
            for (const Entry& bus : inFileOrder(*buses)) {
                busNames.emplace_back(bus.key->str());
                // A refused bus is left out of cabinet.buses, but its name was already recorded
                // above.
                if (auto read = reader.bus(*bus.key, *bus.node))
                    cabinet.buses.push_back(std::move(*read));
            }
        } else if (key == "modules") {
            const auto* modules = entry.node->as_array();
            if (!modules) {
                reader.fault(lineOf(*entry.node),
                             "modules must be an array of tables ([[modules]]), not " +
                                 kindOf(*entry.node));
                continue;
            }
            for (const toml::node& node : *modules) {
                ModuleLines at;
                // Only modules read whole are kept, and lines gets an entry at the same time, so
                // lines[i] always belongs to cabinet.modules[i].
                if (auto module = reader.module(node, at)) {
                    module->configurationPath = resolved(module->configuration, path);
                    cabinet.modules.push_back(std::move(*module));
                    lines.push_back(at);
                }
            }
        }
    }
    if (!named)
        reader.fault(0, "the cabinet has no name");

    // What modules share, among those that are whole.
    std::map<std::string, std::size_t> byTag;
    std::map<std::pair<std::string, int>, std::size_t> byAddress;
    for (std::size_t i = 0; i < cabinet.modules.size(); ++i) {
        const CabinetModule& module = cabinet.modules[i];
        if (std::find(busNames.begin(), busNames.end(), module.bus) == busNames.end()) {
            reader.fault(lines[i].bus,
                         "module '" + module.tag + "': no bus '" + module.bus + "' " +
                             (busNames.empty() ? "(the cabinet has no buses)"
                                               : "(the buses are " + joined(busNames) + ")"));
        }
        // emplace keeps the first module with a tag, so a repeat is reported at its own line and
        // points back to the first one's line.
        if (const auto [first, added] = byTag.emplace(module.tag, i); !added) {
            reader.fault(lines[i].tag, "tag '" + module.tag + "' is given again (first on line " +
                                           std::to_string(lines[first->second].tag) + ")");
        }
        // Addresses are unique per bus and not across buses: two modules at address 5 on different
        // buses pass.
        if (const auto [first, added] = byAddress.emplace(std::pair{module.bus, module.address}, i);
            !added) {
            reader.fault(lines[i].address, "modules '" + cabinet.modules[first->second].tag +
                                               "' and '" + module.tag + "' are both at address " +
                                               std::to_string(module.address) + " on bus '" +
                                               module.bus + "'");
        }
    }
    if (reader.failed())
        return com::problem(reader.problem());
    return cabinet;
}

std::string tomlString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// Writes the name, then each bus as a [buses.name] table and each module as a [[modules]] table in
// vector order. Optional keys are written only when set, and inputs as one inline table. The
// configuration is written as given, not resolved, so reading the text back from the same place
// resolves it the same way.
std::string cabinetText(const Cabinet& cabinet) {
    std::string out = "name = " + tomlString(cabinet.name) + "\n";
    for (const CabinetBus& bus : cabinet.buses) {
        out += "\n[buses." + keyText(bus.name) + "]\n";
        out += "connection = " + tomlString(bus.connection) + "\n";
    }
    for (const CabinetModule& module : cabinet.modules) {
        out += "\n[[modules]]\n";
        out += "tag = " + tomlString(module.tag) + "\n";
        out += "bus = " + tomlString(module.bus) + "\n";
        out += "address = " + std::to_string(module.address) + "\n";
        out += "configuration = " + tomlString(module.configuration) + "\n";
        if (module.type)
            out += "type = " + std::to_string(*module.type) + "\n";
        if (module.revision)
            out += "revision = " + std::to_string(*module.revision) + "\n";
        if (module.outputs) {
            out += "outputs = [";
            for (std::size_t k = 0; k < module.outputs->size(); ++k)
                out += (k ? ", " : "") + std::to_string((*module.outputs)[k]);
            out += "]\n";
        }
        if (!module.inputs.empty()) {
            out += "inputs = { ";
            for (std::size_t k = 0; k < module.inputs.size(); ++k) {
                const InputRange& range = module.inputs[k];
                out += (k ? ", " : "") + device::channelName(range.channel) + " = [" +
                       std::to_string(range.low) + ", " + std::to_string(range.high) + "]";
            }
            out += " }\n";
        }
    }
    return out;
}

// Reads the file at the resolved path, parses it, and builds its image; the first of these steps
// to fail gives the message returned.
com::Outcome<PlannedConfiguration> loadConfiguration(const CabinetModule& module) {
    const std::string& path = module.configurationPath;
    const auto content = readWhole(path);
    if (!content)
        return com::problem(content.problem());
    auto file = parseConfigurationFile(*content, path);
    if (!file)
        return com::problem(file.problem());
    const auto image = imageOf(*file, path, false);
    if (!image)
        return com::problem(image.problem());
    return PlannedConfiguration{std::move(*file), *image};
}

com::Outcome<Cabinet> readCabinet(const std::string& path) {
    const auto content = readWhole(path);
    if (!content)
        return com::problem(content.problem());
    return parseCabinet(*content, path);
}

com::Outcome<LoadedCabinet> loadCabinet(const std::string& path) {
    auto cabinet = readCabinet(path);
    if (!cabinet)
        return com::problem(cabinet.problem());
    LoadedCabinet loaded{std::move(*cabinet), {}};
    // Configurations are pushed in module order, so configurations[i] belongs to modules[i]. The
    // first module whose configuration fails ends the load.
    for (const CabinetModule& module : loaded.cabinet.modules) {
        auto configuration = loadConfiguration(module);
        if (!configuration)
            return com::problem(configuration.problem());
        loaded.configurations.push_back(std::move(*configuration));
    }
    return loaded;
}

} // namespace plan
