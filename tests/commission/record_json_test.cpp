// The commissioning record without a command line: its JSON there and back, what the reader
// refuses, the page as a function of the record alone, the check of a page, and taking the
// record from buses that cannot be reached.

#include "RegisteredDriver.h"
#include "TextFiles.h"
#include "Version.h"
#include "com/Services.h"
#include "commission/Record.h"
#include "commission/RecordJson.h"
#include "commission/RecordPage.h"
#include "commission/Sha256.h"
#include "driver/VexlonDriver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

using commission::Record;
using commission::RecordModule;

namespace {

RecordModule answeredModule() {
    RecordModule m;
    // The tag carries markup, quotes and template braces, so escaping can be checked both in the
    // JSON and on the page.
    m.tag = "X1 <b>\"one\"</b> & 'co' {{tag}}";
    m.bus = "rs485-1";
    m.address = 2;
    m.status = "inputs-out-of-range";
    m.type = 18;
    m.revision = 1;
    m.outputs = {{2, 1, 0, 0, -128, 127}};
    // The second field's text holds a tab, a control byte, quotes, a backslash, a slash and a
    // two-byte UTF-8 letter, so every JSON escape is exercised.
    m.fields = {{"ansdelay", "7", "0", true},
                {"name", "tab\there \x01 \"q\" \\ / \xc3\xbc", "", false}};
    // Three samples, which matches the three readings counted in `sampled` below; the reader
    // refuses a mismatch.
    m.samples = {{}, {}, {}};
    for (std::size_t s = 0; s < m.samples.size(); ++s)
        for (std::size_t k = 0; k < device::kInputCount; ++k)
            m.samples[s][k] = static_cast<std::int32_t>(1000 * k + 7 * s) - 5;
    // The two int32 extremes must survive the JSON round trip.
    m.samples[1][3] = std::numeric_limits<std::int32_t>::min();
    m.samples[2][4] = std::numeric_limits<std::int32_t>::max();
    m.sampled = commission::Sampling{3, 0.151};
    for (std::size_t k = 0; k < device::kInputCount; ++k)
        m.inputs.push_back({static_cast<std::int32_t>(1000 * k) - 5,
                            static_cast<std::int32_t>(1000 * k) + 9,
                            commission::keptAs(1000.0 * k + 2.0 / 3.0, 2)});
    m.checks = {{0, -10, 10, true}, {11, 100, 200, false}};
    m.link = {5, 1, 1.204, 3.87};
    return m;
}

// What a module that did not answer leaves in the record.
RecordModule silentModule() {
    // Designated initializers must follow the declaration order. Every optional is left empty
    // here, as a module that never answered would leave it.
    return {.tag = "X2",
            .bus = "gw",
            .address = 247,
            .status = "missing",
            .message = "module 247 did not answer within 300 ms",
            .type = std::nullopt,
            .revision = std::nullopt,
            .outputs = std::nullopt,
            .fields = {},
            .samples = {},
            .sampled = std::nullopt,
            .inputs = {},
            .checks = {},
            .link = {1, 1, 300.5, 300.5}};
}

// Every kind of field the record has, the optional ones given and not.
Record everyKindOfField() {
    // The cabinet name holds markup and template braces, and `by` holds an apostrophe, so page
    // escaping covers both.
    Record r{.cabinet = "Line 4 & <b>B</b> {{record}}",
             .time = "2026-12-17T10:26:19Z",
             .version = "0.1",
             .by = "Ada O'Neil",
             .seconds = 0.3,
             .modules = {}};
    // Samples are kept but `sampled` is dropped, matching a record written before `sampled` was
    // kept.
    RecordModule before = answeredModule(); // as made before the readings were kept
    before.tag = "X3";
    before.sampled.reset();
    r.modules = {answeredModule(), silentModule(), before};
    return r;
}

TEST(RecordJson, ReadsBackEveryFieldAsWritten) {
    const Record record = everyKindOfField();
    // A record must read back equal, and writing it again must give the same bytes. This is why
    // the writer's layout can be compared as text in other tests.
    const std::string json = commission::recordJson(record);
    const auto read = commission::parseRecord(json);
    ASSERT_TRUE(read) << read.problem();
    EXPECT_TRUE(*read == record);
    EXPECT_EQ(commission::recordJson(*read), json);
    EXPECT_EQ(read->modules[1].type, std::nullopt);
    EXPECT_EQ(read->modules[1].outputs, std::nullopt);
    EXPECT_EQ(read->modules[2].sampled, std::nullopt);
    EXPECT_EQ(read->modules[0].samples[1][3], std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(read->modules[0].samples[2][4], std::numeric_limits<std::int32_t>::max());
}

// A figure kept to its decimals reads back as the very double it was, so that the page made
// again from the JSON shows the same digits.
TEST(RecordJson, KeptFiguresReadBackToTheSameDouble) {
    Record record;
    record.modules.resize(1);
    RecordModule& m = record.modules[0];
    m.samples.resize(1);
    m.sampled = commission::Sampling{1, 0};
    m.inputs.resize(device::kInputCount);
    std::uint64_t state = 12345;
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE(round);
        for (auto& figures : m.inputs) {
            // A fixed 64-bit linear congruential step, so every run draws the same 500 rounds of
            // values.
            state = state * 6364136223846793005u + 1442695040888963407u;
            // The top 32 bits are taken as a signed value, so the means cover both signs.
            const auto draw = static_cast<std::int32_t>(state >> 32);
            figures.mean = commission::keptAs(draw / 64.0, 2);
        }
        m.sampled->spanSeconds = commission::keptAs((state >> 40) / 1000.0 + 0.0005, 3);
        m.link.medianMs = commission::keptAs((state >> 20) / 3.0, 3);
        const auto read = commission::parseRecord(commission::recordJson(record));
        ASSERT_TRUE(read) << read.problem();
        ASSERT_TRUE(*read == record);
    }
}

// A record written before `sampled` was kept, in the documented layout.
TEST(RecordJson, ARecordWithoutTheNewerKeysReadsAndIsWrittenAsItWas) {
    // This record has no `sampled` key and gives seconds as 0.150.
    const std::string old =
        "{\"cabinet\": \"Old\",\n \"time\": \"2026-12-17T19:30:41Z\",\n \"version\": \"0.1\",\n"
        " \"by\": \"Ada\",\n \"seconds\": 0.150,\n \"modules\": [\n"
        "    {\"tag\": \"A1\", \"bus\": \"s\", \"address\": 1, \"status\": \"missing\", "
        "\"message\": \"no answer\", \"type\": null, \"revision\": null,\n"
        "     \"outputs\": null,\n     \"fields\": [],\n     \"inputs\": [],\n"
        "     \"checks\": [],\n     \"samples\": [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]],\n"
        "     \"link\": {\"exchanges\": 1, \"failures\": 1, \"median_ms\": 0.500, "
        "\"largest_ms\": 0.500}}]}\n";
    const auto read = commission::parseRecord(old);
    ASSERT_TRUE(read) << read.problem();
    EXPECT_FALSE(read->modules[0].sampled);
    EXPECT_EQ(read->seconds, 0.15);
    // The reader leaves `sampled` unset, and the writer omits it again, so the old text comes back
    // byte for byte.
    EXPECT_EQ(commission::recordJson(*read), old);
}

// The driver's counts join the link's figures; a record without them stays the record it was.
TEST(RecordJson, TheDriversCountsReadBackAndShowOnThePage) {
    Record record = everyKindOfField();
    // The eleven counts appear in the JSON in the order the search below spells out.
    record.modules[0].counts = commission::LinkCounts{41, 37, 2, 1, 2, 1, 40, 0, 7, 9, 3};
    const std::string json = commission::recordJson(record);
    const auto read = commission::parseRecord(json);
    ASSERT_TRUE(read) << read.problem();
    EXPECT_TRUE(*read == record);
    EXPECT_EQ(read->modules[1].counts, std::nullopt);
    EXPECT_EQ(commission::recordJson(*read), json);
    EXPECT_NE(json.find("\"counts\": {\"exchanges\": 41, \"answers\": 37, \"exceptions\": 2, "
                        "\"no_answers\": 1, \"crc_errors\": 2, \"bad_answers\": 1, "
                        "\"echoes\": 40, \"echo_mismatches\": 0, \"zero_led_answers\": 7, "
                        "\"leading_zeros\": 9, \"stray_bytes\": 3}"),
              std::string::npos)
        << json;

    const std::string page = commission::renderPage(record);
    // The first three counts (41, 37, 2) show as consecutive numeric cells on the page.
    EXPECT_NE(page.find("<td class=\"n\">41</td><td class=\"n\">37</td><td class=\"n\">2</td>"),
              std::string::npos);
    EXPECT_EQ(commission::verifyPage(page).check, commission::PageCheck::Ok);
    Record changed = record;
    changed.modules[0].counts->strayBytes = 4;
    EXPECT_NE(commission::renderPage(changed), page);
    changed.modules[0].counts.reset();
    // Without counts, the page is the same as the one for the record that never had them.
    EXPECT_EQ(commission::renderPage(changed), commission::renderPage(everyKindOfField()));

    std::string negative = json;
    const std::string stray = "\"stray_bytes\": 3";
    // Counts cannot be negative, and the refusal names the key.
    negative.replace(negative.find(stray), stray.size(), "\"stray_bytes\": -3");
    const auto refused = commission::parseRecord(negative);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.problem(), "the link's count 'stray_bytes' is below 0");
}

TEST(RecordJson, RefusesWhatItWouldNotHaveWritten) {
    const std::string good = commission::recordJson(everyKindOfField());
    // `good` with the first `what` replaced, or from there through the next `through` too.
    const auto with = [&](const std::string& what, const std::string& replacement,
                          const std::string& through = "") {
        std::string changed = good;
        const auto at = changed.find(what);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no " << what;
            return changed;
        }
        const auto end =
            through.empty() ? at + what.size() : changed.find(through, at) + through.size();
        return changed.replace(at, end - at, replacement);
    };
    // Each case checks that the problem message contains `says`, so the messages may carry more,
    // such as the byte offset.
    const struct {
        const char* what;
        std::string json;
        std::string says;
    } cases[] = {
        {"nothing", "", "the record ends early"},
        {"cut short", good.substr(0, good.size() / 2), "the record ends early"},
        {"text after it", good + "x", "the record is not JSON at byte"},
        {"a comment", "// made by hand\n" + good, "the record is not JSON at byte"},
        {"a byte that is not UTF-8", with("\"Ada", "\"\xff"), "the record is not JSON at byte"},
        {"a list", "[]", "an object expected where 'cabinet' belongs"},
        {"a module not an object", with("[\n    {", "[1, {"),
         "an object expected where 'tag' belongs"},
        {"no cabinet", with("\"cabinet\"", "\"kabinet\""), "'cabinet' is missing"},
        {"a cabinet that is no text", with("\"cabinet\": \"", "\"cabinet\": 5,", "\","),
         "'cabinet' is not a text"},
        {"seconds as a text", with("\"seconds\": 0.300", "\"seconds\": \"0.3\""),
         "'seconds' is not a number"},
        {"seconds beyond a double", with("\"seconds\": 0.300", "\"seconds\": 1e400"),
         "the record holds a number too large to read"},
        {"modules not a list", with("\"modules\": [", "\"modules\": 7, \"x\": ["),
         "'modules' is not a list"},
        {"a half address", with("\"address\": 2", "\"address\": 2.5"),
         "'address' is not a whole number"},
        {"an address beyond 32 bits", with("\"address\": 2", "\"address\": 4294967298"),
         "'address' is not a whole number"},
        {"a type as a text", with("\"type\": 18", "\"type\": \"18\""), "'type' is not a number"},
        {"five outputs", with("[2, 1, 0, 0, -128, 127]", "[2, 1, 0, 0, -128]"),
         "'outputs' does not hold six values"},
        {"outputs not a list", with("[2, 1, 0, 0, -128, 127]", "2"), "'outputs' is not a list"},
        {"differs as a number", with("\"differs\": true", "\"differs\": 1"),
         "'differs' is not true or false"},
        {"a channel that is none",
         with("\"channel\": \"AD11\", \"low\"", "\"channel\": \"AD12\", \"low\""),
         "no input is called 'AD12'"},
        {"inputs out of order", with("\"channel\": \"AD1\"", "\"channel\": \"AD2\""),
         "'inputs' is not in channel order"},
        {"two inputs", with("}, {\"channel\": \"AD2\"", "}", "\"max\": 11009}"),
         "'inputs' does not hold twelve channels"},
        {"a sample of eleven", with("[-5, 995, ", "[995, "),
         "a sample does not hold twelve values"},
        {"a reading not counted", with("\"readings\": 3", "\"readings\": 4"),
         "'sampled' counts 4 readings where 'samples' holds 3"},
        {"no median", with("\"median_ms\"", "\"middle_ms\""), "'median_ms' is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = commission::parseRecord(c.json);
        ASSERT_FALSE(read);
        EXPECT_NE(read.problem().find(c.says), std::string::npos) << read.problem();
    }
}

// Integers were always read by their value, not their spelling.
TEST(RecordJson, AWholeNumberReadsHoweverItIsSpelt) {
    const std::string good = commission::recordJson(everyKindOfField());
    for (const char* spelt : {"2.0", "2e0", "0.2e1"}) {
        SCOPED_TRACE(spelt);
        std::string json = good;
        // Both answered modules have address 2, so every occurrence is replaced. The search
        // resumes at the same offset, which is safe because no replacement spelling matches the
        // pattern again. The 13 is the length of "\"address\": 2,".
        for (auto at = json.find("\"address\": 2,"); at != std::string::npos;
             at = json.find("\"address\": 2,", at))
            json.replace(at, 13, std::string("\"address\": ") + spelt + ",");
        const auto read = commission::parseRecord(json);
        ASSERT_TRUE(read) << read.problem();
        EXPECT_EQ(read->modules[0].address, 2);
    }
}

TEST(RecordPage, IsAFunctionOfTheRecordAlone) {
    const Record record = everyKindOfField();
    const std::string page = commission::renderPage(record);
    // The page depends only on the record: the same page comes from a fresh record and from one
    // read back from its JSON.
    EXPECT_EQ(commission::renderPage(everyKindOfField()), page);
    EXPECT_EQ(commission::renderPage(*commission::parseRecord(commission::recordJson(record))),
              page);
    // The slots' names in the texts stay text.
    EXPECT_NE(page.find("Line 4 &amp; &lt;b&gt;B&lt;/b&gt; {{record}}</h1>"), std::string::npos);
    EXPECT_NE(page.find("<h2>X1 &lt;b&gt;&quot;one&quot;&lt;/b&gt; &amp; &#39;co&#39; {{tag}} "),
              std::string::npos);

    const struct {
        const char* what;
        std::function<void(Record&)> change;
    } changes[] = {
        {"the cabinet", [](Record& r) { r.cabinet += "!"; }},
        {"the time", [](Record& r) { r.time = "2026-12-17T10:26:20Z"; }},
        {"who made it", [](Record& r) { r.by = "Ada"; }},
        {"the seconds", [](Record& r) { r.seconds = 0.301; }},
        {"a status", [](Record& r) { r.modules[1].status = "failed"; }},
        {"a message", [](Record& r) { r.modules[0].message = "note"; }},
        {"a field's text", [](Record& r) { r.modules[0].fields[0].module = "8"; }},
        {"a field that differs no more", [](Record& r) { r.modules[0].fields[0].differs = false; }},
        {"an output", [](Record& r) { (*r.modules[0].outputs)[5] = 0; }},
        {"no outputs", [](Record& r) { r.modules[0].outputs.reset(); }},
        {"a sample", [](Record& r) { r.modules[0].samples[0][0] += 1; }},
        {"a mean", [](Record& r) { r.modules[0].inputs[3].mean += 0.01; }},
        {"a check", [](Record& r) { r.modules[0].checks[1].pass = true; }},
        {"the span", [](Record& r) { r.modules[0].sampled->spanSeconds = 0.152; }},
        {"no span kept", [](Record& r) { r.modules[0].sampled.reset(); }},
        {"the largest answer", [](Record& r) { r.modules[1].link.largestMs = 300.501; }},
    };
    // Each change must alter the page, and the altered page must still verify on its own.
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        Record changed = record;
        c.change(changed);
        const std::string other = commission::renderPage(changed);
        EXPECT_NE(other, page);
        EXPECT_EQ(commission::verifyPage(other).check, commission::PageCheck::Ok);
    }
}

TEST(RecordPage, VerifyNamesTheFirstCheckThatFails) {
    using commission::PageCheck;
    const std::string json = commission::recordJson(everyKindOfField());
    const std::string page = commission::renderPage(everyKindOfField());
    const std::string digest = commission::sha256Hex(json);
    const auto replaced = [&](const std::string& what, const std::string& by) {
        std::string changed = page;
        const auto at = changed.find(what);
        EXPECT_NE(at, std::string::npos) << what;
        return changed.replace(at, what.size(), by);
    };
    const std::string broken = "{\"cabinet\": 1}";
    // The record text is swapped for one that does not read, and the seal is recomputed for it.
    // The seal then matches, and only reading the record fails.
    const std::string resealed =
        replaced(commission::htmlEscaped(json), commission::htmlEscaped(broken))
            .replace(page.find(digest), digest.size(), commission::sha256Hex(broken));
    const struct {
        const char* what;
        std::string page;
        PageCheck check;
    } cases[] = {
        {"untouched", page, PageCheck::Ok},
        {"no record", replaced("<pre id=\"record\" hidden>", "<pre>"), PageCheck::NoRecord},
        {"markup in the record", replaced("&quot;cabinet&quot;", "<b>"), PageCheck::NoRecord},
        {"no seal", replaced("<code id=\"sha256\">", "<code>"), PageCheck::NoSeal},
        {"another seal", replaced(digest, std::string(64, '0')), PageCheck::SealDiffers},
        {"a record that does not read", resealed, PageCheck::RecordDoesNotRead},
        {"the markup", replaced("<h3>Link</h3>", "<h3>link</h3>"), PageCheck::PageDiffers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto verdict = commission::verifyPage(c.page);
        EXPECT_EQ(verdict.check, c.check);
        // The digest is reported only for a page whose record reads, whether the markup matches or
        // not.
        if (c.check == PageCheck::Ok || c.check == PageCheck::PageDiffers) {
            EXPECT_EQ(verdict.digest, digest);
        }
    }
    EXPECT_EQ(commission::verifyPage(resealed).problem, "'cabinet' is not a text");
}

// Pages made by earlier builds, which the page made now must match byte for byte: one of every
// kind of field and status, one from before the readings were kept.
TEST(RecordPage, PagesMadeBeforeStillVerify) {
    // These pages come from earlier builds and must match what renderPage makes now, byte for
    // byte.
    for (const std::string& path :
         {std::string(COMMISSION_RECORDS_DIR) + "/every-kind-of-field.html",
          std::string(VORD_RECORDS_DIR) + "/made-before-readings-were-kept.html"}) {
        SCOPED_TRACE(path);
        const auto verdict = commission::verifyPage(testing_support::readText(path));
        EXPECT_EQ(verdict.check, commission::PageCheck::Ok) << verdict.problem;
    }
}

// Buses that refuse the link: every module is asked in the order of its bus, fails with the
// driver's words, and the progress says so bus by bus.
plan::LoadedCabinet unreachableCabinet() {
    plan::LoadedCabinet loaded;
    loaded.cabinet.name = "Dead";
    // Both buses point at port 1 on the loopback address, so every module fails, and the message
    // names that address.
    loaded.cabinet.buses = {{"a", "tcp:127.0.0.1:1", 1}, {"b", "tcp:127.0.0.1:1", 1}};
    for (const auto& [tag, bus] :
         {std::pair{"X1", "a"}, std::pair{"X2", "b"}, std::pair{"X3", "a"}}) {
        plan::CabinetModule module;
        module.tag = tag;
        module.bus = bus;
        // Addresses 1, 2 and 3 follow the order of listing. X1 and X3 share bus "a", and X2 is
        // alone on "b".
        module.address = static_cast<int>(loaded.cabinet.modules.size()) + 1;
        loaded.cabinet.modules.push_back(module);
        // One empty configuration is added per module.
        loaded.configurations.emplace_back();
    }
    return loaded;
}

struct Steps {
    std::mutex mutex;
    std::vector<std::string> seen;
    // Each step is recorded as "<bus index> <tag> <index>/<count>", or "<bus index> done" when a
    // bus finishes.
    commission::RecordProgress progress() {
        return {[this](const commission::RecordStep& s) {
                    const std::lock_guard lock(mutex);
                    seen.push_back(std::to_string(s.bus) +
                                   (s.done ? " done"
                                           : " " + s.tag + " " + std::to_string(s.index) + "/" +
                                                 std::to_string(s.count)));
                },
                {},
                std::chrono::milliseconds(100)};
    }
    // Steps are filtered by the first character, which identifies a bus only while the index has a
    // single digit.
    std::vector<std::string> ofBus(char bus) {
        std::vector<std::string> out;
        for (const auto& s : seen)
            if (s[0] == bus)
                out.push_back(s);
        return out;
    }
};

using RecordTaking = RegisteredDriver;

TEST_F(RecordTaking, AsksEveryModuleOfEveryBusAndTellsWhereEachBusIs) {
    const plan::LoadedCabinet loaded = unreachableCabinet();
    commission::RecordChoices choices;
    choices.by = "tester";
    choices.seconds = 0.12345;
    Steps steps;
    // The stop callback always returns false, so every module is asked.
    const Record record =
        commission::takeRecord(choices, loaded, steps.progress(), [] { return false; });
    EXPECT_EQ(record.cabinet, "Dead");
    EXPECT_EQ(record.by, "tester");
    EXPECT_EQ(record.version, kVordVersion);
    // The 0.12345 seconds chosen are kept as 0.123.
    EXPECT_EQ(record.seconds, 0.123);
    ASSERT_EQ(record.modules.size(), 3u);
    for (std::size_t m = 0; m < 3; ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(record.modules[m].tag, loaded.cabinet.modules[m].tag);
        EXPECT_EQ(record.modules[m].bus, loaded.cabinet.modules[m].bus);
        EXPECT_EQ(record.modules[m].address, static_cast<int>(m) + 1);
        EXPECT_EQ(record.modules[m].status, "failed");
        EXPECT_NE(record.modules[m].message.find("127.0.0.1:1"), std::string::npos)
            << record.modules[m].message;
    }
    EXPECT_EQ(commission::modulesToLookAt(record), 3u);
    // Bus 0 ("a") asks X1 and then X3 as 0/2 and 1/2 before it is done, while bus 1 asks only X2.
    EXPECT_EQ(steps.ofBus('0'), (std::vector<std::string>{"0 X1 0/2", "0 X3 1/2", "0 done"}));
    EXPECT_EQ(steps.ofBus('1'), (std::vector<std::string>{"1 X2 0/1", "1 done"}));
}

TEST_F(RecordTaking, AsksNothingOnceToldToStop) {
    Steps steps;
    // Stop returns true from the start, so no module is asked.
    const Record record =
        commission::takeRecord({}, unreachableCabinet(), steps.progress(), [] { return true; });
    ASSERT_EQ(record.modules.size(), 3u);
    // Every module is still listed, but none has a status.
    for (const auto& m : record.modules)
        EXPECT_EQ(m.status, "");
    // Each bus reports only that it is done.
    EXPECT_EQ(steps.ofBus('0'), (std::vector<std::string>{"0 done"}));
    EXPECT_EQ(steps.ofBus('1'), (std::vector<std::string>{"1 done"}));
}

} // namespace
