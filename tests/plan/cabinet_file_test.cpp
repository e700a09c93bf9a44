// The cabinet file: what a good one reads as, how each fault is named by file and line, and
// that a cabinet printed reads back as itself.

#include "TempDir.h"
#include "TextFiles.h"
#include "device/ConfigurationImage.h"
#include "plan/Cabinet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using testing_support::TempDir;
using testing_support::writeText;

namespace {

// A configuration file with every field, comtout set apart from the rest; `replace` swaps one
// whole line (from 1) for another.
std::string configurationText(int replace = 0, const std::string& with = {}) {
    // Every field text starts as 0, and field 2, comtout, is set to 1000 so that one value can be
    // found in the packed image.
    plan::FieldTexts texts;
    texts.fill(u"0");
    texts[2] = u"1000"; // comtout
    std::string text =
        plan::configurationFileText({2, "tcp:192.0.2.10:502", "now", {18, 1}}, texts);
    if (replace == 0)
        return text;
    std::istringstream lines(text);
    std::string out, line;
    // Lines count from 1, so replace = 7 swaps the seventh line; every line, replaced or not, gets
    // its newline back.
    for (int number = 1; std::getline(lines, line); ++number)
        out += (number == replace ? with : line) + "\n";
    return out;
}

// A cabinet's lines stand where the parse found them; a round trip compares the rest.
plan::Cabinet withoutLines(plan::Cabinet cabinet) {
    // A bus's or module's line is where its table heading stood, which differs between a
    // hand-written file and a printed one, so a round trip zeroes it before comparing.
    for (auto& bus : cabinet.buses)
        bus.line = 0;
    for (auto& module : cabinet.modules)
        module.line = 0;
    return cabinet;
}

class CabinetFile : public testing::Test {
protected:
    void SetUp() override {
        // The folder must exist before writeText can put x3.conf into it.
        std::filesystem::create_directory(directory.file("golden"));
        writeText(directory.file("golden/x3.conf"), configurationText());
        writeText(directory.file("x5.conf"), configurationText());
    }

    // The good cabinet, line by line, with lines replaced as a case asks (numbers from 1).
    std::string cabinetText(const std::vector<std::pair<int, std::string>>& edits = {}) const {
        // The edits and the expected messages count by the numbers in the trailing comments; the
        // second module's configuration is absolute, built from the TempDir's path.
        std::vector<std::string> lines = {
            R"(name = "Line 4, cabinet B")",                         // 1
            "",                                                      // 2
            "[buses.rs485-1]",                                       // 3
            R"(connection = "serialPort:/dev/ttyUSB0/38400/8/2")",   // 4
            "",                                                      // 5
            "[buses.gateway]",                                       // 6
            R"(connection = "tcp:192.0.2.10:502")",                  // 7
            "",                                                      // 8
            "[[modules]]",                                           // 9
            R"(tag = "X3.4"  # where it sits)",                      // 10
            R"(bus = "rs485-1")",                                    // 11
            "address = 2",                                           // 12
            R"(configuration = "golden/x3.conf")",                   // 13
            "type = 18",                                             // 14
            "revision = 1",                                          // 15
            "outputs = [0, 1, -1, 127, -128, 5]",                    // 16
            "inputs = { AD5 = [-10, 10], AD0 = [3800, 4200] }",      // 17
            "",                                                      // 18
            "[[modules]]",                                           // 19
            R"(tag = "X3.5")",                                       // 20
            R"(bus = "gateway")",                                    // 21
            "address = 2",                                           // 22
            "configuration = \"" + directory.file("x5.conf") + "\"", // 23
        };
        // at() throws on a number outside 1 to 23 instead of writing past the end of the vector.
        for (const auto& [number, text] : edits)
            lines.at(number - 1) = text;
        std::string out;
        for (const std::string& line : lines)
            out += line + "\n";
        return out;
    }

    std::string cabinetPath() const { return directory.file("cabinet.toml"); }

    TempDir directory;
};

TEST_F(CabinetFile, AGoodFileReadsAsTheCabinetItDescribes) {
    writeText(cabinetPath(), cabinetText());
    const auto loaded = plan::loadCabinet(cabinetPath());
    ASSERT_TRUE(loaded) << loaded.problem();
    const plan::Cabinet& cabinet = loaded->cabinet;
    EXPECT_EQ(cabinet.name, "Line 4, cabinet B");
    EXPECT_EQ(cabinet.path, cabinetPath());

    // In the file's order, not the keys' order.
    const std::vector<plan::CabinetBus> buses = {
        {"rs485-1", "serialPort:/dev/ttyUSB0/38400/8/2", 3},
        {"gateway", "tcp:192.0.2.10:502", 6},
    };
    // The third value is the line of the bus's table heading, 3 and 6.
    EXPECT_EQ(cabinet.buses, buses);

    ASSERT_EQ(cabinet.modules.size(), 2u);
    plan::CabinetModule x34;
    x34.tag = "X3.4";
    x34.bus = "rs485-1";
    x34.address = 2;
    x34.configuration = "golden/x3.conf";
    // configuration keeps the text as written, while configurationPath is resolved against the
    // cabinet file's directory.
    x34.configurationPath = directory.file("golden/x3.conf");
    x34.type = 18;
    x34.revision = 1;
    x34.outputs = {0, 1, -1, 127, -128, 5};
    // The file gives AD5 before AD0, but inputs are kept ordered by channel, each as channel, low,
    // high.
    x34.inputs = {{0, 3800, 4200}, {5, -10, 10}}; // by channel
    // 9 is the line of this module's [[modules]] heading, not of its tag.
    x34.line = 9;
    EXPECT_EQ(cabinet.modules[0], x34);

    plan::CabinetModule x35;
    x35.tag = "X3.5";
    x35.bus = "gateway";
    x35.address = 2; // the same address on another bus
    x35.configuration = directory.file("x5.conf");
    // An absolute configuration path resolves to itself; type, revision, outputs and inputs stay
    // at their defaults because the file gives none.
    x35.configurationPath = x35.configuration;
    x35.line = 19;
    EXPECT_EQ(cabinet.modules[1], x35);

    // Each module's configuration, read and packed without the flash-store signature.
    ASSERT_EQ(loaded->configurations.size(), 2u);
    for (const auto& planned : loaded->configurations) {
        EXPECT_EQ(planned.file.texts[2], u"1000");
        // comtout is 1000, which is 0x03E8, and the image holds it low byte first at the field's
        // offset: 0xE8, then 0x03.
        const int comtout = device::configurationFields()[2].offset;
        EXPECT_EQ(planned.image[comtout], 0xE8);
        EXPECT_EQ(planned.image[comtout + 1], 0x03);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(planned.image[device::kFlashStoreSignatureOffset + k], 0);
    }
}

TEST_F(CabinetFile, EachFaultIsNamedByFileAndLine) {
    writeText(directory.file("golden/bad-line.conf"), configurationText(7, "comtout 1000"));
    writeText(directory.file("golden/too-big.conf"), configurationText(7, "comtout = 70000"));
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> edits;
        std::string expected; // the start of the message, after the directory
    };
    const Case cases[] = {
        {"a TOML syntax error", {{10, R"(tag = "X3.4)"}}, "cabinet.toml:10: column 12: a text"},
        {"an unknown key at the top",
         {{2, "colour = \"grey\""}},
         "cabinet.toml:2: unknown key 'colour'"},
        {"an unknown key of a bus",
         {{5, "speed = 9600"}},
         "cabinet.toml:5: bus 'rs485-1': unknown key 'speed'"},
        {"an unknown key of a module",
         {{18, "adress = 3"}},
         "cabinet.toml:18: module 'X3.4': unknown key 'adress'"},
        {"no name", {{1, ""}}, "cabinet.toml: the cabinet has no name"},
        {"a bus without a connection",
         {{7, ""}},
         "cabinet.toml:6: bus 'gateway' has no connection"},
        {"a module without an address", {{12, ""}}, "cabinet.toml:9: module 'X3.4' has no address"},
        {"a module without a tag", {{20, ""}}, "cabinet.toml:19: a module has no tag"},
        {"an empty tag",
         {{20, R"(tag = "")"}},
         "cabinet.toml:20: a module's tag must not be empty"},
        {"an address as a string",
         {{12, R"(address = "2")"}},
         "cabinet.toml:12: module 'X3.4': address must be an integer, not a string"},
        {"the name as a number",
         {{1, "name = 4"}},
         "cabinet.toml:1: name must be a string, not an integer"},
        {"modules as one table",
         {{9, "[modules]"}, {19, "[other]"}},
         "cabinet.toml:9: modules must be an array of tables"},
        {"an address above 247",
         {{12, "address = 300"}},
         "cabinet.toml:12: module 'X3.4': address 300 is outside 1 to 247"},
        {"address 0, the broadcast",
         {{12, "address = 0"}},
         "cabinet.toml:12: module 'X3.4': address 0: 0 is no module's address: on a serial line "
         "it is the broadcast, which no module answers, and behind a TCP gateway it names the "
         "gateway itself; give the module's own address, 1 to 247"},
        {"a type beyond a byte",
         {{14, "type = 256"}},
         "cabinet.toml:14: module 'X3.4': type 256 is outside 0 to 255"},
        {"an output beyond a signed byte",
         {{16, "outputs = [0, 0, 0, 128, 0, 0]"}},
         "cabinet.toml:16: module 'X3.4': output DA3 128 is outside -128 to 127"},
        {"five outputs",
         {{16, "outputs = [0, 0, 0, 0, 0]"}},
         "cabinet.toml:16: module 'X3.4': outputs has 5 values; there are 6 outputs, DA0 to DA5"},
        {"an output on a line of its own",
         {{16, "outputs = [0, 0, 0, 0,"}, {17, "  1.5, 0]"}},
         "cabinet.toml:17: module 'X3.4': output DA4 must be an integer, not a floating-point"},
        {"an input range reversed",
         {{17, "inputs = { AD0 = [4200, 3800] }"}},
         "cabinet.toml:17: module 'X3.4': AD0 range 4200 to 3800 is reversed"},
        {"an input that is not there",
         {{17, "inputs = { AD12 = [0, 1] }"}},
         "cabinet.toml:17: module 'X3.4': unknown key 'AD12' in inputs (the inputs are AD0 to "
         "AD11)"},
        {"an input bound beyond 32 bits",
         {{17, "inputs = { AD1 = [0, 2147483648] }"}},
         "cabinet.toml:17: module 'X3.4': AD1 high 2147483648 is outside -2147483648 to "
         "2147483647"},
        {"an input range of one number",
         {{17, "inputs = { AD1 = [0] }"}},
         "cabinet.toml:17: module 'X3.4': AD1 must be [low, high], two integers, not an array of "
         "1"},
        {"a connection the driver refuses",
         {{4, R"(connection = "serialPort:/dev/ttyUSB0/38401/8/2")"}},
         "cabinet.toml:4: bus 'rs485-1': the connection text 'serialPort:/dev/ttyUSB0/38401/8/2' "
         "names no link: the baud rate is not one the serial line can be set to"},
        {"a connection field the driver does not know",
         {{4, R"(connection = "tcp:192.0.2.10:502/pause=100")"}},
         "cabinet.toml:4: bus 'rs485-1': the connection text 'tcp:192.0.2.10:502/pause=100' names "
         "no link: \"pause=100\" is no field of a link; the fields are gap=<ms> and echo=on, off "
         "or auto; the accepted forms are "},
        {"an unknown bus",
         {{21, R"(bus = "rs485-2")"}},
         "cabinet.toml:21: module 'X3.5': no bus 'rs485-2' (the buses are rs485-1, gateway)"},
        {"two modules at one address of a bus",
         {{21, R"(bus = "rs485-1")"}},
         "cabinet.toml:22: modules 'X3.4' and 'X3.5' are both at address 2 on bus 'rs485-1'"},
        {"a tag twice",
         {{20, R"(tag = "X3.4")"}},
         "cabinet.toml:20: tag 'X3.4' is given again (first on line 10)"},
        {"of two faults, the earlier in the file",
         {{12, "address = 300"}, {7, R"(connection = "tcp:192.0.2.10")"}},
         "cabinet.toml:7: bus 'gateway': the connection text"},
        {"a configuration file that is not there",
         {{13, R"(configuration = "golden/none.conf")"}},
         "golden/none.conf: cannot read: No such file or directory"},
        {"a configuration file that is a folder",
         {{13, R"(configuration = "golden")"}},
         "golden: cannot read: Is a directory"},
        {"a configuration file with a bad line",
         {{13, R"(configuration = "golden/bad-line.conf")"}},
         "golden/bad-line.conf:7: expected 'name = text'"},
        {"a configuration value its rule refuses",
         {{13, R"(configuration = "golden/too-big.conf")"}},
         "golden/too-big.conf:7: comtout: 70000 is outside its range 0 to 65535"},
    };
    // Each case rewrites the same cabinet.toml, so nothing from the previous case stays in it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = cabinetText(c.edits);
        writeText(cabinetPath(), content);
        const auto loaded = plan::loadCabinet(cabinetPath());
        // ASSERT_FALSE ends the whole test at the first case that loads, and prints the content
        // that did.
        ASSERT_FALSE(loaded) << content;
        // Every message starts with a path under the TempDir, either the cabinet file's own or a
        // configuration file resolved beside it, so 'golden/none.conf' is expected as the
        // directory plus that text.
        const std::string expected = directory.path() + "/" + c.expected;
        // Only the start is compared, because some messages go on, such as the list that follows
        // 'the accepted forms are '.
        EXPECT_EQ(loaded.problem().substr(0, expected.size()), expected)
            << "whole message: " << loaded.problem();
    }
}

TEST_F(CabinetFile, ACabinetFileThatCannotBeReadIsNamed) {
    // No cabinet.toml has been written, so loading fails at reading and names the file with the
    // system's reason.
    const auto loaded = plan::loadCabinet(cabinetPath());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.problem(), cabinetPath() + ": cannot read: No such file or directory");
}

TEST(CabinetConfigurationPath, ARelativePathStandsBesideTheCabinetFile) {
    struct Case {
        const char* cabinet;
        const char* configuration;
        const char* resolved;
    };
    // A bare file name adds no directory, so the configuration stays as written; an absolute
    // configuration path is kept; '..' is joined as text and not collapsed.
    const Case cases[] = {
        {"cabinet.toml", "golden/x3.conf", "golden/x3.conf"},
        {"site/cabinet.toml", "golden/x3.conf", "site/golden/x3.conf"},
        {"/etc/site/cabinet.toml", "../x3.conf", "/etc/site/../x3.conf"},
        {"/etc/site/cabinet.toml", "/srv/x3.conf", "/srv/x3.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cabinet) + " and " + c.configuration);
        // This is the smallest cabinet that parses: a name, one bus with a connection, and one
        // module with a tag, bus and address; the second argument is the path the text is taken to
        // come from.
        const auto cabinet = plan::parseCabinet(
            std::string("name = \"n\"\n[buses.b]\nconnection = \"tcp:h:1\"\n[[modules]]\n") +
                "tag = \"t\"\nbus = \"b\"\naddress = 1\nconfiguration = \"" + c.configuration +
                "\"\n",
            c.cabinet);
        ASSERT_TRUE(cabinet) << cabinet.problem();
        EXPECT_EQ(cabinet->modules.at(0).configurationPath, c.resolved);
    }
}

TEST_F(CabinetFile, APrintedCabinetReadsBackAsItself) {
    const auto good = plan::parseCabinet(cabinetText(), cabinetPath());
    ASSERT_TRUE(good) << good.problem();

    // Texts TOML must escape or quote, and a module with nothing optional.
    plan::Cabinet awkward = *good;
    // The name mixes a quote, a backslash, a tab, a newline, the control characters 0x01 and 0x7F
    // and a non-ASCII letter, so the printer's escaping is tested for each kind of character.
    awkward.name = "Linka \"č. 4\"\\\t\n\x01\x7F end";
    // A dot and quotes in a bus name mean its table key must be quoted, or TOML would split it at
    // the dot into two keys.
    awkward.buses[1].name = "the gateway.\"main\"";
    // The module follows the renamed bus, or the reparse would stop at an unknown bus.
    awkward.modules[1].bus = awkward.buses[1].name;
    awkward.modules[1].tag = "X3.5 [left]";
    awkward.modules[0].configuration = "golden/x#3 'odd'.conf";
    // configurationPath is set as parsing would resolve it, so the round trip can compare it too.
    awkward.modules[0].configurationPath = directory.file(awkward.modules[0].configuration);

    for (const plan::Cabinet& cabinet : {*good, awkward}) {
        SCOPED_TRACE(cabinet.name);
        const std::string text = plan::cabinetText(cabinet);
        const auto again = plan::parseCabinet(text, cabinetPath());
        ASSERT_TRUE(again) << again.problem() << "\n" << text;
        // Printing need not keep the hand-written layout, so lines are zeroed before the cabinets
        // are compared.
        EXPECT_EQ(withoutLines(*again), withoutLines(cabinet)) << text;
        // Printing the reparsed cabinet gives the same text again, so the printed form is stable
        // after one round.
        EXPECT_EQ(plan::cabinetText(*again), text);
    }
}

} // namespace
