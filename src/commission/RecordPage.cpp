/*
 * Renders a commissioning record as one self-contained HTML page and checks a page against the
 * record it carries. renderPage fills skeleton strings through `filled`, one section per module,
 * and embeds the record's JSON, HTML-escaped in a hidden pre, together with the SHA-256 of that
 * JSON. verifyPage works backwards: it cuts out the record and the seal by their markers,
 * unescapes the record, compares the digest, parses the JSON and renders it again, and the result
 * must equal the page byte for byte. That last step relies on rendering depending only on the
 * record, and on recordJson writing one text per record.
 */
#include "commission/RecordPage.h"

#include "commission/RecordJson.h"
#include "commission/Sha256.h"
#include "device/ConfigurationText.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>

namespace commission {

namespace {

// The page and its parts as skeletons: the markup as it is written, with {{name}} where a
// value of the record goes. Every value is put in already escaped where it comes from a file
// or a module.

constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Commissioning record: {{cabinet}}</title>
<style>{{style}}</style>
</head>
<body>
<h1>Commissioning record: {{cabinet}}</h1>
<p>{{time}}, VORD {{version}}, made by {{by}}; inputs sampled for {{seconds}} s{{eachModule}}</p>
<p class="summary"><span class="ok">{{ok}} modules ok</span>, <span class="{{lookClass}}">{{toLook}} to look at</span></p>
{{lookList}}{{modules}}<p class="seal">SHA-256 of the record: <code id="sha256">{{sha256}}</code></p>
<pre id="record" hidden>{{record}}</pre>
</body>
</html>
)";

// Where verifyPage finds the seal and the record again: as kPage writes them.
constexpr std::string_view kSealOpen = "<code id=\"sha256\">";
constexpr std::string_view kSealClose = "</code>";
// between takes the first open marker and the first close after it. These must stay exactly as
// kPage spells them, or verifyPage stops finding the seal or the record. The escaped JSON cannot
// hold a raw '<', so the first "</pre>" after the open marker ends the record.
constexpr std::string_view kRecordOpen = "<pre id=\"record\" hidden>";
constexpr std::string_view kRecordClose = "</pre>";

// Goes into the page as is; for print it keeps each module's section on one sheet where it fits.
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

// Used only when at least one module is to be looked at; lookList leaves the whole list out
// otherwise.
constexpr std::string_view kLookList = "<ul class=\"look\">\n{{items}}</ul>\n";
constexpr std::string_view kLookItem = "<li>{{tag}}: {{status}}</li>\n";

// {{message}} is a whole table row or nothing, and fields, outputs, inputs, checks and counts are
// each a whole part or nothing, so a module that lacks one shows no empty heading.
constexpr std::string_view kModule = R"(<section class="module">
<h2>{{tag}} <span class="{{statusClass}}">{{status}}</span></h2>
<table>
<tr><th>bus</th><td>{{bus}}</td></tr>
<tr><th>address</th><td>{{address}}</td></tr>
<tr><th>type</th><td>{{type}}</td></tr>
<tr><th>revision</th><td>{{revision}}</td></tr>
{{message}}</table>
{{fields}}{{outputs}}{{inputs}}{{checks}}<h3>Link</h3>
<table class="link">
<tr><th>exchanges</th><th>failures</th><th>median answer</th><th>largest answer</th></tr>
<tr><td class="n">{{exchanges}}</td><td class="n">{{failures}}</td><td class="n">{{median}} ms</td><td class="n">{{largest}} ms</td></tr>
</table>
{{counts}}</section>
)";

// The driver's counts, where the record keeps them.
constexpr std::string_view kCounts = R"(<table class="link counts">
<tr><th>sent</th><th>answers</th><th>exceptions</th><th>no answer</th><th>CRC errors</th><th>bad answers</th><th>echoes</th><th>echo differs</th><th>answers led by 0x00</th><th>0x00 bytes</th><th>stray bytes</th></tr>
<tr><td class="n">{{exchanges}}</td><td class="n">{{answers}}</td><td class="n">{{exceptions}}</td><td class="n">{{noAnswers}}</td><td class="n">{{checksumErrors}}</td><td class="n">{{badAnswers}}</td><td class="n">{{echoes}}</td><td class="n">{{echoMismatches}}</td><td class="n">{{zeroLedAnswers}}</td><td class="n">{{leadingZeros}}</td><td class="n">{{strayBytes}}</td></tr>
</table>
)";

constexpr std::string_view kMessage = "<tr><th>message</th><td>{{message}}</td></tr>\n";

constexpr std::string_view kFields = R"(<h3>Configuration</h3>
<table class="fields">
<tr><th>field</th><th>module</th><th>cabinet file</th><th></th></tr>
{{rows}}</table>
)";
// rowClass is either empty or a leading space plus a class attribute, so the tag is well formed
// either way.
constexpr std::string_view kField =
    "<tr{{rowClass}}><td>{{name}}</td><td>{{module}}</td><td>{{file}}</td>{{mark}}</tr>\n";

constexpr std::string_view kOutputs = "<p>Outputs set:{{values}}</p>\n";

constexpr std::string_view kInputs = R"(<h3>Inputs, {{sampling}}</h3>
<table class="inputs">
<tr><th>channel</th><th>min</th><th>mean</th><th>max</th></tr>
{{rows}}</table>
{{plot}})";
// The square before the name takes the channel's colour, the same one its plot line gets from
// channelColour.
constexpr std::string_view kInput =
    "<tr><td><span style=\"color:{{colour}}\">&#9632;</span> {{channel}}</td><td "
    "class=\"n\">{{min}}</td><td class=\"n\">{{mean}}</td><td class=\"n\">{{max}}</td></tr>\n";

constexpr std::string_view kChecks = R"(<h3>Input check</h3>
<table class="checks">
<tr><th>channel</th><th>low</th><th>high</th><th>result</th></tr>
{{rows}}</table>
)";
constexpr std::string_view kCheck = "<tr><td>{{channel}}</td><td class=\"n\">{{low}}</td><td "
                                    "class=\"n\">{{high}}</td>{{result}}</tr>\n";

// width and height fill both the attributes and the viewBox, so one SVG unit is one pixel of the
// plot.
constexpr std::string_view kPlot =
    "<svg width=\"{{width}}\" height=\"{{height}}\" viewBox=\"0 0 {{width}} {{height}}\" "
    "role=\"img\" aria-label=\"{{label}}\">\n{{lines}}</svg>\n";
constexpr std::string_view kPlotLine =
    "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"{{colour}}\" "
    "points=\"{{points}}\"><title>{{channel}}</title></polyline>\n";

// Coordinates keep a margin of 5: x runs from 5 to width-5, and y from height-5 at the low value
// to 5 at the high.
constexpr int kPlotWidth = 640, kPlotHeight = 160;

// The value is a ready string; escaping it is up to the caller.
struct Slot {
    std::string_view name;
    std::string value;
};

// `skeleton` with every {{name}} replaced by its slot's value, left to right; what a value
// holds is not looked into again, so a cabinet named "{{record}}" stays that text.
std::string filled(std::string_view skeleton, std::initializer_list<Slot> slots) {
    // Copies the text between slots as is, moving left to right from `at`.
    std::string out;
    for (std::size_t at = 0;;) {
        const auto open = skeleton.find("{{", at);
        if (open == std::string_view::npos)
            return out.append(skeleton.substr(at));
        const auto close = skeleton.find("}}", open);
        const auto name = skeleton.substr(open + 2, close - open - 2);
        const auto slot =
            std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.name == name; });
        // A "{{" with no "}}" after it, or a name with no slot, throws logic_error at once instead
        // of leaving the marker in the page. Slots the skeleton does not name are ignored; of two
        // slots with one name, the first wins.
        if (close == std::string_view::npos || slot == slots.end())
            throw std::logic_error("the record's page has no value for {{" + std::string(name) +
                                   "}}");
        out.append(skeleton.substr(at, open - at)).append(slot->value);
        // The scan resumes after the slot's "}}" and never inside the value, which is what keeps a
        // value's own "{{" as plain text.
        at = close + 2;
    }
}

// What `each` makes of every item, one after the other.
template <typename Items, typename Each> std::string joined(const Items& items, Each each) {
    // Like listed in RecordJson, but with no brackets or separators; `each` adds any it needs.
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += each(items[i], i);
    return out;
}

std::string channelColour(int channel) {
    // Spreads hues around the colour wheel by channel, with integer division: channel 0 is
    // hsl(0,70%,38%), and each following channel turns by 360/kInputCount degrees.
    return "hsl(" + std::to_string(channel * 360 / device::kInputCount) + ",70%,38%)";
}

// A single int64 overload, so ints, int32s and size_t counts cast to it are all formatted alike.
std::string number(std::int64_t value) {
    return std::to_string(value);
}

// One channel's points across the plot, `low` to `high` from bottom to top.
std::string plotPoints(const RecordModule& m, std::size_t k, std::int32_t low, std::int32_t high) {
    // A flat set, where high equals low, divides by 1 instead of 0 and is drawn along the bottom
    // at y 155. With a single sample, `last` is 1 and the point sits at x 5.
    const double span = high > low ? static_cast<double>(high) - low : 1.0;
    const double last = m.samples.size() > 1 ? static_cast<double>(m.samples.size() - 1) : 1.0;
    std::vector<std::string> points;
    for (std::size_t s = 0; s < m.samples.size(); ++s) {
        // With low 0, high 100 and 3 samples, the second sample (s 1) with the value 50 lands at x
        // = 1*630/2+5 = 320 and y = 160-5-50*150/100 = 80.
        const double x = s * (kPlotWidth - 10) / last + 5;
        // In doubles, exact for any two readings, where their difference times the height could
        // overflow an int; the same figures as before wherever it did not.
        const double above = static_cast<double>(m.samples[s][k]) - low;
        const double y = kPlotHeight - 5 - above * (kPlotHeight - 10) / span;
        // Written through fixedDecimals, so the points are the same text whatever the locale, as
        // the re-rendering in verifyPage needs.
        points.push_back(fixedDecimals(x, 1) + "," + fixedDecimals(y, 1));
    }
    // A line across for a single sample, which would draw nothing as a point.
    if (points.size() == 1)
        points.push_back(fixedDecimals(kPlotWidth - 5, 1) + points[0].substr(points[0].find(',')));
    // Points are separated by single spaces, as SVG's points attribute takes them.
    return joined(points, [](const std::string& p, std::size_t i) { return (i ? " " : "") + p; });
}

std::string plot(const RecordModule& m) {
    // One low and one high over every channel and every sample put all the lines on a shared
    // scale, so channels can be compared by height. inputsPart calls this only when samples are
    // present.
    std::int32_t low = std::numeric_limits<std::int32_t>::max();
    std::int32_t high = std::numeric_limits<std::int32_t>::min();
    for (const auto& sample : m.samples)
        for (const std::int32_t v : sample) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    std::string lines;
    for (std::size_t k = 0; k < device::kInputCount; ++k)
        lines += filled(kPlotLine, {{"colour", channelColour(static_cast<int>(k))},
                                    {"points", plotPoints(m, k, low, high)},
                                    {"channel", device::channelName(static_cast<int>(k))}});
    // The label states the shared range in words, and it is escaped because the tag comes from the
    // cabinet file.
    return filled(kPlot, {{"width", number(kPlotWidth)},
                          {"height", number(kPlotHeight)},
                          {"label", htmlEscaped("inputs of " + m.tag + ", " + number(low) + " to " +
                                                number(high))},
                          {"lines", lines}});
}

// A record made before the readings and their span were kept says what it said then.
std::string samplingWords(const RecordModule& m) {
    // A newer record reads like "250 readings over 5.012 s"; an older one with 249 samples reads
    // "249 samples".
    if (!m.sampled)
        return number(static_cast<std::int64_t>(m.samples.size())) + " samples";
    return number(m.sampled->readings) + (m.sampled->readings == 1 ? " reading" : " readings") +
           " over " + fixedDecimals(m.sampled->spanSeconds, 3) + " s";
}

std::string fieldsPart(const RecordModule& m) {
    if (m.fields.empty())
        return "";
    // A differing field gets both the row class and a 'differs' cell in the look style; every
    // other field gets an empty cell, so each row has four cells.
    return filled(kFields, {{"rows", joined(m.fields, [](const RecordField& f, std::size_t) {
                                 return filled(
                                     kField, {{"rowClass", f.differs ? " class=\"differs\"" : ""},
                                              {"name", htmlEscaped(f.name)},
                                              {"module", htmlEscaped(f.module)},
                                              {"file", htmlEscaped(f.file)},
                                              {"mark", f.differs ? "<td class=\"look\">differs</td>"
                                                                 : "<td></td>"}});
                             })}});
}

std::string outputsPart(const RecordModule& m) {
    if (!m.outputs)
        return "";
    const auto& outputs = *m.outputs;
    // Outputs are numbered from DA0 by position, with a comma after all but the last: " DA0 = 1,
    // DA1 = 2".
    return filled(kOutputs, {{"values", joined(outputs, [&](int value, std::size_t k) {
                                  return " DA" + number(static_cast<std::int64_t>(k)) + " = " +
                                         number(value) + (k + 1 < outputs.size() ? "," : "");
                              })}});
}

std::string inputsPart(const RecordModule& m) {
    if (m.inputs.empty())
        return "";
    const auto row = [](const ChannelFigures& figures, std::size_t k) {
        return filled(kInput, {{"colour", channelColour(static_cast<int>(k))},
                               {"channel", device::channelName(static_cast<int>(k))},
                               {"min", number(figures.least)},
                               {"mean", fixedDecimals(figures.mean, 2)},
                               {"max", number(figures.most)}});
    };
    // Where figures were kept but no samples, the plot is left out and the table stands alone.
    return filled(kInputs, {{"sampling", samplingWords(m)},
                            {"rows", joined(m.inputs, row)},
                            {"plot", m.samples.empty() ? "" : plot(m)}});
}

std::string checksPart(const RecordModule& m) {
    if (m.checks.empty())
        return "";
    // pass and fail each get their own cell class, so a failing channel shows in the fail style.
    const auto row = [](const ChannelCheck& c, std::size_t) {
        return filled(kCheck, {{"channel", device::channelName(c.channel)},
                               {"low", number(c.low)},
                               {"high", number(c.high)},
                               {"result", c.pass ? "<td class=\"ok\">pass</td>"
                                                 : "<td class=\"fail\">fail</td>"}});
    };
    return filled(kChecks, {{"rows", joined(m.checks, row)}});
}

std::string optionalNumber(std::optional<int> value) {
    // A type or revision that was never read shows as '-', where the JSON writes null.
    return value ? number(*value) : "-";
}

std::string countsPart(const RecordModule& m) {
    // Without counts the whole table is left out, as for records made before counts were kept.
    if (!m.counts)
        return "";
    const LinkCounts& c = *m.counts;
    const auto n = [](long value) { return std::to_string(value); };
    return filled(kCounts, {{"exchanges", n(c.exchanges)},
                            {"answers", n(c.answers)},
                            {"exceptions", n(c.exceptions)},
                            {"noAnswers", n(c.noAnswers)},
                            {"checksumErrors", n(c.checksumErrors)},
                            {"badAnswers", n(c.badAnswers)},
                            {"echoes", n(c.echoes)},
                            {"echoMismatches", n(c.echoMismatches)},
                            {"zeroLedAnswers", n(c.zeroLedAnswers)},
                            {"leadingZeros", n(c.leadingZeros)},
                            {"strayBytes", n(c.strayBytes)}});
}

// statusClass comes from toLookAt, the same rule that builds the summary count and the look list,
// so a module picked there is styled 'look' in its heading too.
std::string moduleSection(const RecordModule& m, std::size_t) {
    return filled(
        kModule,
        {{"tag", htmlEscaped(m.tag)},
         {"statusClass", toLookAt(m) ? "look" : "ok"},
         {"status", htmlEscaped(m.status)},
         {"bus", htmlEscaped(m.bus)},
         {"address", number(m.address)},
         {"type", optionalNumber(m.type)},
         {"revision", optionalNumber(m.revision)},
         {"message",
          m.message.empty() ? "" : filled(kMessage, {{"message", htmlEscaped(m.message)}})},
         {"fields", fieldsPart(m)},
         {"outputs", outputsPart(m)},
         {"inputs", inputsPart(m)},
         {"checks", checksPart(m)},
         {"exchanges", number(m.link.exchanges)},
         {"failures", number(m.link.failures)},
         {"median", fixedDecimals(m.link.medianMs, 3)},
         {"largest", fixedDecimals(m.link.largestMs, 3)},
         {"counts", countsPart(m)}});
}

// Lists, in record order, every module that toLookAt picks; with none, the list is left out
// entirely.
std::string lookList(const Record& record) {
    std::string items;
    for (const auto& m : record.modules)
        if (toLookAt(m))
            items +=
                filled(kLookItem, {{"tag", htmlEscaped(m.tag)}, {"status", htmlEscaped(m.status)}});
    return items.empty() ? "" : filled(kLookList, {{"items", items}});
}

// What htmlEscaped made of a text, back; nullopt for anything it would not have written.
std::optional<std::string> htmlUnescaped(std::string_view text) {
    // Accepts the five entities htmlEscaped writes and no others, so an entity such as "&#60;"
    // makes the whole text unreadable.
    constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
    std::string out;
    while (!text.empty()) {
        const char c = text.front();
        // htmlEscaped never leaves these characters raw, so a text holding one did not come from
        // it.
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

// Returns nullopt where `open`, or a `close` after it, is missing.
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

} // namespace

// Escapes exactly the five characters that htmlUnescaped's table turns back. The two must change
// together, or verifyPage refuses pages that renderPage wrote.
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

std::string renderPage(const Record& record) {
    // The JSON is made once and serves both the seal and the embedded record, so the two stand for
    // the same text.
    const std::string json = recordJson(record);
    const std::size_t toLook = modulesToLookAt(record);
    // The seconds line gains "a module" only when some module kept the count and span of its
    // readings.
    const bool readingsKept = std::any_of(record.modules.begin(), record.modules.end(),
                                          [](const RecordModule& m) { return m.sampled; });
    // The digest is taken over the JSON before escaping, which is also the text verifyPage hashes
    // after unescaping.
    return filled(kPage, {{"cabinet", htmlEscaped(record.cabinet)},
                          {"style", std::string(kStyle)},
                          {"time", htmlEscaped(record.time)},
                          {"version", htmlEscaped(record.version)},
                          {"by", htmlEscaped(record.by)},
                          {"seconds", fixedDecimals(record.seconds, 3)},
                          {"eachModule", readingsKept ? " a module" : ""},
                          {"ok", std::to_string(record.modules.size() - toLook)},
                          {"lookClass", toLook ? "look" : "ok"},
                          {"toLook", std::to_string(toLook)},
                          {"lookList", lookList(record)},
                          {"modules", joined(record.modules, moduleSection)},
                          {"sha256", sha256Hex(json)},
                          {"record", htmlEscaped(json)}});
}

PageVerdict verifyPage(std::string_view page) {
    // A missing record, or one that htmlUnescaped refuses, both count as no record, and this is
    // reported before the seal is looked for.
    const auto escaped = between(page, kRecordOpen, kRecordClose);
    const auto json = escaped ? htmlUnescaped(*escaped) : std::nullopt;
    if (!json)
        return {PageCheck::NoRecord, {}, {}};
    const auto printed = between(page, kSealOpen, kSealClose);
    if (!printed)
        return {PageCheck::NoSeal, {}, {}};
    // The JSON is parsed only once the seal matches; every verdict from here on carries the
    // digest, so the caller can show what the record hashes to.
    const std::string digest = sha256Hex(*json);
    if (*printed != digest)
        return {PageCheck::SealDiffers, digest, {}};
    const auto record = parseRecord(*json);
    if (!record)
        return {PageCheck::RecordDoesNotRead, digest, record.problem()};
    // Rendering again catches changes to the visible page that leave the record and the seal
    // untouched, such as an edited figure in a table.
    if (renderPage(*record) != page)
        return {PageCheck::PageDiffers, digest, {}};
    return {PageCheck::Ok, digest, {}};
}

} // namespace commission
