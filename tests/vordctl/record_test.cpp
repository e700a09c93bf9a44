// vordctl record against a cabinet of two real simulated buses, a pseudo-terminal and a
// gateway, and --verify on the page it writes.

#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"
#include "commission/RecordJson.h"
#include "commission/RecordPage.h"
#include "commission/Sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using testing_support::readText;
using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

// The simulator's inputs are 1000 * output(k mod 6) + k: with DA0 = 4, AD0 reads 4000 and AD6
// 4006, and each other channel k reads k.
struct TwoBuses {
    // Two simulators each serve modules 1 and 2, one on a pseudo-terminal and one over TCP; the
    // connection takes the gateway's port from tcpPort(), not from the argument.
    TwoBuses() : serial({"--address", "1,2"}), gateway({"--tcp", "0", "--address", "1,2"}) {}

    // Any letter other than 's' gives the gateway's TCP connection.
    std::string connection(char bus) const {
        return bus == 's' ? "serialPort:" + serial.pty() + "/38400/8/2"
                          : "tcp:127.0.0.1:" + std::to_string(gateway.tcpPort());
    }
    // s1 and s2 on the serial bus, t1 and t2 on the gateway, each to hold golden.conf and to
    // read AD0 in range; t2 is asked for the ranges `t2` instead.
    std::string cabinet(const std::string& name, const std::string& t2) const {
        // Builds one bus table per letter and four module tables, s1, s2, t1 and t2. Every
        // module's outputs set DA0 to 4, so AD0 reads 4000 and falls inside [3900, 4100]. With the
        // fixture's ranges, t2 also asks AD1 for [100, 200], which its reading of 1 misses.
        std::string text = "name = \"" + name + "\"\n";
        for (const char bus : {'s', 't'})
            text +=
                std::string("\n[buses.") + bus + "]\nconnection = \"" + connection(bus) + "\"\n";
        for (const char bus : {'s', 't'})
            for (int address = 1; address <= 2; ++address)
                text += std::string("\n[[modules]]\ntag = \"") + bus + std::to_string(address) +
                        "\"\nbus = \"" + bus + "\"\naddress = " + std::to_string(address) +
                        "\nconfiguration = \"golden.conf\"\ntype = 18\nrevision = 1\n" +
                        "outputs = [4, 0, 0, 0, 0, 0]\ninputs = " +
                        (bus == 't' && address == 2 ? t2 : "{ AD0 = [3900, 4100] }") + "\n";
        return text;
    }
    SimulatorProcess serial, gateway;
    TempDir directory;
};

// The status the record's JSON gives the module of `tag`.
std::string statusOf(const std::string& json, const std::string& tag) {
    // [^\n]* keeps the match on the tag's own line, so a status from another module's row cannot
    // be taken; a tag with no row gives "none".
    std::smatch m;
    const std::regex row("\\{\"tag\": \"" + tag + "\", [^\\n]*\"status\": \"([a-z-]+)\"");
    return std::regex_search(json, m, row) ? std::string(m[1]) : std::string("none");
}

class Record : public testing::Test {
protected:
    // Each test starts from golden.conf read off the serial bus. A copy with every "ansdelay = 0"
    // set to 7 is then written to module 2 of that bus, so s2 no longer holds its file.
    void SetUp() override {
        ASSERT_TRUE(buses.serial.ready() && buses.gateway.ready());
        golden = buses.directory.file("golden.conf");
        const auto read = runVordctl({"-c", buses.connection('s'), "read", "-o", golden});
        ASSERT_EQ(read.status, 0) << read.err;
        // s2 holds another answer delay than its file, t2 is asked for a range AD1 misses.
        std::string changed =
            std::regex_replace(readText(golden), std::regex("ansdelay = 0"), "ansdelay = 7");
        writeText(buses.directory.file("changed.conf"), changed);
        // -a 2 sends the changed file to module 2 of the serial bus alone.
        const auto write = runVordctl({"-c", buses.connection('s'), "-a", "2", "write",
                                       buses.directory.file("changed.conf")});
        ASSERT_EQ(write.status, 0) << write.err;
    }
    // Each call overwrites cabinet.toml in the shared directory, so a test holds one cabinet at a
    // time.
    std::string cabinetFile(const std::string& name) {
        const std::string path = buses.directory.file("cabinet.toml");
        writeText(path, buses.cabinet(name, "{ AD0 = [3900, 4100], AD1 = [100, 200] }"));
        return path;
    }
    TwoBuses buses;
    std::string golden;
};

// The cabinet name and the --by name carry &, <, > and an apostrophe, which lets the test check
// escaping in both the JSON and the page.
TEST_F(Record, MarksTheDifferingModuleAndTheInputOutOfRangeAndVerifies) {
    const std::string cabinet = cabinetFile("Line 4 & <b>B</b>");
    const std::string page = buses.directory.file("record.html");
    const std::string json = buses.directory.file("record.json");
    const auto made = runVordctl(
        {"record", cabinet, "-o", page, "--json", json, "--seconds", "0.3", "--by", "Ada O'Neil"});
    // Status 1 over four modules: s2 differs, and t2 has AD1 out of range.
    ASSERT_EQ(made.status, 1) << made.out << made.err; // two to look at
    EXPECT_NE(made.out.find("2 modules ok, 2 to look at"), std::string::npos) << made.out;

    const std::string record = readText(json);
    EXPECT_EQ(statusOf(record, "s1"), "ok") << record;
    EXPECT_EQ(statusOf(record, "s2"), "differs");
    EXPECT_EQ(statusOf(record, "t1"), "ok");
    EXPECT_EQ(statusOf(record, "t2"), "inputs-out-of-range");
    EXPECT_NE(record.find("{\"name\": \"ansdelay\", \"module\": \"7\", \"file\": \"0\", "
                          "\"differs\": true}"),
              std::string::npos);
    // Searching again from at + 1 counts overlapping occurrences too.
    const auto occurrences = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // Exactly one field is marked differing in the whole record: s2's ansdelay, 7 on the module
    // against 0 in the file.
    EXPECT_EQ(occurrences(record, "\"differs\": true"), 1u) << "only s2's ansdelay differs";
    // t2's ranges come in the cabinet's order: AD0 at 4000 passes and AD1 at 1 fails.
    EXPECT_NE(record.find("{\"channel\": \"AD0\", \"low\": 3900, \"high\": 4100, \"pass\": "
                          "true}, {\"channel\": \"AD1\", \"low\": 100, \"high\": 200, \"pass\": "
                          "false}"),
              std::string::npos);
    // AD6 reads a steady 1000 * 4 + 6 = 4006, so minimum, mean and maximum agree, and the mean is
    // shown with two decimals.
    EXPECT_NE(record.find("{\"channel\": \"AD6\", \"min\": 4006, \"mean\": 4006.00, \"max\": "
                          "4006}"),
              std::string::npos);
    EXPECT_NE(record.find("\"by\": \"Ada O'Neil\""), std::string::npos);
    // The time is UTC to the second, with a trailing Z.
    EXPECT_TRUE(std::regex_search(record, std::regex("\"time\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:"
                                                     "\\d\\d:\\d\\dZ\"")));
    std::smatch exchanges;
    ASSERT_TRUE(std::regex_search(
        record, exchanges, std::regex("\"link\": \\{\"exchanges\": (\\d+), \"failures\": 0")));
    // At least three exchanges per record, with no failure among them.
    EXPECT_GE(std::stoi(exchanges[1]), 3); // the configuration, the outputs, the samples

    const std::string html = readText(page);
    EXPECT_NE(html.find("2 modules ok"), std::string::npos);
    EXPECT_NE(html.find("<li>s2: differs</li>"), std::string::npos);
    EXPECT_NE(html.find("<li>t2: inputs-out-of-range</li>"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"fail\">fail</td>"), std::string::npos);
    // 4 modules times 12 channels gives 48 polylines.
    EXPECT_EQ(occurrences(html, "<polyline"), 4u * 12u); // every channel of every module
    // A single table row is marked differing, matching the single differing field in the JSON.
    EXPECT_EQ(occurrences(html, "<tr class=\"differs\">"), 1u);
    // In the page, & becomes &amp;, angle brackets become &lt; and &gt;, and the apostrophe
    // becomes &#39;.
    EXPECT_NE(html.find("Line 4 &amp; &lt;b&gt;B&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(html.find("Ada O&#39;Neil"), std::string::npos);
    // The page carries its own print style and has no script, and no link, source or url() to
    // anything outside it.
    EXPECT_NE(html.find("@page { size: A4"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_FALSE(std::regex_search(html, std::regex("https?:|src=|url\\(")));

    // The untouched page verifies with status 0, and the report names its path.
    const auto verified = runVordctl({"record", "--verify", page});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find(page + ": ok"), std::string::npos) << verified.out;
}

// Each case flips one byte of the page. Verify must refuse it, naming SHA-256 when the digest
// itself changed, and otherwise saying the page is not the one its record makes.
TEST_F(Record, VerifyFailsOnAnyChangedByte) {
    const std::string cabinet = cabinetFile("Cabinet B");
    const std::string page = buses.directory.file("record.html");
    const auto made = runVordctl({"record", cabinet, "-o", page, "--seconds", "0.1"});
    ASSERT_EQ(made.status, 1) << made.err;
    const std::string html = readText(page);
    // seal is the offset of the digest's first character, so seal + 3 lands inside the hex string.
    const auto seal =
        html.find("<code id=\"sha256\">") + std::string("<code id=\"sha256\">").size();
    // Searching for "Cabinet B" from this offset finds the name inside the embedded record, not
    // any earlier copy in the markup.
    const auto record = html.find("<pre id=\"record\" hidden>");
    const struct {
        const char* where;
        std::size_t at;
        const char* says;
    } cases[] = {
        {"the hash", seal + 3, "SHA-256"},
        {"the record's cabinet name", html.find("Cabinet B", record), "SHA-256"},
        {"a status in the markup", html.find("<li>s2: differs</li>") + 4, "not the one its record"},
        {"the style", html.find("@page"), "not the one its record"},
        {"after the page", html.size() - 1, "not the one its record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // Guards each offset, including one built from a failed find, before it is used as an
        // index.
        ASSERT_LT(c.at, html.size());
        std::string changed = html;
        // Writing 'x' unless the byte already is 'x' makes every case change exactly one byte.
        changed[c.at] = changed[c.at] == 'x' ? 'y' : 'x';
        const std::string copy = buses.directory.file("changed.html");
        writeText(copy, changed);
        const auto verified = runVordctl({"record", "--verify", copy});
        EXPECT_EQ(verified.status, 1);
        EXPECT_NE(verified.err.find(c.says), std::string::npos) << verified.err;
        // A refused page prints nothing on standard output.
        EXPECT_EQ(verified.out, "");
    }
}

// A record made to say otherwise, sealed again with its own digest, still does not make the page.
TEST_F(Record, VerifyFailsOnARecordChangedAndSealedAgain) {
    const std::string page = buses.directory.file("record.html");
    const std::string json = buses.directory.file("record.json");
    ASSERT_EQ(runVordctl({"record", cabinetFile("Cabinet B"), "-o", page, "--json", json,
                          "--seconds", "0.1"})
                  .status,
              1);
    const std::string record = readText(json);
    std::string html = readText(page);
    // The page embeds the --json output HTML-escaped, so that same escaped text can be found and
    // swapped.
    ASSERT_NE(html.find(commission::htmlEscaped(record)), std::string::npos)
        << "the page carries the record --json writes";
    const std::string claimed =
        std::regex_replace(record, std::regex("\"status\": \"differs\""), "\"status\": \"ok\"");
    ASSERT_NE(claimed, record);
    html.replace(html.find(commission::htmlEscaped(record)), commission::htmlEscaped(record).size(),
                 commission::htmlEscaped(claimed));
    // The old record's 64-character hex digest is replaced by the claimed record's, so the seal
    // agrees with the altered record.
    html.replace(html.find(commission::sha256Hex(record)), 64, commission::sha256Hex(claimed));
    writeText(page, html);
    const auto verified = runVordctl({"record", "--verify", page});
    EXPECT_EQ(verified.status, 1);
    // The markup, still drawn from the old record, is not what the claimed record makes, so verify
    // refuses the page.
    EXPECT_NE(verified.err.find("not the one its record makes"), std::string::npos) << verified.err;
}

TEST_F(Record, AHostileTagIsShownAsText) {
    // Only t1's tag changes, and s2 and t2 still need looking at, hence status 1.
    std::string text = readText(cabinetFile("Cabinet B"));
    text = std::regex_replace(text, std::regex("tag = \"t1\""),
                              "tag = \"<script>alert(1)</script> & co\"");
    const std::string cabinet = buses.directory.file("hostile.toml");
    writeText(cabinet, text);
    const std::string page = buses.directory.file("record.html");
    const auto made = runVordctl({"record", cabinet, "-o", page, "--seconds", "0.1"});
    ASSERT_EQ(made.status, 1) << made.err;
    const std::string html = readText(page);
    // The tag appears only escaped, and the page carrying it still verifies.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; co"), std::string::npos);
    EXPECT_EQ(runVordctl({"record", "--verify", page}).status, 0);
}

// Known SHA-256 digests of the empty string and of "abc", in lowercase hex.
TEST(RecordSeal, IsTheSha256OfTheBytes) {
    EXPECT_EQ(commission::sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(commission::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RecordInput, BadInputsAreRefusedAndNothingIsWritten) {
    TempDir directory;
    const std::string cabinet = directory.file("cabinet.toml");
    // A cabinet whose buses is a number rather than a table is refused with status 2, and the
    // message carries the cabinet's path.
    writeText(cabinet, "name = \"x\"\nbuses = 3\n");
    const std::string page = directory.file("record.html");
    writeText(directory.file("not-a-page.html"), "<html>nothing here</html>");
    // Sealed as a page is, but no record.
    writeText(directory.file("sealed.html"), "<code id=\"sha256\">" +
                                                 commission::sha256Hex("{\"a\": 1}") +
                                                 "</code><pre id=\"record\" hidden>{&quot;a&quot;: "
                                                 "1}</pre>");
    // Status 2 goes with bad arguments or an unreadable cabinet, status 1 with a page verify
    // cannot accept; each message must contain says.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string says;
    } cases[] = {
        {{"record", cabinet, "-o", page}, 2, cabinet},
        {{"record", directory.file("missing.toml"), "-o", page}, 2, "missing.toml"},
        {{"record", cabinet}, 2, "needs -o PAGE"},
        {{"record", cabinet, "-o", page, "--seconds", "0"}, 2, "--seconds"},
        {{"record", cabinet, "-o", page, "--seconds", "1e3"}, 2, "--seconds"},
        {{"record", "--verify", page, "-o", page}, 2, "--verify"},
        {{"record", "--verify", directory.file("not-a-page.html")}, 1, "no record"},
        {{"record", "--verify", directory.file("missing.html")}, 1, "cannot read"},
        {{"record", "--verify", directory.file("sealed.html")}, 1, "'cabinet' is missing"},
    };
    for (const auto& c : cases) {
        // The trace shows the second argument and, where there is one, the third.
        SCOPED_TRACE(c.arguments[1] + " " + (c.arguments.size() > 2 ? c.arguments[2] : ""));
        const auto ran = runVordctl(c.arguments);
        EXPECT_EQ(ran.status, c.status) << ran.err;
        EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
    }
    // No case may leave the page behind.
    EXPECT_FALSE(std::filesystem::exists(page));
}

// Both the page's and the JSON's directory are checked first, giving status 1 and a message naming
// nowhere; no page is written even where its own directory exists.
TEST_F(Record, AMissingDirectoryIsRefusedBeforeAnyModuleIsAsked) {
    const std::string cabinet = cabinetFile("Cabinet B");
    const std::string page = buses.directory.file("nowhere/record.html");
    const std::string json = buses.directory.file("nowhere/record.json");
    const struct {
        std::vector<std::string> arguments;
    } cases[] = {
        {{"record", cabinet, "-o", page}},
        {{"record", cabinet, "-o", buses.directory.file("record.html"), "--json", json}},
    };
    for (const auto& c : cases) {
        const auto ran = runVordctl(c.arguments);
        EXPECT_EQ(ran.status, 1);
        EXPECT_NE(ran.err.find("nowhere does not exist"), std::string::npos) << ran.err;
    }
    EXPECT_FALSE(std::filesystem::exists(buses.directory.file("record.html")));
}

} // namespace

namespace {

// A module that answers every request 1.5 s late, on a bus beside one that answers at once,
// both sampled for 1 s: the slow one is read once, its span the reading's own time; the fast
// one as often as 1 s holds 50 ms.
TEST(RecordSampling, IsByTimeAndTheRecordSaysHowManyReadingsOverWhatSpan) {
    // The slow module answers 1.5 s late, and --timeout 4000 lets that answer still count.
    SimulatorProcess slow({"--address", "1", "--fault", "late=1500"});
    SimulatorProcess fast({"--address", "1"});
    ASSERT_TRUE(slow.ready() && fast.ready());
    const TempDir directory;
    const std::string golden = directory.file("golden.conf");
    // golden.conf comes from the fast module, and both modules in the cabinet name it.
    ASSERT_EQ(
        runVordctl({"-c", "serialPort:" + fast.pty() + "/38400/8/2", "read", "-o", golden}).status,
        0);
    std::string cabinet = "name = \"Paced\"\n";
    // Buses are named slow and fast, and each holds one module at address 1, tagged like its bus.
    for (const auto* sim : {&slow, &fast})
        cabinet += std::string("[buses.") + (sim == &slow ? "slow" : "fast") +
                   "]\nconnection = \"serialPort:" + sim->pty() + "/38400/8/2\"\n";
    for (const char* bus : {"slow", "fast"})
        cabinet += std::string("[[modules]]\ntag = \"") + bus + "\"\nbus = \"" + bus +
                   "\"\naddress = 1\nconfiguration = \"golden.conf\"\n";
    writeText(directory.file("cabinet.toml"), cabinet);
    const std::string page = directory.file("record.html");
    const std::string json = directory.file("record.json");
    const auto made = runVordctl({"record", directory.file("cabinet.toml"), "-o", page, "--json",
                                  json, "--seconds", "1", "--timeout", "4000"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    const auto record = commission::parseRecord(readText(json));
    ASSERT_TRUE(record) << record.problem();
    ASSERT_EQ(record->modules.size(), 2u);
    // Rows follow the cabinet's order, slow first.
    const auto& slowRow = record->modules[0];
    const auto& fastRow = record->modules[1];
    ASSERT_TRUE(slowRow.sampled && fastRow.sampled);
    // The slow module's single reading outlasts the 1 s window, so its span is at least 1.5 s.
    EXPECT_EQ(slowRow.sampled->readings, 1);
    EXPECT_EQ(slowRow.samples.size(), 1u);
    EXPECT_GE(slowRow.sampled->spanSeconds, 1.5);
    // readings must equal the number of samples kept; one per 50 ms over 1 s gives at most 20.
    EXPECT_EQ(fastRow.sampled->readings, static_cast<int>(fastRow.samples.size()));
    EXPECT_GE(fastRow.sampled->readings, 1);
    EXPECT_LE(fastRow.sampled->readings, 20); // one each 50 ms of the second
    EXPECT_GE(fastRow.sampled->spanSeconds, 0.95);

    const std::string html = readText(page);
    // One reading gives the singular heading, and the fast row's heading uses its own count.
    EXPECT_NE(html.find("<h3>Inputs, 1 reading over "), std::string::npos);
    EXPECT_NE(
        html.find("<h3>Inputs, " + std::to_string(fastRow.sampled->readings) + " readings over "),
        std::string::npos)
        << html;
    // The sampling time is printed with three decimals.
    EXPECT_NE(html.find("inputs sampled for 1.000 s a module"), std::string::npos);
    EXPECT_EQ(runVordctl({"record", "--verify", page}).status, 0);
}

// A page made before the readings were kept still is the page its record makes.
TEST(RecordSampling, ARecordMadeBeforeTheReadingsWereKeptStillVerifies) {
    // A page kept from before readings were recorded must still verify, and its heading still
    // speaks of samples.
    const std::string page = std::string(VORD_RECORDS_DIR) + "/made-before-readings-were-kept.html";
    const auto verified = runVordctl({"record", "--verify", page});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find(": ok, the page is the one its record makes"), std::string::npos);
    const std::string html = readText(page);
    EXPECT_NE(html.find(" samples</h3>"), std::string::npos);

    // A count that is not the samples' is refused.
    commission::Record record;
    // A minimal record with two samples and Sampling{2, 0.1} parses. Changing readings to 3 must
    // be refused, with a message naming both counts.
    record.cabinet = "c";
    record.modules.resize(1);
    record.modules[0].samples.resize(2);
    record.modules[0].sampled = commission::Sampling{2, 0.1};
    const std::string json = commission::recordJson(record);
    EXPECT_TRUE(commission::parseRecord(json));
    const std::string wrong =
        std::regex_replace(json, std::regex("\"readings\": 2"), "\"readings\": 3");
    const auto refused = commission::parseRecord(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.problem(), "'sampled' counts 3 readings where 'samples' holds 2");
}

} // namespace
