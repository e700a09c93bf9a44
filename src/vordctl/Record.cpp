#include "vordctl/Record.h"

#include "Version.h"
#include "commission/Buses.h"
#include "commission/Clock.h"
#include "commission/Module.h"
#include "commission/Sha256.h"
#include "device/ConfigurationText.h"
#include "files/OutputFile.h"
#include "files/WholeFile.h"
#include "plan/Cabinet.h"
#include "text/Failure.h"
#include "text/Json.h"
#include "text/Utf8.h"
#include "vordctl/Advice.h"
#include "vordctl/Interrupt.h"
#include "vordctl/Progress.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <pwd.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <variant>

namespace vordctl {

using commission::answeredStatus;
using commission::Module;
using commission::ModuleConfiguration;
using commission::onEveryBus;
using commission::rfc3339Now;
using commission::sha256Hex;
using commission::typeMismatch;
using commission::wide;

namespace {

constexpr int kBadCabinetStatus = 2; // as audit: the command line's, nothing touched

// Enough points for a plot an operator can read, few enough for a page that prints.
constexpr auto kSamplePeriod = std::chrono::milliseconds(50);

// With a full stop whatever the locale, as every number of the record.
std::string fixed(double value, int decimals) {
    char text[64];
    const auto end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr;
    return std::string(text, end);
}

double numberOf(const std::string& text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

using Clock = std::chrono::steady_clock;

class TimedLink {
public:
    template <typename Call> auto operator()(Call call) {
        const auto start = Clock::now();
        try {
            auto result = call();
            note(start, false);
            return result;
        } catch (...) {
            note(start, true);
            throw;
        }
    }
    LinkFigures figures() const {
        LinkFigures figures;
        figures.exchanges = static_cast<int>(times_.size());
        figures.failures = failures_;
        if (times_.empty())
            return figures;
        auto sorted = times_;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t half = sorted.size() / 2;
        figures.medianMs = sorted.size() % 2 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2;
        figures.largestMs = sorted.back();
        // Kept as the record keeps it, so that the page made now and the page made again agree.
        figures.medianMs = numberOf(fixed(figures.medianMs, 3));
        figures.largestMs = numberOf(fixed(figures.largestMs, 3));
        return figures;
    }

private:
    void note(Clock::time_point start, bool failed) {
        times_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        failures_ += failed ? 1 : 0;
    }
    std::vector<double> times_;
    int failures_ = 0;
};

// Every kSamplePeriod from the start for `seconds`, at least once; a reading that takes
// longer than the period lets the times it covered pass.
void sampleInputs(Module& module, TimedLink& link, double seconds, RecordModule& row) {
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto due = start; !interrupted;) {
        std::this_thread::sleep_until(due);
        row.samples.push_back(link([&] { return module.readInputs(); }));
        const auto now = Clock::now();
        row.sampled =
            Sampling{static_cast<int>(row.samples.size()),
                     numberOf(fixed(std::chrono::duration<double>(now - start).count(), 3))};
        while (due <= now)
            due += kSamplePeriod;
        if (due >= end)
            break;
    }
    if (row.samples.empty()) // interrupted: nothing is written
        return;
    for (int k = 0; k < device::kInputCount; ++k) {
        ChannelFigures figures{std::numeric_limits<std::int32_t>::max(),
                               std::numeric_limits<std::int32_t>::min(), 0};
        double sum = 0;
        for (const auto& sample : row.samples) {
            const std::int32_t value = sample[static_cast<std::size_t>(k)];
            figures.least = std::min(figures.least, value);
            figures.most = std::max(figures.most, value);
            sum += value;
        }
        figures.mean = numberOf(fixed(sum / static_cast<double>(row.samples.size()), 2));
        row.inputs.push_back(figures);
    }
}

void recordModule(Module& module, const plan::CabinetModule& planned,
                  const plan::PlannedConfiguration& configuration, double seconds,
                  RecordModule& row) {
    TimedLink link;
    try {
        module.setAddress(planned.address);
        ModuleConfiguration read;
        try {
            read = link([&] { return module.readConfiguration(); });
        } catch (const text::Failure& failure) {
            row.status = module.lastFailureWasSilence() ? "missing" : "failed";
            row.message = text::toUtf8(failure.message());
            row.link = link.figures();
            return;
        }
        row.type = read.bytes[device::kConfigurationImageLength];
        row.revision = read.bytes[device::kConfigurationImageLength + 1];
        const auto differing = plan::differingFields(configuration.image, read.bytes);
        for (std::size_t i = 0; i < device::kConfigurationFieldCount; ++i)
            row.fields.push_back(
                {device::qualifiedName(device::configurationFields()[i]),
                 text::toUtf8(read.texts[i]), text::toUtf8(configuration.file.texts[i]),
                 std::find(differing.begin(), differing.end(), i) != differing.end()});
        if (planned.outputs) {
            link([&] {
                module.setOutputs(*planned.outputs);
                return 0;
            });
            row.outputs.emplace();
            std::copy(planned.outputs->begin(), planned.outputs->end(), row.outputs->begin());
        }
        sampleInputs(module, link, seconds, row);
        for (const plan::InputRange& range : planned.inputs) {
            if (row.inputs.empty())
                break;
            const ChannelFigures& got = row.inputs[static_cast<std::size_t>(range.channel)];
            row.checks.push_back({range.channel, range.low, range.high,
                                  got.least >= range.low && got.most <= range.high});
        }
    } catch (const text::Failure& failure) {
        row.status = "failed";
        row.message = text::toUtf8(failure.message());
        row.link = link.figures();
        return;
    }
    row.link = link.figures();
    const std::string mismatch = typeMismatch(planned, *row.type, *row.revision);
    row.status = answeredStatus(
        !mismatch.empty(),
        std::any_of(row.fields.begin(), row.fields.end(), [](auto& f) { return f.differs; }),
        std::any_of(row.checks.begin(), row.checks.end(), [](auto& c) { return !c.pass; }));
    if (!mismatch.empty())
        row.message = mismatch;
}

std::string loginName() {
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_name)
        return entry->pw_name;
    return "uid " + std::to_string(getuid());
}

std::string jsonNumber(std::optional<int> value) {
    return value ? std::to_string(*value) : "null";
}

std::string recordModuleJson(const RecordModule& m) {
    std::string out =
        "    {\"tag\": " + text::jsonString(m.tag) + ", \"bus\": " + text::jsonString(m.bus) +
        ", \"address\": " + std::to_string(m.address) +
        ", \"status\": " + text::jsonString(m.status) +
        ", \"message\": " + text::jsonString(m.message) + ", \"type\": " + jsonNumber(m.type) +
        ", \"revision\": " + jsonNumber(m.revision) + ",\n     \"outputs\": ";
    if (m.outputs) {
        out += "[";
        for (std::size_t k = 0; k < m.outputs->size(); ++k)
            out += (k ? ", " : "") + std::to_string((*m.outputs)[k]);
        out += "]";
    } else {
        out += "null";
    }
    out += ",\n     \"fields\": [";
    for (std::size_t i = 0; i < m.fields.size(); ++i)
        out += std::string(i ? ",\n       " : "\n       ") +
               "{\"name\": " + text::jsonString(m.fields[i].name) +
               ", \"module\": " + text::jsonString(m.fields[i].module) +
               ", \"file\": " + text::jsonString(m.fields[i].file) +
               ", \"differs\": " + (m.fields[i].differs ? "true" : "false") + "}";
    out += "],\n     \"inputs\": [";
    for (std::size_t k = 0; k < m.inputs.size(); ++k)
        out += std::string(k ? ", " : "") +
               "{\"channel\": " + text::jsonString(device::channelName(static_cast<int>(k))) +
               ", \"min\": " + std::to_string(m.inputs[k].least) +
               ", \"mean\": " + fixed(m.inputs[k].mean, 2) +
               ", \"max\": " + std::to_string(m.inputs[k].most) + "}";
    out += "],\n     \"checks\": [";
    for (std::size_t i = 0; i < m.checks.size(); ++i)
        out += std::string(i ? ", " : "") +
               "{\"channel\": " + text::jsonString(device::channelName(m.checks[i].channel)) +
               ", \"low\": " + std::to_string(m.checks[i].low) +
               ", \"high\": " + std::to_string(m.checks[i].high) +
               ", \"pass\": " + (m.checks[i].pass ? "true" : "false") + "}";
    out += "],\n     \"samples\": [";
    for (std::size_t s = 0; s < m.samples.size(); ++s) {
        out += s ? ", [" : "[";
        for (std::size_t k = 0; k < m.samples[s].size(); ++k)
            out += (k ? ", " : "") + std::to_string(m.samples[s][k]);
        out += "]";
    }
    out += "]";
    if (m.sampled) // after the samples, so that a record made without it is written as it was
        out += ",\n     \"sampled\": {\"readings\": " + std::to_string(m.sampled->readings) +
               ", \"span_s\": " + fixed(m.sampled->spanSeconds, 3) + "}";
    out += ",\n     \"link\": {\"exchanges\": " + std::to_string(m.link.exchanges) +
           ", \"failures\": " + std::to_string(m.link.failures) +
           ", \"median_ms\": " + fixed(m.link.medianMs, 3) +
           ", \"largest_ms\": " + fixed(m.link.largestMs, 3) + "}}";
    return out;
}

struct JsonMember;

struct JsonValue {
    enum class Kind { Null, Boolean, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    std::string text; // a string's UTF-8, or a number as written
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

struct JsonError {
    std::string what;
};

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    JsonValue document() {
        JsonValue value = next();
        blanks();
        if (at_ != text_.size())
            fail("text after the record");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw JsonError{what + " at byte " + std::to_string(at_)};
    }
    void blanks() {
        while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) && text_[at_])
            ++at_;
    }
    bool take(char c) {
        blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c))
            fail(std::string("'") + c + "' expected");
    }
    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w)
            return false;
        at_ += w.size();
        return true;
    }
    JsonValue next() {
        if (++depth_ > kDeepest)
            fail("nesting too deep");
        blanks();
        if (at_ >= text_.size())
            fail("the record ends early");
        JsonValue value;
        const char c = text_[at_];
        if (c == '{') {
            value.kind = JsonValue::Kind::Object;
            ++at_;
            if (!take('}')) {
                do {
                    blanks();
                    std::string name = string();
                    expect(':');
                    value.members.push_back({std::move(name), next()});
                } while (take(','));
                expect('}');
            }
        } else if (c == '[') {
            value.kind = JsonValue::Kind::Array;
            ++at_;
            if (!take(']')) {
                do
                    value.items.push_back(next());
                while (take(','));
                expect(']');
            }
        } else if (c == '"') {
            value.kind = JsonValue::Kind::String;
            value.text = string();
        } else if (word("true")) {
            value.kind = JsonValue::Kind::Boolean;
            value.boolean = true;
        } else if (word("false")) {
            value.kind = JsonValue::Kind::Boolean;
        } else if (word("null")) {
        } else {
            const std::size_t from = at_;
            while (at_ < text_.size() && std::strchr("+-.eE0123456789", text_[at_]) && text_[at_])
                ++at_;
            if (at_ == from)
                fail("a value expected");
            value.kind = JsonValue::Kind::Number;
            value.text = std::string(text_.substr(from, at_ - from));
        }
        --depth_;
        return value;
    }
    std::string string() {
        if (at_ >= text_.size() || text_[at_] != '"')
            fail("a string expected");
        ++at_;
        std::string out;
        while (true) {
            if (at_ >= text_.size())
                fail("a string does not end");
            const char c = text_[at_++];
            if (c == '"')
                return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size())
                fail("a string does not end");
            const char e = text_[at_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                // Only the control characters text::jsonString writes this way.
                const std::string hex(text_.substr(at_, 4));
                char* end = nullptr;
                const long code = std::strtol(hex.c_str(), &end, 16);
                if (hex.size() != 4 || end != hex.c_str() + 4 || code >= 0x80)
                    fail("an escape this record does not use");
                out += static_cast<char>(code);
                at_ += 4;
                break;
            }
            default:
                fail("an unknown escape");
            }
        }
    }

    static constexpr int kDeepest = 16;
    std::string_view text_;
    std::size_t at_ = 0;
    int depth_ = 0;
};

// A key that records made by an earlier version do not have.
const JsonValue* optionalMember(const JsonValue& object, std::string_view name) {
    if (object.kind != JsonValue::Kind::Object)
        throw JsonError{"an object expected where '" + std::string(name) + "' belongs"};
    for (const auto& [key, value] : object.members)
        if (key == name)
            return &value;
    return nullptr;
}

const JsonValue& member(const JsonValue& object, std::string_view name) {
    if (const JsonValue* value = optionalMember(object, name))
        return *value;
    throw JsonError{"'" + std::string(name) + "' is missing"};
}

const std::vector<JsonValue>& arrayOf(const JsonValue& value, std::string_view name) {
    if (value.kind != JsonValue::Kind::Array)
        throw JsonError{"'" + std::string(name) + "' is not a list"};
    return value.items;
}

std::string stringOf(const JsonValue& object, std::string_view name) {
    const JsonValue& value = member(object, name);
    if (value.kind != JsonValue::Kind::String)
        throw JsonError{"'" + std::string(name) + "' is not a text"};
    return value.text;
}

bool booleanOf(const JsonValue& object, std::string_view name) {
    const JsonValue& value = member(object, name);
    if (value.kind != JsonValue::Kind::Boolean)
        throw JsonError{"'" + std::string(name) + "' is not true or false"};
    return value.boolean;
}

double realOf(const JsonValue& value, std::string_view name) {
    if (value.kind != JsonValue::Kind::Number)
        throw JsonError{"'" + std::string(name) + "' is not a number"};
    double number = 0;
    const char* end = value.text.data() + value.text.size();
    if (std::from_chars(value.text.data(), end, number).ptr != end || !std::isfinite(number))
        throw JsonError{"'" + std::string(name) + "' is not a number"};
    return number;
}

std::int32_t integerOf(const JsonValue& value, std::string_view name) {
    const double number = realOf(value, name);
    if (number != std::floor(number) || number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max())
        throw JsonError{"'" + std::string(name) + "' is not a whole number"};
    return static_cast<std::int32_t>(number);
}

std::optional<int> optionalIntegerOf(const JsonValue& object, std::string_view name) {
    const JsonValue& value = member(object, name);
    if (value.kind == JsonValue::Kind::Null)
        return std::nullopt;
    return integerOf(value, name);
}

int channelOf(const JsonValue& object) {
    const std::string name = stringOf(object, "channel");
    for (int k = 0; k < device::kInputCount; ++k)
        if (name == device::channelName(k))
            return k;
    throw JsonError{"no input is called '" + name + "'"};
}

RecordModule moduleOf(const JsonValue& object) {
    RecordModule m;
    m.tag = stringOf(object, "tag");
    m.bus = stringOf(object, "bus");
    m.address = integerOf(member(object, "address"), "address");
    m.status = stringOf(object, "status");
    m.message = stringOf(object, "message");
    m.type = optionalIntegerOf(object, "type");
    m.revision = optionalIntegerOf(object, "revision");
    if (const JsonValue& outputs = member(object, "outputs");
        outputs.kind != JsonValue::Kind::Null) {
        const auto& items = arrayOf(outputs, "outputs");
        if (items.size() != device::kOutputCount)
            throw JsonError{"'outputs' does not hold six values"};
        m.outputs.emplace();
        for (std::size_t k = 0; k < items.size(); ++k)
            (*m.outputs)[k] = integerOf(items[k], "outputs");
    }
    for (const auto& f : arrayOf(member(object, "fields"), "fields"))
        m.fields.push_back({stringOf(f, "name"), stringOf(f, "module"), stringOf(f, "file"),
                            booleanOf(f, "differs")});
    const auto& inputs = arrayOf(member(object, "inputs"), "inputs");
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        if (channelOf(inputs[k]) != static_cast<int>(k))
            throw JsonError{"'inputs' is not in channel order"};
        m.inputs.push_back({integerOf(member(inputs[k], "min"), "min"),
                            integerOf(member(inputs[k], "max"), "max"),
                            realOf(member(inputs[k], "mean"), "mean")});
    }
    if (!m.inputs.empty() && m.inputs.size() != device::kInputCount)
        throw JsonError{"'inputs' does not hold twelve channels"};
    for (const auto& c : arrayOf(member(object, "checks"), "checks"))
        m.checks.push_back({channelOf(c), integerOf(member(c, "low"), "low"),
                            integerOf(member(c, "high"), "high"), booleanOf(c, "pass")});
    for (const auto& s : arrayOf(member(object, "samples"), "samples")) {
        const auto& values = arrayOf(s, "samples");
        if (values.size() != device::kInputCount)
            throw JsonError{"a sample does not hold twelve values"};
        InputSample sample{};
        for (std::size_t k = 0; k < values.size(); ++k)
            sample[k] = integerOf(values[k], "samples");
        m.samples.push_back(sample);
    }
    if (const JsonValue* sampled = optionalMember(object, "sampled")) {
        m.sampled = Sampling{integerOf(member(*sampled, "readings"), "readings"),
                             realOf(member(*sampled, "span_s"), "span_s")};
        if (m.sampled->readings != static_cast<int>(m.samples.size()))
            throw JsonError{"'sampled' counts " + std::to_string(m.sampled->readings) +
                            " readings where 'samples' holds " + std::to_string(m.samples.size())};
    }
    const JsonValue& link = member(object, "link");
    m.link = {integerOf(member(link, "exchanges"), "exchanges"),
              integerOf(member(link, "failures"), "failures"),
              realOf(member(link, "median_ms"), "median_ms"),
              realOf(member(link, "largest_ms"), "largest_ms")};
    return m;
}

constexpr std::string_view kStyle = R"(
body { font-family: "DejaVu Sans", sans-serif; font-size: 10pt; margin: 1.5em; color: #111; }
h1 { font-size: 16pt; margin-bottom: 0.2em; }
h2 { font-size: 12pt; margin-top: 1.6em; border-bottom: 1px solid #999; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #bbb; padding: 1px 6px; text-align: left; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.ok { color: #176b1a; }
.look, .fail { color: #a4130f; font-weight: bold; }
tr.differs td { background: #fde2e1; }
.summary { font-size: 12pt; }
.seal code { font-size: 8pt; word-break: break-all; }
svg { border: 1px solid #bbb; }
@page { size: A4; margin: 15mm; }
@media print {
  body { margin: 0; font-size: 9pt; }
  section.module { break-inside: avoid-page; }
  h2 { break-after: avoid; }
}
)";

constexpr int kPlotWidth = 640, kPlotHeight = 160;

std::string channelColour(int channel) {
    return "hsl(" + std::to_string(channel * 360 / device::kInputCount) + ",70%,38%)";
}

std::string plot(const RecordModule& m) {
    std::int32_t low = std::numeric_limits<std::int32_t>::max();
    std::int32_t high = std::numeric_limits<std::int32_t>::min();
    for (const auto& sample : m.samples)
        for (const std::int32_t v : sample) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    const double span = high > low ? static_cast<double>(high) - low : 1.0;
    const double last = m.samples.size() > 1 ? static_cast<double>(m.samples.size() - 1) : 1.0;
    std::string out = "<svg width=\"" + std::to_string(kPlotWidth) + "\" height=\"" +
                      std::to_string(kPlotHeight) + "\" viewBox=\"0 0 " +
                      std::to_string(kPlotWidth) + " " + std::to_string(kPlotHeight) +
                      "\" role=\"img\" aria-label=\"" +
                      htmlEscaped("inputs of " + m.tag + ", " + std::to_string(low) + " to " +
                                  std::to_string(high)) +
                      "\">\n";
    for (int k = 0; k < device::kInputCount; ++k) {
        out += "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"" + channelColour(k) +
               "\" points=\"";
        std::vector<std::string> points;
        for (std::size_t s = 0; s < m.samples.size(); ++s) {
            const double x = s * (kPlotWidth - 10) / last + 5;
            const double y =
                kPlotHeight - 5 -
                (m.samples[s][static_cast<std::size_t>(k)] - low) * (kPlotHeight - 10) / span;
            points.push_back(fixed(x, 1) + "," + fixed(y, 1));
        }
        // A line across for a single sample, which would draw nothing as a point.
        if (points.size() == 1)
            points.push_back(fixed(kPlotWidth - 5, 1) + points[0].substr(points[0].find(',')));
        for (std::size_t i = 0; i < points.size(); ++i)
            out += (i ? " " : "") + points[i];
        out += "\"><title>" + device::channelName(k) + "</title></polyline>\n";
    }
    return out + "</svg>\n";
}

// A record made before the readings and their span were kept says what it said then.
std::string samplingWords(const RecordModule& m) {
    if (!m.sampled)
        return std::to_string(m.samples.size()) + " samples";
    return std::to_string(m.sampled->readings) +
           (m.sampled->readings == 1 ? " reading" : " readings") + " over " +
           fixed(m.sampled->spanSeconds, 3) + " s";
}

bool lookAt(const RecordModule& m) {
    return m.status != "ok";
}

std::string moduleSection(const RecordModule& m) {
    const auto cell = [](const std::string& text, const char* cls = nullptr) {
        return std::string("<td") + (cls ? std::string(" class=\"") + cls + "\"" : "") + ">" +
               htmlEscaped(text) + "</td>";
    };
    std::string out = "<section class=\"module\">\n<h2>" + htmlEscaped(m.tag) + " <span class=\"" +
                      (lookAt(m) ? "look" : "ok") + "\">" + htmlEscaped(m.status) +
                      "</span></h2>\n<table>\n<tr><th>bus</th>" + cell(m.bus) +
                      "</tr>\n<tr><th>address</th>" + cell(std::to_string(m.address)) +
                      "</tr>\n<tr><th>type</th>" + cell(m.type ? std::to_string(*m.type) : "-") +
                      "</tr>\n<tr><th>revision</th>" +
                      cell(m.revision ? std::to_string(*m.revision) : "-") + "</tr>\n";
    if (!m.message.empty())
        out += "<tr><th>message</th>" + cell(m.message) + "</tr>\n";
    out += "</table>\n";
    if (!m.fields.empty()) {
        out += "<h3>Configuration</h3>\n<table class=\"fields\">\n<tr><th>field</th><th>module</"
               "th><th>cabinet file</th><th></th></tr>\n";
        for (const auto& f : m.fields)
            out += std::string(f.differs ? "<tr class=\"differs\">" : "<tr>") + cell(f.name) +
                   cell(f.module) + cell(f.file) +
                   (f.differs ? "<td class=\"look\">differs</td>" : "<td></td>") + "</tr>\n";
        out += "</table>\n";
    }
    if (m.outputs) {
        out += "<p>Outputs set:";
        for (std::size_t k = 0; k < m.outputs->size(); ++k)
            out += " DA" + std::to_string(k) + " = " + std::to_string((*m.outputs)[k]) +
                   (k + 1 < m.outputs->size() ? "," : "");
        out += "</p>\n";
    }
    if (!m.inputs.empty()) {
        out += "<h3>Inputs, " + samplingWords(m) +
               "</h3>\n<table class=\"inputs\">\n<tr><th>channel</th><th>min</th><th>"
               "mean</th><th>max</th></tr>\n";
        for (std::size_t k = 0; k < m.inputs.size(); ++k)
            out += "<tr><td><span style=\"color:" + channelColour(static_cast<int>(k)) +
                   "\">&#9632;</span> " + device::channelName(static_cast<int>(k)) + "</td>" +
                   cell(std::to_string(m.inputs[k].least), "n") +
                   cell(fixed(m.inputs[k].mean, 2), "n") +
                   cell(std::to_string(m.inputs[k].most), "n") + "</tr>\n";
        out += "</table>\n";
        if (!m.samples.empty())
            out += plot(m);
    }
    if (!m.checks.empty()) {
        out += "<h3>Input check</h3>\n<table class=\"checks\">\n<tr><th>channel</th><th>low</"
               "th><th>high</th><th>result</th></tr>\n";
        for (const auto& c : m.checks)
            out += "<tr>" + cell(device::channelName(c.channel)) +
                   cell(std::to_string(c.low), "n") + cell(std::to_string(c.high), "n") +
                   (c.pass ? "<td class=\"ok\">pass</td>" : "<td class=\"fail\">fail</td>") +
                   "</tr>\n";
        out += "</table>\n";
    }
    out += "<h3>Link</h3>\n<table class=\"link\">\n<tr><th>exchanges</th><th>failures</th><th>"
           "median answer</th><th>largest answer</th></tr>\n<tr>" +
           cell(std::to_string(m.link.exchanges), "n") +
           cell(std::to_string(m.link.failures), "n") +
           cell(fixed(m.link.medianMs, 3) + " ms", "n") +
           cell(fixed(m.link.largestMs, 3) + " ms", "n") + "</tr>\n</table>\n</section>\n";
    return out;
}

constexpr std::string_view kRecordOpen = "<pre id=\"record\" hidden>";
constexpr std::string_view kRecordClose = "</pre>";
constexpr std::string_view kSealOpen = "<code id=\"sha256\">";
constexpr std::string_view kSealClose = "</code>";

// What htmlEscaped made of a text, back; nullopt for anything it would not have written.
std::optional<std::string> htmlUnescaped(std::string_view text) {
    constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
    std::string out;
    while (!text.empty()) {
        const char c = text.front();
        if (c == '<' || c == '>' || c == '"' || c == '\'')
            return std::nullopt;
        if (c != '&') {
            out += c;
            text.remove_prefix(1);
            continue;
        }
        const auto entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                         [&](const auto& e) { return text.starts_with(e.first); });
        if (entity == std::end(kEntities))
            return std::nullopt;
        out += entity->second;
        text.remove_prefix(entity->first.size());
    }
    return out;
}

std::optional<std::string_view> between(std::string_view page, std::string_view open,
                                        std::string_view close) {
    const auto start = page.find(open);
    if (start == std::string_view::npos)
        return std::nullopt;
    const auto end = page.find(close, start + open.size());
    if (end == std::string_view::npos)
        return std::nullopt;
    return page.substr(start + open.size(), end - start - open.size());
}

std::string readWhole(const std::string& path) {
    auto content = files::readWhole(path);
    if (!content)
        throw Failure{"cannot read " + path + ": " + content.problem()};
    return std::move(*content);
}

// Refused before a module is asked: what is taken is not lost to a directory that is missing.
void checkWritable(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path directory = fs::path(path).parent_path();
    std::error_code error;
    if (!directory.empty() && !fs::is_directory(directory, error))
        throw Failure{"cannot write " + path + ": its directory " + directory.string() +
                      " does not exist"};
    if (fs::is_directory(path, error))
        throw Failure{"cannot write " + path + ": it is a directory"};
}

int verifyCommand(const std::string& path, Streams streams) {
    const std::string page = readWhole(path);
    const auto escaped = between(page, kRecordOpen, kRecordClose);
    const auto json = escaped ? htmlUnescaped(*escaped) : std::nullopt;
    if (!json)
        throw Failure{path + ": no record found in the page"};
    const auto printed = between(page, kSealOpen, kSealClose);
    if (!printed)
        throw Failure{path + ": no SHA-256 printed on the page"};
    const std::string digest = sha256Hex(*json);
    if (*printed != digest)
        throw Failure{path + ": the record's SHA-256 is " + digest + ", not the one printed"};
    const auto record = parseRecord(*json);
    if (!record)
        throw Failure{path + ": the record does not read: " + record.problem()};
    if (renderPage(*record) != page)
        throw Failure{path + ": the page is not the one its record makes: it was changed "
                             "after it was made"};
    streams.out << path << ": ok, the page is the one its record makes, SHA-256 " << digest << "\n";
    return 0;
}

int takeRecord(const Options& options, Streams streams) {
    auto loaded = plan::loadCabinet(options.cabinet);
    if (!loaded)
        throw Failure{loaded.problem(), kBadCabinetStatus};
    checkWritable(options.output);
    if (!options.jsonFile.empty())
        checkWritable(options.jsonFile);
    const plan::Cabinet& cabinet = loaded->cabinet;
    Record record;
    record.cabinet = cabinet.name;
    record.time = rfc3339Now(false);
    record.version = kVordVersion;
    record.by = options.by.empty() ? loginName() : options.by;
    record.seconds = numberOf(fixed(options.recordSeconds, 3));
    record.modules.resize(cabinet.modules.size());
    const InterruptWatch watch;
    ProgressLines progress(streams.err, streams.errIsTerminal);
    BusLines lines(cabinet.buses.size());
    for (std::size_t b = 0; b < cabinet.buses.size(); ++b)
        lines.set(b, cabinet.buses[b].name + ": starting");
    onEveryBus(
        cabinet.buses.size(),
        [&](std::size_t b) {
            const plan::CabinetBus& bus = cabinet.buses[b];
            const auto onBus = commission::busesOf(cabinet)[b].modules;
            std::optional<Module> module;
            for (std::size_t i = 0; i < onBus.size() && !interrupted; ++i) {
                const std::size_t m = onBus[i];
                const plan::CabinetModule& planned = cabinet.modules[m];
                lines.set(b, moduleProgress(bus.name, planned.tag, i, onBus.size()));
                RecordModule& row = record.modules[m];
                row.tag = planned.tag;
                row.bus = planned.bus;
                row.address = planned.address;
                try {
                    if (!module)
                        module.emplace(wide(bus.connection), planned.address, options.timeout,
                                       std::u16string(kSilenceAdvice));
                    recordModule(*module, planned, loaded->configurations[m], record.seconds, row);
                } catch (const text::Failure& failure) {
                    row.status = "failed";
                    row.message = text::toUtf8(failure.message());
                }
            }
            lines.set(b, bus.name + ": done");
        },
        [&] { progress.draw(lines.lines()); }, kProgressRefresh);
    progress.clear();
    if (interrupted) {
        streams.err << "vordctl record: interrupted; nothing written\n";
        return kInterruptedStatus;
    }
    if (const auto written = files::replaceFile(options.output, renderPage(record)); !written)
        throw Failure{"cannot write " + options.output + ": " + written.problem()};
    if (!options.jsonFile.empty())
        if (const auto written = files::replaceFile(options.jsonFile, recordJson(record)); !written)
            throw Failure{"cannot write " + options.jsonFile + ": " + written.problem()};
    const auto toLook = std::count_if(record.modules.begin(), record.modules.end(), lookAt);
    streams.out << "wrote " << options.output << ": " << record.modules.size() - toLook
                << " modules ok, " << toLook << " to look at\n";
    return toLook ? 1 : 0;
}

} // namespace

std::string htmlEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string recordJson(const Record& record) {
    std::string out = "{\"cabinet\": " + text::jsonString(record.cabinet) +
                      ",\n \"time\": " + text::jsonString(record.time) +
                      ",\n \"version\": " + text::jsonString(record.version) +
                      ",\n \"by\": " + text::jsonString(record.by) +
                      ",\n \"seconds\": " + fixed(record.seconds, 3) + ",\n \"modules\": [";
    for (std::size_t m = 0; m < record.modules.size(); ++m)
        out += std::string(m ? ",\n" : "\n") + recordModuleJson(record.modules[m]);
    return out + "]}\n";
}

com::Outcome<Record> parseRecord(std::string_view json) {
    try {
        const JsonValue document = JsonReader(json).document();
        Record record;
        record.cabinet = stringOf(document, "cabinet");
        record.time = stringOf(document, "time");
        record.version = stringOf(document, "version");
        record.by = stringOf(document, "by");
        record.seconds = realOf(member(document, "seconds"), "seconds");
        for (const auto& m : arrayOf(member(document, "modules"), "modules"))
            record.modules.push_back(moduleOf(m));
        return record;
    } catch (const JsonError& error) {
        return com::problem(error.what);
    }
}

std::string renderPage(const Record& record) {
    const std::string json = recordJson(record);
    const auto toLook = std::count_if(record.modules.begin(), record.modules.end(), lookAt);
    const bool readingsKept = std::any_of(record.modules.begin(), record.modules.end(),
                                          [](const RecordModule& m) { return m.sampled; });
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Commissioning record: " +
        htmlEscaped(record.cabinet) + "</title>\n<style>" + std::string(kStyle) +
        "</style>\n</head>\n<body>\n<h1>Commissioning record: " + htmlEscaped(record.cabinet) +
        "</h1>\n<p>" + htmlEscaped(record.time) + ", VORD " + htmlEscaped(record.version) +
        ", made by " + htmlEscaped(record.by) + "; inputs sampled for " + fixed(record.seconds, 3) +
        (readingsKept ? " s a module" : " s") + "</p>\n<p class=\"summary\"><span class=\"ok\">" +
        std::to_string(record.modules.size() - static_cast<std::size_t>(toLook)) +
        " modules ok</span>, <span class=\"" + (toLook ? "look" : "ok") + "\">" +
        std::to_string(toLook) + " to look at</span></p>\n";
    if (toLook) {
        out += "<ul class=\"look\">\n";
        for (const auto& m : record.modules)
            if (lookAt(m))
                out += "<li>" + htmlEscaped(m.tag) + ": " + htmlEscaped(m.status) + "</li>\n";
        out += "</ul>\n";
    }
    for (const auto& m : record.modules)
        out += moduleSection(m);
    out += "<p class=\"seal\">SHA-256 of the record: " + std::string(kSealOpen) + sha256Hex(json) +
           std::string(kSealClose) + "</p>\n" + std::string(kRecordOpen) + htmlEscaped(json) +
           std::string(kRecordClose) + "\n</body>\n</html>\n";
    return out;
}

int recordCommand(const Options& options, Streams streams) {
    try {
        if (options.verify)
            return verifyCommand(options.cabinet, streams);
        return takeRecord(options, streams);
    } catch (const Failure& failure) {
        streams.err << "vordctl record: " << failure.message << "\n";
        return failure.status;
    }
}

} // namespace vordctl
