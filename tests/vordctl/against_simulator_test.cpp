// vordctl as a technician runs it, against the real simulator over Modbus TCP; the modules'
// bytes are checked with a libmodbus client of the test's own.

#include "ModuleBytes.h"
#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"
#include "device/Blocks.h"

#include <gtest/gtest.h>

#include <bit>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::readText;
using testing_support::moduleBytes;
using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

// The configuration image starts at this holding register. 64 registers from here hold its 128
// bytes.
constexpr int kConfigurationRegister = 1000;

// Each Bus is its own simulator on a free TCP port, with the given addresses. A flash directory,
// when given, receives module-N.bin files on a stored clone.
struct Bus {
    explicit Bus(const std::string& addresses, const std::string& flash = {})
        : simulator(flash.empty() ? std::vector<std::string>{"--tcp", "0", "--address", addresses}
                                  : std::vector<std::string>{"--tcp", "0", "--address", addresses,
                                                             "--flash", flash}) {}
    // The connection string has the form the program takes with -c.
    std::string connection() const {
        return "tcp:127.0.0.1:" + std::to_string(simulator.tcpPort());
    }
    SimulatorProcess simulator;
};

// These are the module's bytes as read by the test's own client. Tests expect 130 of them, the
// 128-byte image and two more.
std::vector<std::uint8_t> moduleBytes(const Bus& bus, int unit) {
    return testing_support::moduleBytes(bus.simulator.tcpPort(), unit);
}

void putImage(const Bus& bus, int unit, const std::vector<std::uint8_t>& image) {
    // The client connects straight to the simulator's port, bypassing the program.
    const auto client = testing_support::connectTcp(bus.simulator.tcpPort(), unit);
    ASSERT_TRUE(client);
    std::uint16_t registers[64];
    // Each register packs two image bytes, the lower index in the low half. For example, bytes
    // 0x34, 0x12 give 0x1234. The image must hold at least 128 bytes.
    for (int i = 0; i < 64; ++i)
        registers[i] = static_cast<std::uint16_t>(image[2 * i] | image[2 * i + 1] << 8);
    // modbus_write_registers returns the number of registers written, so 64 means the whole image
    // went in.
    ASSERT_EQ(modbus_write_registers(client.get(), kConfigurationRegister, 64, registers), 64);
}

void putBits(std::vector<std::uint8_t>& image, int offset, int width, std::uint32_t bits) {
    // The lowest byte of `bits` comes first. For example, 4464 (0x1170) at offset 2 gives 0x70,
    // then 0x11.
    for (int i = 0; i < width; ++i)
        image[offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Every field at an edge of what it holds: 255 in the byte fields, 16-bit extremes in comtout
// and tflt, the smallest and largest singles of both signs and values whose display rounds twice.
std::vector<std::uint8_t> edgeImage() {
    // Bytes 0 and 1 are single bytes and 2 to 3 a 16-bit field. Bytes 4 to 7 stay zero, 8 to 103
    // hold 24 four-byte singles, and 104 to 127 hold twelve 16-bit filters.
    std::vector<std::uint8_t> image(128);
    putBits(image, 0, 1, 255);
    putBits(image, 1, 1, 255);
    putBits(image, 2, 2, 0xFFFF);
    const std::uint32_t singles[24] = {0x00000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF,
                                       0x80000001, 0x3DCCCCCD, 0x6042713B, 0x38D1B717, 0x38D1B718,
                                       0x58635FAA, 0x5A0E1BCA, 0x4B800001, 0xC0200000, 0x3A83126F,
                                       0x42F6E979, 0x80800000, 0x00000000, 0x3F800000, 0x4B7FFFFF,
                                       0xCB000001, 0x1E3CE508, 0x7F000000, 0x800FFFFF};
    // Single k lies at 8 + 4k. Later tests place AD5.lo at 28 (k = 5) and AD0.hi at 56 (k = 12).
    for (int k = 0; k < 24; ++k)
        putBits(image, 8 + 4 * k, 4, singles[k]);
    const std::uint32_t filters[12] = {0,  1,   0x7FFF, 0x8000, 0xFFFF, 0xFFFE,
                                       10, 255, 256,    0x1234, 0xFF00, 0x00FF};
    for (int k = 0; k < 12; ++k)
        putBits(image, 104 + 2 * k, 2, filters[k]);
    return image;
}

std::string replaceLine(std::string text, const std::string& from, const std::string& to) {
    // The search is for a whole line between newlines, so a line that merely contains `from` is
    // not hit. The file's first line can never match.
    const auto at = text.find("\n" + from + "\n");
    EXPECT_NE(at, std::string::npos) << from;
    // Only the first match is replaced. An empty `to` leaves a blank line, and a missing line
    // fails the test and returns the text unchanged.
    return at == std::string::npos ? text : text.replace(at + 1, from.size(), to);
}

// Writes `file`, read by vordctl from a module of its own holding the edge values with no answer
// delay (so that a silent module's wait dominates a clone) and no signature; the 128 bytes that
// writing it sets, empty when it could not be made.
std::vector<std::uint8_t> cloneFile(const std::string& file) {
    auto image = edgeImage();
    // The returned image, with these bytes cleared, is what a module written from the file must
    // hold byte for byte.
    image[0] = 0;
    for (int i = 4; i < 8; ++i)
        image[i] = 0;
    // This simulator exists only while the file is made. The file outlives it.
    const Bus source("1");
    if (!source.simulator.ready())
        return {};
    putImage(source, 1, image);
    if (runVordctl({"-c", source.connection(), "read", "-o", file}).status != 0)
        return {};
    return image;
}

class AgainstSimulator : public ::testing::Test {
protected:
    // Each test gets its own runtime directory, so the program's and simulators' runtime files
    // stay in the test's temporary directory.
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", directory.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

    TempDir directory;
};

} // namespace

TEST_F(AgainstSimulator, EdgeValuesSurviveReadWriteBetweenTwoModulesAndDiffTellsTheirFields) {
    const Bus first("3");
    const Bus second("5");
    // The two modules are on separate simulators, so the file is the only thing carrying the
    // configuration between them.
    ASSERT_TRUE(first.simulator.ready() && second.simulator.ready());
    const auto edges = edgeImage();
    putImage(first, 3, edges);
    const std::string file = directory.file("cabinet.conf");

    // With -o the configuration goes to the file, and nothing to standard output.
    const auto read = runVordctl({"-c", first.connection(), "-a", "3", "read", "-o", file});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "");
    const auto write = runVordctl({"-c", second.connection(), "-a", "5", "write", file});
    ASSERT_EQ(write.status, 0) << write.err;

    const auto from = moduleBytes(first, 3);
    const auto to = moduleBytes(second, 5);
    // The module's bytes are 130: the 128-byte image and two more.
    ASSERT_EQ(from.size(), 130u);
    for (int i = 0; i < 128; ++i) {
        // Bytes 4 to 7 are left out of the comparison.
        if (i >= 4 && i < 8)
            continue;
        EXPECT_EQ(from[i], edges[i]) << "byte " << i;
        EXPECT_EQ(to[i], from[i]) << "byte " << i;
    }

    // diff against a module that holds what the file says prints "same" and ends with status 0.
    const auto same = runVordctl({"-c", second.connection(), "-a", "5", "diff", file});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "same\n");

    const std::string original = readText(file);
    // The line is kept as the program wrote it, so the expected diff output can quote it verbatim.
    const auto line = original.find("\nAD7.hi = ");
    ASSERT_NE(line, std::string::npos);
    const std::string shown =
        original.substr(line + 1, original.find('\n', line + 1) - line - 1); // "AD7.hi = …"
    const std::string changed = directory.file("changed.conf");
    writeText(changed, replaceLine(original, shown, "AD7.hi = 1.5"));
    const auto different = runVordctl({"-c", second.connection(), "-a", "5", "diff", changed});
    EXPECT_EQ(different.status, 1) << different.err;
    // Output is the file's header, the module's header, then the differing line, file first and
    // module second.
    EXPECT_EQ(different.out, "--- " + changed + "\n+++ module 5 on " + second.connection() +
                                 "\n-AD7.hi = 1.5\n+" + shown + "\n");

    // With no connection, diff compares two files and names both in the header.
    const auto files = runVordctl({"diff", file, changed});
    EXPECT_EQ(files.status, 1);
    EXPECT_EQ(files.out, "--- " + file + "\n+++ " + changed + "\n-" + shown + "\n+AD7.hi = 1.5\n");
    EXPECT_EQ(runVordctl({"diff", file, file}).out, "same\n");
}

TEST_F(AgainstSimulator, AFileWithAFaultIsRefusedWithItsLineAndNothingIsWritten) {
    const Bus bus("2");
    ASSERT_TRUE(bus.simulator.ready());
    const std::string good = directory.file("good.conf");
    // A freshly read file serves as the base that every case edits.
    ASSERT_EQ(runVordctl({"-c", bus.connection(), "-a", "2", "read", "-o", good}).status, 0);
    const std::string text = readText(good);
    // Every refused write and clone must leave these bytes as they are.
    const auto before = moduleBytes(bus, 2);

    struct Case {
        std::string name;
        std::string content;
        std::string where; // ":LINE" or ""
        std::string message;
    };
    // The file as read: four header lines, then ansdelay on line 5 and AD0.lo on line 9.
    const Case cases[] = {
        {"missing field", replaceLine(text, "AD4.hi = 10", ""), "", "field 'AD4.hi' is missing"},
        {"two fields missing",
         replaceLine(replaceLine(text, "AD4.hi = 10", ""), "comspeed = 4", "# comspeed = 4"), "",
         "field 'comspeed' is missing (and 1 more)"},
        {"unknown name", text + "AD12.lo = 1\n", ":47", "unknown field 'AD12.lo'"},
        {"repeated name", text + "comtout = 5\n", ":47",
         "field 'comtout' is given again (first on line 7)"},
        {"refused integer", replaceLine(text, "ansdelay = 0", "ansdelay = 1 0"), ":5",
         "ansdelay: '1 0' is not a valid integer value"},
        {"refused tflt", replaceLine(text, "AD11.tflt = 10", "AD11.tflt = 0x"), ":46",
         "AD11.tflt: '0x' is not a valid integer value"},
        {"refused real", replaceLine(text, "AD3.lo = 0", "AD3.lo = 1,5"), ":12",
         "AD3.lo: '1,5' is not a valid floating point value (the file's decimal separator is a "
         "full stop)"},
        {"real beyond a single", replaceLine(text, "AD2.hi = 10", "AD2.hi = 1E39"), ":24",
         "AD2.hi: Floating point overflow"},
        {"empty value", replaceLine(text, "AD0.lo = 0", "AD0.lo ="), ":9",
         "AD0.lo: '' is not a valid floating point value"},
        {"no equals sign", replaceLine(text, "AD0.lo = 0", "AD0.lo 0"), ":9",
         "expected 'name = text'"},
        {"empty file", "", "", "no fields in the file"},
        {"comments only", "# nothing yet\n\n", "", "no fields in the file"},
        {"not UTF-8", "# caf\xe9\n" + text, ":1", "not UTF-8 text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file("bad.conf");
        writeText(path, c.content);
        // write names the file with ":LINE" where the fault has a line. Faults of the file as a
        // whole, such as a missing field, carry none.
        const auto write = runVordctl({"-c", bus.connection(), "-a", "2", "write", path});
        EXPECT_EQ(write.status, 1);
        EXPECT_EQ(write.out, "");
        EXPECT_EQ(write.err, "vordctl write: " + path + c.where + ": " + c.message + "\n");
        // clone checks the file first, with the same message, before touching any module.
        const auto clone = runVordctl({"-c", bus.connection(), "clone", path, "2"});
        EXPECT_EQ(clone.status, 1);
        EXPECT_EQ(clone.err, "vordctl clone: " + path + c.where + ": " + c.message + "\n");
        EXPECT_EQ(moduleBytes(bus, 2), before);
    }
    // A file that cannot be opened is named without a line number, with the system's error text.
    const auto missing = runVordctl({"-c", bus.connection(), "-a", "2", "write", "/nonexistent"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "vordctl write: cannot read /nonexistent: No such file or directory\n");
}

TEST_F(AgainstSimulator, AFileToleratesCommentsBlankLinesAndWindowsLineEnds) {
    const Bus bus("2");
    ASSERT_TRUE(bus.simulator.ready());
    const std::string good = directory.file("good.conf");
    ASSERT_EQ(runVordctl({"-c", bus.connection(), "-a", "2", "read", "-o", good}).status, 0);
    // A UTF-8 byte order mark, a comment, and CRLF line ends come first, then a blank line after
    // every line of the file.
    std::string edited = "\xEF\xBB\xBF# kept by hand\r\n";
    std::istringstream lines(readText(good));
    for (std::string line; std::getline(lines, line);) {
        // Extra spaces, a tab and a trailing comment around a value must all be accepted.
        if (line == "comtout = 1000")
            line = "  comtout\t=  2000   # doubled for the long cable";
        if (line == "AD5.lo = 0")
            line = "AD5.lo = -0.25";
        edited += line + "\r\n\r\n";
    }
    const std::string path = directory.file("edited.conf");
    writeText(path, edited);
    const auto write = runVordctl({"-c", bus.connection(), "-a", "2", "write", path});
    ASSERT_EQ(write.status, 0) << write.err;
    const auto bytes = moduleBytes(bus, 2);
    // comtout is the 16-bit field at bytes 2 to 3, low byte first.
    EXPECT_EQ(bytes[2] | bytes[3] << 8, 2000);
    // AD5.lo is single 5, at bytes 8 + 4×5 = 28 to 31, low byte first.
    EXPECT_EQ(std::bit_cast<float>(static_cast<std::uint32_t>(bytes[28] | bytes[29] << 8 |
                                                              bytes[30] << 16 | bytes[31] << 24)),
              -0.25f);
    // The comments, blank lines and spacing do not count as differences.
    EXPECT_EQ(runVordctl({"-c", bus.connection(), "-a", "2", "diff", path}).out, "same\n");
}

TEST_F(AgainstSimulator, AReadThatFailsLeavesTheEarlierBackupAsItWas) {
    const Bus bus("2");
    ASSERT_TRUE(bus.simulator.ready());
    // A directory of its own: the runtime directory's locks live beside it.
    const std::string beside = directory.file("backups");
    std::filesystem::create_directory(beside);
    // The earlier backup holds text no read would produce, so any change to it shows.
    const std::string backup = beside + "/backup.conf";
    writeText(backup, "# the earlier backup\n");
    // Address 4 has no module on this bus, so the read fails after its 100 ms timeout.
    const auto read =
        runVordctl({"-c", bus.connection(), "-a", "4", "--timeout", "100", "read", "-o", backup});
    EXPECT_EQ(read.status, 1);
    EXPECT_TRUE(read.err.starts_with("vordctl read: ")) << read.err;
    EXPECT_NE(read.err.find("did not answer within 100 ms"), std::string::npos) << read.err;
    EXPECT_EQ(readText(backup), "# the earlier backup\n");
    // The backups directory must hold only the backup, so no temporary file of the failed read is
    // left in it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(beside),
                            std::filesystem::directory_iterator()),
              1); // no temporary file left either
}

TEST_F(AgainstSimulator, ReadAsJsonCarriesTheHeaderAndEveryField) {
    const Bus bus("2");
    ASSERT_TRUE(bus.simulator.ready());
    // With --json and no -o, the configuration goes to standard output.
    const auto read = runVordctl({"-c", bus.connection(), "-a", "2", "read", "--json"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(read.out.starts_with("{\n  \"address\": 2,\n  \"connection\": \"" +
                                     bus.connection() + "\",\n"))
        << read.out;
    // The two bytes after the image appear under their own key. Every field value is written as a
    // string.
    EXPECT_NE(read.out.find("\"bytes128to129\": \"1201\""), std::string::npos);
    EXPECT_NE(read.out.find("\"comtout\": \"1000\",\n"), std::string::npos);
    // AD11.tflt is the last field and closes the object.
    EXPECT_NE(read.out.find("\"AD11.tflt\": \"10\"\n  }\n}\n"), std::string::npos);
}

TEST_F(AgainstSimulator, ScanFindsExactlyTheModulesOnTheBus) {
    const Bus bus("2,7,9");
    ASSERT_TRUE(bus.simulator.ready());
    // Each address that answers is printed on its own line, in order.
    const auto scan = runVordctl(
        {"-c", bus.connection(), "scan", "--from", "1", "--to", "12", "--timeout", "50"});
    EXPECT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(scan.out, "2\n7\n9\n");
    EXPECT_EQ(scan.err, "");
    // --timeout is accepted before the command as well as after it.
    const auto none =
        runVordctl({"-c", bus.connection(), "--timeout", "50", "scan", "--from", "3", "--to", "6"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    // A scan that finds nothing ends with status 1 and names the range and the timeout.
    EXPECT_EQ(none.err, "vordctl scan: no module answered at addresses 3 to 6 within 50 ms\n");
}

TEST_F(AgainstSimulator, CloneReportsTheMissingModuleAndConfiguresTheOthers) {
    // The flash directory is the test's own directory, where a stored clone leaves module-N.bin
    // files.
    const Bus bus("2,7,9", directory.path());
    ASSERT_TRUE(bus.simulator.ready());
    const std::string file = directory.file("cabinet.conf");
    const auto image = cloneFile(file);
    ASSERT_FALSE(image.empty());

    const auto clone =
        runVordctl({"-c", bus.connection(), "--timeout", "100", "clone", file, "2", "7", "5", "9"});
    EXPECT_EQ(clone.status, 1);
    EXPECT_EQ(clone.out, "address  result  message\n"
                         "      2  ok\n"
                         "      7  ok\n"
                         "      5  failed  Writing block 1, bytes 0 to 127: module 5 on " +
                             bus.connection().substr(4) +
                             " did not answer within 100 ms; check the module's address, its line "
                             "settings and the wiring, or look for it with 'vordctl scan'\n"
                             "      9  ok\n");
    // The summary on standard error counts the modules that failed out of all those asked.
    EXPECT_EQ(clone.err, "vordctl clone: 1 of 4 modules did not take " + file + "\n");
    for (int unit : {2, 7, 9}) {
        SCOPED_TRACE("module " + std::to_string(unit));
        const auto bytes = moduleBytes(bus, unit);
        // The first 128 bytes of each module that took the file equal the image cloneFile
        // returned.
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 128), image);
    }
    // A clone without --flash leaves no module-N.bin files.
    EXPECT_FALSE(std::filesystem::exists(directory.file("module-2.bin")));
    const auto stored =
        runVordctl({"-c", bus.connection(), "clone", file, "2", "7", "9", "--flash"});
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.err, "");
    for (int unit : {2, 7, 9})
        EXPECT_TRUE(
            std::filesystem::exists(directory.file("module-" + std::to_string(unit) + ".bin")))
            << unit;
}

TEST_F(AgainstSimulator, OutputsAreSentByTheWindowsRulesAndInputsReadBack) {
    const Bus bus("2");
    ASSERT_TRUE(bus.simulator.ready());
    // "$1" is taken as a hexadecimal number, as "$10000" is read as 65536 in the range test.
    const auto outputs = runVordctl(
        {"-c", bus.connection(), "-a", "2", "outputs", "-2", "2", "-128", "127", "0", "$1"});
    ASSERT_EQ(outputs.status, 0) << outputs.err;
    // The simulator wires output k mod 6 back to input k as 1000 × output + k.
    const auto inputs = runVordctl({"-c", bus.connection(), "-a", "2", "inputs"});
    ASSERT_EQ(inputs.status, 0) << inputs.err;
    // Outputs -2, 2, -128, 127, 0 and 1 give, for example, AD2 = 1000 × -128 + 2 = -127998 and AD6
    // = 1000 × -2 + 6 = -1994.
    EXPECT_EQ(inputs.out, "AD0 = -2000\nAD1 = 2001\nAD2 = -127998\nAD3 = 127003\nAD4 = 4\n"
                          "AD5 = 1005\nAD6 = -1994\nAD7 = 2007\nAD8 = -127992\nAD9 = 127009\n"
                          "AD10 = 10\nAD11 = 1011\n");
    const auto csv = runVordctl({"-c", bus.connection(), "-a", "2", "inputs", "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto newline = csv.out.find('\n');
    // The CSV form has a header of a time column and the twelve inputs, followed by the reading's
    // row.
    EXPECT_EQ(csv.out.substr(0, newline), "time,AD0,AD1,AD2,AD3,AD4,AD5,AD6,AD7,AD8,AD9,AD10,AD11");
    EXPECT_TRUE(csv.out.ends_with(",-2000,2001,-127998,127003,4,1005,-1994,2007,-127992,127009,10,"
                                  "1011\n"))
        << csv.out;
}

TEST_F(AgainstSimulator, TraceHoldsEveryRequestAndAnswerAsTheSimulatorSeesThem) {
    SimulatorProcess simulator({"--tcp", "0", "--address", "4", "--trace"});
    ASSERT_TRUE(simulator.ready());
    const std::string connection = "tcp:127.0.0.1:" + std::to_string(simulator.tcpPort());
    const std::string trace = directory.file("trace.log");
    writeText(trace, "earlier line\n"); // a trace file is added to, never replaced
    // --trace is accepted after the command as well as before it.
    const auto read = runVordctl({"-c", connection, "-a", "4", "--trace", trace, "read"});
    ASSERT_EQ(read.status, 0) << read.err;
    const auto outputs = runVordctl(
        {"-c", connection, "-a", "4", "outputs", "1", "2", "3", "4", "5", "6", "--trace", trace});
    ASSERT_EQ(outputs.status, 0) << outputs.err;

    std::istringstream lines(readText(trace));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "earlier line");
    // Ours sends (tx) what the simulator receives (rx), and the other way round; after the time
    // stamp the lines are the same.
    int count = 0;
    // Each of the two runs makes one request and takes one answer, so the trace gets exactly four
    // new lines.
    for (const char* direction : {"tx", "rx", "tx", "rx"}) {
        SCOPED_TRACE(count);
        ASSERT_TRUE(std::getline(lines, line));
        const auto theirs = simulator.nextLine(std::chrono::seconds(5));
        ASSERT_TRUE(theirs);
        // A stamp like "12:34:56.789" fills columns 0 to 11. " tcp tx " or " tcp rx " follows at
        // column 12.
        ASSERT_GT(line.size(), 13u);
        EXPECT_EQ(line[2], ':');
        EXPECT_EQ(line[8], '.');
        EXPECT_EQ(line.substr(12, 8), std::string(" tcp ") + direction + " ");
        const std::string mirrored = std::string(" tcp ") + (direction[0] == 't' ? "rx" : "tx");
        EXPECT_EQ(theirs->substr(12, 8), mirrored + " ");
        // Past column 20 the two sides log the same frame text.
        EXPECT_EQ(line.substr(20), theirs->substr(20));
        ++count;
    }
    // The last line is the answer to the outputs command, the write of six registers.
    EXPECT_NE(line.find("| unit 4, 10 write multiple registers, block 3, offset 48, length 6"),
              std::string::npos)
        << line;
    EXPECT_FALSE(std::getline(lines, line)) << line;

    // A trace path inside a directory that does not exist stops the command before any request.
    const auto unwritable =
        runVordctl({"-c", connection, "--trace", directory.file("no/such/dir"), "read"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.err, "vordctl read: cannot write " + directory.file("no/such/dir") +
                                  ": No such file or directory\n");
}

TEST_F(AgainstSimulator, AWriteThatDoesNotReadBackAsWrittenFailsAndNamesTheField) {
    // The second request is the read-back; byte 9 of its TCP answer is the first data byte,
    // the high half of register 1000: comspeed.
    SimulatorProcess simulator({"--tcp", "0", "--address", "2", "--fault", "flip=9@2"});
    ASSERT_TRUE(simulator.ready());
    const std::string connection = "tcp:127.0.0.1:" + std::to_string(simulator.tcpPort());
    // The file comes from a clean simulator, so only the write on the faulty one sees the flipped
    // byte.
    const Bus clean("2");
    ASSERT_TRUE(clean.simulator.ready());
    const std::string file = directory.file("factory.conf");
    ASSERT_EQ(runVordctl({"-c", clean.connection(), "-a", "2", "read", "-o", file}).status, 0);

    const auto write = runVordctl({"-c", connection, "-a", "2", "write", file});
    EXPECT_EQ(write.status, 1);
    EXPECT_EQ(write.out, "");
    // The read-back mismatch is reported with the name of the field that differs.
    EXPECT_EQ(write.err,
              "vordctl write: The module holds other values than written, in comspeed\n");
}

TEST_F(AgainstSimulator, AValueTheWindowCannotShowFailsTheReadAsInTheWindow) {
    const Bus bus("2");
    ASSERT_TRUE(bus.simulator.ready());
    auto image = edgeImage();
    putBits(image, 56, 4, 0x7F800000); // AD0.hi infinite: shown, but no text rule takes it back
    putImage(bus, 2, image);
    const std::string file = directory.file("infinite.conf");
    ASSERT_EQ(runVordctl({"-c", bus.connection(), "-a", "2", "read", "-o", file}).status, 0);
    // The infinite value is written to the file as "INF".
    EXPECT_NE(readText(file).find("\nAD0.hi = INF\n"), std::string::npos);
    const auto write = runVordctl({"-c", bus.connection(), "-a", "2", "write", file});
    EXPECT_EQ(write.status, 1);
    EXPECT_EQ(write.err, "vordctl write: " + file +
                             ":22: AD0.hi: 'INF' is not a valid floating point value\n");

    putBits(image, 56, 4, 0x7F800001); // a signalling not-a-number: the window fails to show it
    putImage(bus, 2, image);
    const std::string unreadable = directory.file("signalling.conf");
    const auto read = runVordctl({"-c", bus.connection(), "-a", "2", "read", "-o", unreadable});
    EXPECT_EQ(read.status, 1);
    EXPECT_EQ(read.err, "vordctl read: AD0.hi: Invalid floating point operation\n");
    // A read that fails leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(unreadable));
}

namespace {

// The real program with its standard output on a pipe, read line by line while it runs.
class Watching {
public:
    explicit Watching(std::vector<std::string> arguments) {
        int pipeEnds[2];
        // If the pipe cannot be made, no child is started. pid_ and out_ then stay at -1.
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        // In the child, dup2 puts the pipe on standard output. dup2 clears close-on-exec on the
        // copy, so standard output survives execv while the original pipe ends close. Standard
        // error is left as it was.
        if (pid_ == 0) {
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            std::vector<char*> argv;
            // VORDCTL_EXECUTABLE becomes argv[0] and the path execv runs. If execv fails, the
            // child ends with status 127.
            arguments.insert(arguments.begin(), VORDCTL_EXECUTABLE);
            for (auto& a : arguments)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        // The parent closed its write end above, so a read here sees end of file once the child
        // has gone.
        out_ = pipeEnds[0];
    }
    // A child not already reaped through stop() is killed and waited for here, so none outlives
    // the test.
    ~Watching() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

    std::optional<std::string> nextLine() {
        for (;;) {
            // Complete lines already buffered are returned first, with the newline removed.
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            pollfd ready{out_, POLLIN, 0};
            // An empty optional is returned after 10 s of silence, on a poll error, or (via the
            // read below) at end of file. Bytes after the last newline are never returned as a
            // line.
            if (::poll(&ready, 1, 10000) <= 0)
                return std::nullopt;
            char buffer[512];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0)
                return std::nullopt;
            // A read may end in the middle of a line. The remainder waits in pending_ for the next
            // call.
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The wait status after `signal`.
    int stop(int signal) {
        ::kill(pid_, signal);
        // The status is -1 if waitpid fails. After this the destructor does not signal the process
        // again.
        int status = -1;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    // pending_ holds bytes read past the last complete line.
    std::string pending_;
};

} // namespace

TEST_F(AgainstSimulator, WatchingTheInputsGoesOnUntilInterruptedAndThenEndsCleanly) {
    const Bus bus("2");
    ASSERT_TRUE(bus.simulator.ready());
    // "--watch 20" with "--csv" prints a header, then one row per reading until interrupted.
    Watching watch({"-c", bus.connection(), "-a", "2", "inputs", "--watch", "20", "--csv"});
    EXPECT_EQ(watch.nextLine(), "time,AD0,AD1,AD2,AD3,AD4,AD5,AD6,AD7,AD8,AD9,AD10,AD11");
    // RFC 3339 with the date and the zone, so that a spreadsheet or a log tool places it.
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (int reading = 0; reading < 3; ++reading) {
        const auto line = watch.nextLine();
        ASSERT_TRUE(line) << reading;
        // The bus's outputs are 0, so input k reads k.
        EXPECT_TRUE(line->ends_with(",0,1,2,3,4,5,6,7,8,9,10,11")) << *line;
        EXPECT_TRUE(std::regex_match(line->substr(0, line->find(',')), stamp)) << *line;
    }
    // SIGINT ends a watch with exit status 0.
    const int status = watch.stop(SIGINT);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // On a terminal, a reading of four-digit values fits 80 columns.
    ASSERT_EQ(
        runVordctl({"-c", bus.connection(), "-a", "2", "outputs", "-9", "9", "-9", "9", "-9", "9"})
            .status,
        0);
    Watching terminal({"-c", bus.connection(), "-a", "2", "inputs", "--watch", "20"});
    for (int line = 0; line < 3; ++line) {
        const auto text = terminal.nextLine();
        ASSERT_TRUE(text) << line;
        EXPECT_LE(text->size(), 80u) << *text;
        // The first line is not checked for values. Later lines must show the values in
        // fixed-width columns.
        if (line > 0) {
            EXPECT_NE(text->find(" -9000  9001 -8998  9003"), std::string::npos) << *text;
        }
    }
}

TEST_F(AgainstSimulator, AnInterruptedScanHasPrintedWhatItFoundAndEndsWithStatus130) {
    const Bus bus("2");
    ASSERT_TRUE(bus.simulator.ready());
    // With no range given, the scan goes on past address 2, each absent address taking 200 ms.
    Watching scan({"-c", bus.connection(), "scan", "--timeout", "200"});
    EXPECT_EQ(scan.nextLine(), "2");
    // SIGINT during a scan ends it with exit status 130.
    const int status = scan.stop(SIGINT);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 130);
    // Nothing more is printed after the interrupt. nextLine sees end of file.
    EXPECT_EQ(scan.nextLine(), std::nullopt);
}

// A pseudo-terminal keeps all it keeps of 19200 8E1 (the rate, the stop bit and the parity
// check, never the parity bit) after a program killed in the middle of a reading, which closed
// nothing and put nothing back; the next program sets the same again.
TEST_F(AgainstSimulator, AProgramKilledMidReadOnAnEvenParityBusLeavesTheLineFitToOpen) {
    // The simulator's serial line is a pseudo-terminal set to 19200 baud, 8 data bits, one stop
    // bit and even parity.
    SimulatorProcess simulator({"--line", "19200/8/1/E", "--address", "3"});
    ASSERT_TRUE(simulator.ready());
    const std::string connection = "serialPort:" + simulator.pty() + "/19200/8/1/E";
    Watching watch({"-c", connection, "-a", "3", "inputs", "--watch", "20", "--csv"});
    ASSERT_TRUE(watch.nextLine()); // the header
    ASSERT_TRUE(watch.nextLine()); // a reading, and the next under way
    // SIGKILL gives the program no chance to close or restore the line.
    const int status = watch.stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    // The first run follows the killed program, and the second follows a program that ended
    // normally.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const auto read = runVordctl({"-c", connection, "-a", "3", "inputs", "--csv"});
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_TRUE(read.out.ends_with(",0,1,2,3,4,5,6,7,8,9,10,11\n")) << read.out;
    }
}

TEST_F(AgainstSimulator, ScanCountsARefusalAsAModuleButNotBytesThatAnswerNothing) {
    // One module refuses with an exception, while the other answers with another function code.
    SimulatorProcess refusing({"--tcp", "0", "--address", "4", "--fault", "exception=4"});
    SimulatorProcess garbling({"--tcp", "0", "--address", "4", "--fault", "function"});
    ASSERT_TRUE(refusing.ready() && garbling.ready());
    const auto refused = runVordctl({"-c", "tcp:127.0.0.1:" + std::to_string(refusing.tcpPort()),
                                     "scan", "--from", "3", "--to", "5", "--timeout", "50"});
    // A refusal is still an answer, so address 4 counts as found.
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.out, "4\n");

    const std::string link = "127.0.0.1:" + std::to_string(garbling.tcpPort());
    const auto garbled =
        runVordctl({"-c", "tcp:" + link, "scan", "--from", "3", "--to", "5", "--timeout", "50"});
    EXPECT_EQ(garbled.status, 1);
    EXPECT_EQ(garbled.out, "");
    // A mismatched answer is reported for its address, and the scan still ends as if no module
    // answered, with status 1.
    EXPECT_EQ(garbled.err, "vordctl scan: address 4: Reading block 1, bytes 128 to 129: the "
                           "answer of module 4 on " +
                               link +
                               " does not fit the request (another function code)\n"
                               "vordctl scan: no module answered at addresses 3 to 5 within 50 "
                               "ms\n");
}

TEST_F(AgainstSimulator, PortsListsTheSerialDevicesAndTheUsersAliasesInNumberOrder) {
    const std::string aliases = directory.file("vord-ports");
    // vord-ports in the runtime directory holds the user's aliases as symbolic links.
    ASSERT_EQ(::mkdir(aliases.c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/dev/ttyUSB1", (aliases + "/COM10").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/ttyUSB0", (aliases + "/COM2").c_str()), 0);
    // A link not named COMn is left out of the listing.
    ASSERT_EQ(::symlink("/dev/ttyUSB2", (aliases + "/printer").c_str()), 0); // not a COMn name
    // The simulator adds its own COM3 alias, pointing at its pseudo-terminal.
    SimulatorProcess simulator({"--alias", "COM3"}, {"XDG_RUNTIME_DIR=" + directory.path()});
    ASSERT_TRUE(simulator.ready());

    const auto ports = runVordctl({"ports"});
    EXPECT_EQ(ports.status, 0) << ports.err;
    EXPECT_TRUE(ports.out.starts_with("Serial devices:\n")) << ports.out;
    const auto listed = ports.out.find("Port aliases:\n");
    ASSERT_NE(listed, std::string::npos) << ports.out;
    // Aliases are ordered by number: COM2, COM3, COM10, where text order would put COM10 before
    // COM2.
    EXPECT_EQ(ports.out.substr(listed), "Port aliases:\n"
                                        "  COM2 -> /dev/ttyUSB0\n"
                                        "  COM3 -> " +
                                            simulator.announced("pty") +
                                            "\n"
                                            "  COM10 -> /dev/ttyUSB1\n");
}

TEST_F(AgainstSimulator, AValueOutsideItsFieldsRangeIsRefusedWithStatusTwoAndNothingIsWritten) {
    const Bus bus("2");
    ASSERT_TRUE(bus.simulator.ready());
    const std::string good = directory.file("good.conf");
    ASSERT_EQ(runVordctl({"-c", bus.connection(), "-a", "2", "read", "-o", good}).status, 0);
    const std::string text = readText(good);

    struct Case {
        std::string from;
        std::string to;
        // A range refusal gives exit status 2, unlike the status 1 of a file that does not parse.
        std::string refusal; // "LINE: field: message", or "" when the value is taken
    };
    // ansdelay is on line 5, comspeed 6, comtout 7, AD3.tflt 38.
    const Case cases[] = {
        {"ansdelay = 0", "ansdelay = 300", "5: ansdelay: 300 is outside its range 0 to 255"},
        {"ansdelay = 0", "ansdelay = 255", ""},
        {"comspeed = 4", "comspeed = -1", "6: comspeed: -1 is outside its range 0 to 255"},
        {"comtout = 1000", "comtout = 70000", "7: comtout: 70000 is outside its range 0 to 65535"},
        {"comtout = 1000", "comtout = 65535", ""},
        {"AD3.tflt = 10", "AD3.tflt = $10000",
         "38: AD3.tflt: 65536 is outside its range 0 to 65535"},
        {"AD3.tflt = 10", "AD3.tflt = 0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        const auto before = moduleBytes(bus, 2);
        const std::string path = directory.file("edited.conf");
        writeText(path, replaceLine(text, c.from, c.to));
        const auto write = runVordctl({"-c", bus.connection(), "-a", "2", "write", path});
        // clone checks ranges before touching any module and prints no table when it refuses.
        const auto clone = runVordctl({"-c", bus.connection(), "clone", path, "2"});
        if (c.refusal.empty()) {
            EXPECT_EQ(write.status, 0) << write.err;
            EXPECT_EQ(clone.status, 0) << clone.err;
            continue;
        }
        EXPECT_EQ(write.status, 2);
        EXPECT_EQ(write.err, "vordctl write: " + path + ":" + c.refusal + "\n");
        EXPECT_EQ(clone.status, 2);
        EXPECT_EQ(clone.out, "");
        // A refused write or clone leaves the module as it was.
        EXPECT_EQ(moduleBytes(bus, 2), before);
    }

    // The module holds 4464, what the window would make of 70000: the file is not the same.
    auto bytes = moduleBytes(bus, 2);
    // The two bytes past the image are cut off, so putImage writes just the 128.
    bytes.resize(128);
    // 70000 & 0xFFFF is 4464, the value the module ends up with.
    putBits(bytes, 2, 2, 70000 & 0xFFFF);
    putImage(bus, 2, bytes);
    const std::string seventy = directory.file("seventy.conf");
    writeText(seventy, replaceLine(text, "comtout = 1000", "comtout = 70000"));
    const auto diff = runVordctl({"-c", bus.connection(), "-a", "2", "diff", seventy});
    // diff still reports a difference, yet ends with status 2 for the out-of-range value.
    EXPECT_NE(diff.out, "same\n");
    EXPECT_EQ(diff.status, 2);
    EXPECT_EQ(diff.err,
              "vordctl diff: " + seventy + ":7: comtout: 70000 is outside its range 0 to 65535\n");
}

TEST_F(AgainstSimulator, AnInterruptedCloneNamesExactlyTheModulesThatHoldTheNewConfiguration) {
    // Ten modules on a paced line, so that each write and read-back takes the wire's time; the
    // same simulator serves TCP too, another link to read the modules' bytes through.
    const std::vector<int> units = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // The paced line makes each write and read-back take the wire's time. The TCP link of the same
    // simulator reads bytes without going through COM6.
    SimulatorProcess bus(
        {"--alias", "COM6", "--paced", "--tcp", "0", "--address", "2,3,4,5,6,7,8,9,10,11"},
        {"XDG_RUNTIME_DIR=" + directory.path()});
    ASSERT_TRUE(bus.ready());
    const std::string file = directory.file("cabinet.conf");
    // The image cloneFile returns is what every module that took the file must hold.
    const auto image = cloneFile(file);
    ASSERT_FALSE(image.empty());
    // The 128 bytes a write sets, read through the simulator's other link.
    auto bytesOf = [&](int unit) {
        // The bytes are cut to the image length so they compare with the image.
        auto bytes = moduleBytes(bus.tcpPort(), unit);
        bytes.resize(device::kConfigurationImageLength);
        return bytes;
    };
    const auto old = bytesOf(2);
    // A module's old bytes must differ from the image, or a written module could not be told from
    // an untouched one.
    ASSERT_NE(old, image);

    // 9600 baud slows the clone enough for the interrupt to land partway through the ten modules.
    std::vector<std::string> arguments = {"-c", "serialPort:COM6/9600/8/2", "clone", file};
    for (int unit : units)
        arguments.push_back(std::to_string(unit));
    ::setenv("XDG_RUNTIME_DIR", directory.path().c_str(), 1);
    Watching clone(arguments);
    EXPECT_EQ(clone.nextLine(), "address  result  message");
    // Each module's line comes as it finishes, not at the end.
    for (int unit : {2, 3, 4}) {
        const auto line = clone.nextLine();
        ASSERT_TRUE(line);
        EXPECT_EQ(*line,
                  std::string(unit < 10 ? "      " : "     ") + std::to_string(unit) + "  ok");
    }
    // SIGINT ends an interrupted clone with exit status 130.
    const int status = clone.stop(SIGINT);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 130);

    std::map<std::string, std::string> summary;
    // After the interrupt, summary lines look like "  key: list". The key runs up to the first
    // colon.
    for (auto line = clone.nextLine(); line; line = clone.nextLine()) {
        const auto colon = line->find(": ");
        if (line->starts_with("  ") && colon != std::string::npos)
            summary[line->substr(2, line->find(':') - 2)] = line->substr(colon + 2);
    }
    // The list is split at commas. "none" entries are skipped, and stoi tolerates a leading space,
    // as in " 3".
    auto listed = [&](const std::string& key) {
        std::set<int> numbers;
        std::istringstream list(summary[key]);
        for (std::string number; std::getline(list, number, ',');)
            if (number != "none" && number != " none")
                numbers.insert(std::stoi(number));
        return numbers;
    };
    const std::set<int> verified = listed("verified, holding " + file);
    const std::set<int> inFlight = listed("in flight, read back to be sure");
    const std::set<int> untouched = listed("not touched");
    EXPECT_TRUE(listed("failed").empty()) << summary["failed"];
    // At most one module can be mid-write when the interrupt lands. The three reported ok are at
    // least verified, and every module falls in one of the three lists.
    EXPECT_LE(inFlight.size(), 1u);
    EXPECT_GE(verified.size(), 3u);
    EXPECT_EQ(verified.size() + inFlight.size() + untouched.size(), units.size());
    for (int unit : units) {
        SCOPED_TRACE("module " + std::to_string(unit));
        // Verified modules hold the image and untouched ones their old bytes. The one in flight
        // may hold either, so only its listing is checked.
        if (verified.contains(unit))
            EXPECT_EQ(bytesOf(unit), image);
        else if (untouched.contains(unit))
            EXPECT_EQ(bytesOf(unit), old);
        else
            EXPECT_TRUE(inFlight.contains(unit));
    }
}
