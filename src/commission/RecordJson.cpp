/*
 * Writes a commissioning record as JSON in one fixed layout and reads such text back into a
 * Record. Writing builds the text by hand, so one record always gives the same bytes: recordJson
 * calls recordModuleJson for each module, which uses listed and the small per-item writers, and
 * every real number goes through fixedDecimals. Reading parses with nlohmann::json, then asks for
 * keys by name through member, stringOf, integerOf and their kin, each of which throws Refused
 * with a reason. parseRecord turns the first parse error or Refused into the Outcome's problem.
 */
#include "commission/RecordJson.h"

#include "device/ConfigurationText.h"
#include "text/Json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace commission {

// std::to_chars in fixed notation ignores the locale, so 2.5 with 3 decimals is always "2.500" and
// never "2,500"; it rounds, so 1.23456 with 2 decimals gives "1.23".
std::string fixedDecimals(double value, int decimals) {
    char text[64];
    const auto end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr;
    return std::string(text, end);
}

double keptAs(double value, int decimals) {
    const std::string text = fixedDecimals(value, decimals);
    double kept = 0;
    std::from_chars(text.data(), text.data() + text.size(), kept);
    return kept;
}

namespace {

// "[" ITEM ... "]", `first` before the first item and `between` before each other.
template <typename Items, typename Each>
std::string listed(const Items& items, std::string_view first, std::string_view between,
                   Each each) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += i ? between : first;
        // The index goes to `each` as well, for writers such as inputJson that name the channel by
        // its position.
        out += each(items[i], i);
    }
    return out + "]";
}

// Used for the outputs and for each sample, both fixed-size arrays of integers, written as [1, 2,
// 3].
std::string integerList(const auto& values) {
    return listed(values, "", ", ", [](auto value, std::size_t) { return std::to_string(value); });
}

// A type or revision that was never read is written as null, which optionalIntegerOf reads back as
// none.
std::string jsonNumber(std::optional<int> value) {
    return value ? std::to_string(*value) : "null";
}

std::string jsonBoolean(bool value) {
    return value ? "true" : "false";
}

// Takes the index it ignores only so that it fits listed's `each`.
std::string fieldJson(const RecordField& f, std::size_t) {
    return "{\"name\": " + text::jsonString(f.name) +
           ", \"module\": " + text::jsonString(f.module) +
           ", \"file\": " + text::jsonString(f.file) + ", \"differs\": " + jsonBoolean(f.differs) +
           "}";
}

// The channel is named from its position k rather than from the figures, and readInputs checks
// that the names come back in that order; the mean gets 2 decimals, as ChannelFigures keeps it.
std::string inputJson(const ChannelFigures& figures, std::size_t k) {
    return "{\"channel\": " + text::jsonString(device::channelName(static_cast<int>(k))) +
           ", \"min\": " + std::to_string(figures.least) +
           ", \"mean\": " + fixedDecimals(figures.mean, 2) +
           ", \"max\": " + std::to_string(figures.most) + "}";
}

std::string checkJson(const ChannelCheck& check, std::size_t) {
    return "{\"channel\": " + text::jsonString(device::channelName(check.channel)) +
           ", \"low\": " + std::to_string(check.low) + ", \"high\": " + std::to_string(check.high) +
           ", \"pass\": " + jsonBoolean(check.pass) + "}";
}

// The driver's counts under the names health's JSON gives them.
constexpr std::pair<std::string_view, long LinkCounts::*> kCountNames[] = {
    {"exchanges", &LinkCounts::exchanges},
    {"answers", &LinkCounts::answers},
    {"exceptions", &LinkCounts::exceptions},
    {"no_answers", &LinkCounts::noAnswers},
    {"crc_errors", &LinkCounts::checksumErrors},
    {"bad_answers", &LinkCounts::badAnswers},
    {"echoes", &LinkCounts::echoes},
    {"echo_mismatches", &LinkCounts::echoMismatches},
    {"zero_led_answers", &LinkCounts::zeroLedAnswers},
    {"leading_zeros", &LinkCounts::leadingZeros},
    {"stray_bytes", &LinkCounts::strayBytes},
};

// Walks kCountNames, so the writer and moduleOf's reader share one list of names and members.
// out.size() > 1 means an item follows the opening brace already, so every item but the first is
// led by a comma.
std::string countsJson(const LinkCounts& counts) {
    std::string out = "{";
    for (const auto& [name, count] : kCountNames)
        out += std::string(out.size() > 1 ? ", " : "") + "\"" + std::string(name) +
               "\": " + std::to_string(counts.*count);
    return out + "}";
}

// The line breaks and indents are fixed, so the JSON embedded in the page always has one shape.
// The closing "}}" ends both the link object and the module: counts sit inside link, which is
// where moduleOf looks for them.
std::string recordModuleJson(const RecordModule& m) {
    std::string out =
        "    {\"tag\": " + text::jsonString(m.tag) + ", \"bus\": " + text::jsonString(m.bus) +
        ", \"address\": " + std::to_string(m.address) +
        ", \"status\": " + text::jsonString(m.status) +
        ", \"message\": " + text::jsonString(m.message) + ", \"type\": " + jsonNumber(m.type) +
        ", \"revision\": " + jsonNumber(m.revision) +
        ",\n     \"outputs\": " + (m.outputs ? integerList(*m.outputs) : "null") +
        ",\n     \"fields\": " + listed(m.fields, "\n       ", ",\n       ", fieldJson) +
        ",\n     \"inputs\": " + listed(m.inputs, "", ", ", inputJson) +
        ",\n     \"checks\": " + listed(m.checks, "", ", ", checkJson) + ",\n     \"samples\": " +
        listed(m.samples, "", ", ",
               [](const InputSample& s, std::size_t) { return integerList(s); });
    if (m.sampled) // after the samples, so that a record made without it is written as it was
        out += ",\n     \"sampled\": {\"readings\": " + std::to_string(m.sampled->readings) +
               ", \"span_s\": " + fixedDecimals(m.sampled->spanSeconds, 3) + "}";
    // The link object is left open here, so that counts, when kept, go inside it.
    out += ",\n     \"link\": {\"exchanges\": " + std::to_string(m.link.exchanges) +
           ", \"failures\": " + std::to_string(m.link.failures) +
           ", \"median_ms\": " + fixedDecimals(m.link.medianMs, 3) +
           ", \"largest_ms\": " + fixedDecimals(m.link.largestMs, 3);
    if (m.counts) // last, so that a record made without them is written as it was
        out += ",\n              \"counts\": " + countsJson(*m.counts);
    return out + "}}";
}

// Reading: every key the record has is asked for by name and its kind checked, as strictly as
// a record that recordJson wrote needs; anything else ends the reading with the reason.

using Json = nlohmann::json;

// Thrown by the readers below and caught only in parseRecord, which returns `what` as the problem.
struct Refused {
    std::string what;
};

std::string inQuotes(std::string_view name) {
    return "'" + std::string(name) + "'";
}

// A key that records made by an earlier version do not have.
const Json* optionalMember(const Json& object, std::string_view name) {
    // Every key read comes through here, so a list item that is not an object is refused naming
    // the key asked of it: a field written as 7 gives "an object expected where 'name' belongs".
    if (!object.is_object())
        throw Refused{"an object expected where " + inQuotes(name) + " belongs"};
    const auto found = object.find(std::string(name));
    return found == object.end() ? nullptr : &*found;
}

// For required keys, a missing key is refused; optionalMember returns null in that case instead.
const Json& member(const Json& object, std::string_view name) {
    if (const Json* value = optionalMember(object, name))
        return *value;
    throw Refused{inQuotes(name) + " is missing"};
}

// The name is used only in the message.
const Json& arrayOf(const Json& value, std::string_view name) {
    if (!value.is_array())
        throw Refused{inQuotes(name) + " is not a list"};
    return value;
}

const Json& listMember(const Json& object, std::string_view name) {
    return arrayOf(member(object, name), name);
}

std::string stringOf(const Json& object, std::string_view name) {
    const Json& value = member(object, name);
    if (!value.is_string())
        throw Refused{inQuotes(name) + " is not a text"};
    return value.get<std::string>();
}

bool booleanOf(const Json& object, std::string_view name) {
    const Json& value = member(object, name);
    if (!value.is_boolean())
        throw Refused{inQuotes(name) + " is not true or false"};
    return value.get<bool>();
}

// A number beyond a double does not parse at all.
double realOf(const Json& value, std::string_view name) {
    if (!value.is_number())
        throw Refused{inQuotes(name) + " is not a number"};
    return value.get<double>();
}

// Whole however written (4006, 4006.0, 4.006e3), as the record's integers were always read.
std::int32_t integerOf(const Json& value, std::string_view name) {
    // Goes through a double, so 4006.0 and 4.006e3 both read as 4006. 4006.5 is refused, and so is
    // 3e9, which is whole but beyond an int32.
    const double number = realOf(value, name);
    if (number != std::floor(number) || number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max())
        throw Refused{inQuotes(name) + " is not a whole number"};
    return static_cast<std::int32_t>(number);
}

std::int32_t integerMember(const Json& object, std::string_view name) {
    return integerOf(member(object, name), name);
}

double realMember(const Json& object, std::string_view name) {
    return realOf(member(object, name), name);
}

// The key itself must be present; only its value may be null, which is how jsonNumber writes a
// type or revision that was never read.
std::optional<int> optionalIntegerOf(const Json& object, std::string_view name) {
    const Json& value = member(object, name);
    if (value.is_null())
        return std::nullopt;
    return integerOf(value, name);
}

// Maps the name back to its index by asking channelName for each index in turn; a name that none
// of them gives is refused.
int channelOf(const Json& object) {
    const std::string name = stringOf(object, "channel");
    for (int k = 0; k < device::kInputCount; ++k)
        if (name == device::channelName(k))
            return k;
    throw Refused{"no input is called " + inQuotes(name)};
}

// null stands for outputs that were never set and leaves m.outputs empty. Otherwise the list must
// hold exactly kOutputCount values, each of them whole.
void readOutputs(const Json& object, RecordModule& m) {
    const Json& outputs = member(object, "outputs");
    if (outputs.is_null())
        return;
    if (arrayOf(outputs, "outputs").size() != device::kOutputCount)
        throw Refused{"'outputs' does not hold six values"};
    m.outputs.emplace();
    for (std::size_t k = 0; k < device::kOutputCount; ++k)
        (*m.outputs)[k] = integerOf(outputs[k], "outputs");
}

// Each entry must name the channel of its own position, so entry 0 must carry channel 0's name. An
// empty list is allowed for a module that was never sampled. The length is checked after the
// entries, so an entry out of order is reported before a short list.
void readInputs(const Json& object, RecordModule& m) {
    const Json& inputs = listMember(object, "inputs");
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        if (channelOf(inputs[k]) != static_cast<int>(k))
            throw Refused{"'inputs' is not in channel order"};
        m.inputs.push_back({integerMember(inputs[k], "min"), integerMember(inputs[k], "max"),
                            realMember(inputs[k], "mean")});
    }
    if (!m.inputs.empty() && m.inputs.size() != device::kInputCount)
        throw Refused{"'inputs' does not hold twelve channels"};
}

// Each sample must hold exactly kInputCount whole values. 'sampled' is optional, but when present
// its readings must equal the number of samples: 250 readings against 249 samples is refused.
void readSamples(const Json& object, RecordModule& m) {
    for (const Json& s : listMember(object, "samples")) {
        const Json& values = arrayOf(s, "samples");
        if (values.size() != device::kInputCount)
            throw Refused{"a sample does not hold twelve values"};
        InputSample sample{};
        for (std::size_t k = 0; k < values.size(); ++k)
            sample[k] = integerOf(values[k], "samples");
        m.samples.push_back(sample);
    }
    if (const Json* sampled = optionalMember(object, "sampled")) {
        m.sampled = Sampling{integerMember(*sampled, "readings"), realMember(*sampled, "span_s")};
        if (m.sampled->readings != static_cast<int>(m.samples.size()))
            throw Refused{"'sampled' counts " + std::to_string(m.sampled->readings) +
                          " readings where 'samples' holds " + std::to_string(m.samples.size())};
    }
}

// The texts of `object` in turn, so that the first one wrong is the one named.
void readTexts(const Json& object,
               std::initializer_list<std::pair<std::string_view, std::string*>> texts) {
    // Each text is stored through its pointer as soon as it reads, and the first one that fails
    // throws before the rest are tried.
    for (const auto& [name, text] : texts)
        *text = stringOf(object, name);
}

// Reads the keys in the order recordModuleJson writes them, so when two keys are bad the one
// earlier in the text is reported.
RecordModule moduleOf(const Json& object) {
    RecordModule m;
    readTexts(object, {{"tag", &m.tag}, {"bus", &m.bus}});
    m.address = integerMember(object, "address");
    readTexts(object, {{"status", &m.status}, {"message", &m.message}});
    m.type = optionalIntegerOf(object, "type");
    m.revision = optionalIntegerOf(object, "revision");
    readOutputs(object, m);
    for (const Json& f : listMember(object, "fields"))
        m.fields.push_back({stringOf(f, "name"), stringOf(f, "module"), stringOf(f, "file"),
                            booleanOf(f, "differs")});
    readInputs(object, m);
    for (const Json& c : listMember(object, "checks"))
        m.checks.push_back({channelOf(c), integerMember(c, "low"), integerMember(c, "high"),
                            booleanOf(c, "pass")});
    readSamples(object, m);
    const Json& link = member(object, "link");
    m.link = {integerMember(link, "exchanges"), integerMember(link, "failures"),
              realMember(link, "median_ms"), realMember(link, "largest_ms")};
    // Counts are optional inside link; when present, every name in kCountNames must be there,
    // whole and not negative.
    if (const Json* counts = optionalMember(link, "counts")) {
        m.counts.emplace();
        for (const auto& [name, count] : kCountNames) {
            (*m.counts).*count = integerMember(*counts, name);
            if ((*m.counts).*count < 0)
                throw Refused{"the link's count '" + std::string(name) + "' is below 0"};
        }
    }
    return m;
}

// Where the text stops being JSON, counted from 1 as the reader counts.
std::string notJson(const Json::parse_error& error, std::size_t length) {
    // An error placed past the last byte means the text ran out in the middle of a value: "{", of
    // length 1, fails at byte 2.
    if (error.byte > length)
        return "the record ends early";
    return "the record is not JSON at byte " + std::to_string(error.byte);
}

} // namespace

// Top-level keys come one per line, then each module is joined by ",\n". The trailing newline
// belongs to the text that the page's seal is taken over.
std::string recordJson(const Record& record) {
    std::string out = "{\"cabinet\": " + text::jsonString(record.cabinet) +
                      ",\n \"time\": " + text::jsonString(record.time) +
                      ",\n \"version\": " + text::jsonString(record.version) +
                      ",\n \"by\": " + text::jsonString(record.by) +
                      ",\n \"seconds\": " + fixedDecimals(record.seconds, 3) + ",\n \"modules\": [";
    for (std::size_t m = 0; m < record.modules.size(); ++m)
        out += std::string(m ? ",\n" : "\n") + recordModuleJson(record.modules[m]);
    return out + "]}\n";
}

// Works in two stages: the library's parse errors are caught first and put into words, then the
// walk over the parsed document stops at the first Refused. Keys that are never asked for are
// ignored.
com::Outcome<Record> parseRecord(std::string_view json) {
    Json document;
    try {
        document = Json::parse(json);
    } catch (const Json::parse_error& error) {
        return com::problem(notJson(error, json.size()));
    } catch (const Json::out_of_range&) { // a number beyond a double
        return com::problem("the record holds a number too large to read");
    }
    try {
        Record record;
        readTexts(document, {{"cabinet", &record.cabinet},
                             {"time", &record.time},
                             {"version", &record.version},
                             {"by", &record.by}});
        record.seconds = realMember(document, "seconds");
        for (const Json& m : listMember(document, "modules"))
            record.modules.push_back(moduleOf(m));
        return record;
    } catch (const Refused& refused) {
        return com::problem(refused.what);
    }
}

} // namespace commission
