/*
 * Checks how `vordctl listen` reports bus traffic. Events built by small helpers, all stamped
 * `kNoon` with TZ set to UTC, are formatted as text lines, CSV rows and JSON objects and compared
 * with exact strings. Per-unit count reports and the serial setting found by detection are checked
 * in table and JSON form. Then the real program is run: first with arguments it must refuse, and
 * then on a pseudo-terminal that the test writes to as a polling master. There its printed
 * exchange, its counts at SIGINT and its capture as tshark decodes it are all checked.
 */
#include "ChildProcess.h"
#include "PseudoTerminalPair.h"
#include "TempDir.h"
#include "VordctlRun.h"
#include "device/Blocks.h"
#include "modbus/Frame.h"
#include "modbus/RegisterMap.h"
#include "vordctl/Listen.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using commission::HeardEvent;
using commission::HeardValue;
using testing_support::runVordctl;
using namespace std::chrono;

namespace {

// 2027-01-14 12:00:01.234 UTC.
const system_clock::time_point kNoon =
    system_clock::time_point{} + seconds(1'799'928'001) + milliseconds(234);

struct ListenFormat : testing::Test {
    // Lines show the time in local time. Forcing UTC and calling `tzset` makes `kNoon` print as
    // 12:00:01.234 on any host.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

// Builds an unanswered exchange. Its request bytes are the unit, the function and two fixed bytes,
// so they show in hex as, for example, `0304aa0b` for unit 3 and function 4.
HeardEvent exchange(int unit, int function, std::string block, bool write, int first, int count) {
    HeardEvent event;
    event.wall = kNoon;
    event.unit = unit;
    event.function = function;
    event.block = std::move(block);
    event.write = write;
    event.firstRegister = first;
    event.registerCount = count;
    event.requestBytes = {static_cast<std::uint8_t>(unit), static_cast<std::uint8_t>(function),
                          0xaa, 0x0b};
    return event;
}

// The answer bytes are the unit followed by 01 c0, so unit 3 gives `0301c0`.
HeardEvent answered(HeardEvent event, std::vector<HeardValue> values, microseconds time) {
    event.answered = true;
    event.values = std::move(values);
    event.answerTime = time;
    event.answerBytes = {static_cast<std::uint8_t>(event.unit), 0x01, 0xc0};
    return event;
}

// Names the values `prefix` plus their index, each as decimal text: `("AD", {120, -5})` gives
// AD0=120 and AD1=-5.
std::vector<HeardValue> channels(const std::string& prefix, std::vector<int> values) {
    std::vector<HeardValue> out;
    for (std::size_t k = 0; k < values.size(); ++k)
        out.push_back({prefix + std::to_string(k), std::to_string(values[k])});
    return out;
}

// The answer bytes are always `<unit> 83 02`, whatever `code` is, so the code-11 case still shows
// `098302`. The answer time is fixed at 2 ms.
HeardEvent exception(HeardEvent event, int code, std::string name) {
    event.answered = true;
    event.exceptionCode = code;
    event.exceptionName = std::move(name);
    event.answerTime = microseconds(2'000);
    event.answerBytes = {static_cast<std::uint8_t>(event.unit), 0x83, 0x02};
    return event;
}

// The default unit of -1 stands for no unit. It shows as an empty CSV field and as `null` in JSON.
HeardEvent undecoded(std::vector<std::uint8_t> bytes, std::string why, int unit = -1) {
    HeardEvent event;
    event.kind = HeardEvent::Kind::Undecoded;
    event.wall = kNoon;
    event.unit = unit;
    event.requestBytes = std::move(bytes);
    event.why = std::move(why);
    return event;
}

} // namespace

TEST_F(ListenFormat, EachKindOfEventIsOneLineAndOneCsvRow) {
    // A request-less answer: with `requestBytes` cleared, the line reads as an answer to function
    // 3 whose request was not heard, and the CSV request column is empty.
    HeardEvent alone = answered(exchange(5, 3, "", false, 0, 0), {}, microseconds(0));
    alone.requestBytes.clear();
    // Forty bytes make the text line cut after 32 and add `... 40 bytes`, while the CSV keeps all
    // 80 hex digits.
    std::vector<std::uint8_t> noise(40, 0xff);
    struct Case {
        std::string name;
        HeardEvent event;
        std::string line;
        std::string csv;
    };
    const Case cases[] = {
        {"inputs read",
         answered(exchange(3, 4, "inputs", false, 0, 12),
                  channels("AD", {120, -5, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0}), microseconds(4'140)),
         "12:00:01.234  unit 3    read inputs          AD0=120 AD1=-5 AD2=0 AD3=1 AD4=2 AD5=3 "
         "AD6=4 AD7=5 AD8=6 AD9=7 AD10=8 AD11=0   answer 4.1 ms",
         "2027-01-14T12:00:01.234Z,3,4,read inputs,0,12,AD0=120 AD1=-5 AD2=0 AD3=1 AD4=2 AD5=3 "
         "AD6=4 AD7=5 AD8=6 AD9=7 AD10=8 AD11=0,answer,4.1,0304aa0b,0301c0"},
        {"outputs written",
         answered(exchange(7, 16, "outputs", true, 64, 3), channels("DA", {1, 2, 3, 4, 5, 6}),
                  microseconds(3'000)),
         "12:00:01.234  unit 7    write outputs        DA0=1 DA1=2 DA2=3 DA3=4 DA4=5 DA5=6   "
         "answer 3.0 ms",
         "2027-01-14T12:00:01.234Z,7,16,write outputs,64,3,DA0=1 DA1=2 DA2=3 DA3=4 DA4=5 "
         "DA5=6,answer,3.0,0710aa0b,0701c0"},
        {"configuration read, a text with a comma quoted in the row",
         answered(exchange(247, 3, "configuration", false, 0, 64),
                  {{"adr", "247"}, {"name", "pump 1, north"}}, microseconds(12'350)),
         "12:00:01.234  unit 247  read configuration   adr=247 name=pump 1, north   answer 12.3 "
         "ms",
         "2027-01-14T12:00:01.234Z,247,3,read configuration,0,64,\"adr=247 name=pump 1, "
         "north\",answer,12.3,f703aa0b,f701c0"},
        {"exception outside the blocks",
         exception(exchange(9, 3, "", false, 1064, 1), 2, "illegal data address"),
         "12:00:01.234  unit 9    read registers 1064+1  exception: illegal data address",
         "2027-01-14T12:00:01.234Z,9,3,read registers 1064+1,1064,1,,exception: illegal data "
         "address,,0903aa0b,098302"},
        {"exception of no known name", exception(exchange(9, 6, "", true, 70, 1), 11, ""),
         "12:00:01.234  unit 9    write register 70    exception: code 11",
         "2027-01-14T12:00:01.234Z,9,6,write register 70,70,1,,exception: code 11,,0906aa0b,"
         "098302"},
        {"no answer", exchange(3, 4, "inputs", false, 0, 12),
         "12:00:01.234  unit 3    read inputs 0+12     no answer",
         "2027-01-14T12:00:01.234Z,3,4,read inputs 0+12,0,12,,no answer,,0304aa0b,"},
        {"an answer whose request was not heard", alone,
         "12:00:01.234  unit 5    answer to read registers, its request not heard",
         "2027-01-14T12:00:01.234Z,5,3,\"answer to read registers, its request not "
         "heard\",0,0,,,,,0501c0"},
        {"bytes that are no frame", undecoded({0x03, 0x41, 0xff}, "CRC does not fit", 3),
         "12:00:01.234  bytes 03 41 ff  (CRC does not fit)",
         "2027-01-14T12:00:01.234Z,3,,undecoded,,,,CRC does not fit,,0341ff,"},
        {"a long run of them cut on its line", undecoded(noise, "no frame fits"),
         "12:00:01.234  bytes" +
             [] {
                 std::string bytes;
                 for (int k = 0; k < 32; ++k)
                     bytes += " ff";
                 return bytes;
             }() +
             " ... 40 bytes  (no frame fits)",
         "2027-01-14T12:00:01.234Z,,,undecoded,,,,no frame fits,," + std::string(80, 'f') + ","},
    };
    // The cases show these rules. A value list that is given replaces the register range in the
    // text, so `read inputs` stands alone, but `read inputs 0+12` is shown with no answer. 4 140
    // µs prints as 4.1 ms and 12 350 µs as 12.3 ms. A CSV field holding a comma is quoted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vordctl::heardLine(c.event), c.line);
        EXPECT_EQ(vordctl::heardCsv(c.event), c.csv);
    }
    // The header's eleven columns are in the same order as the fields of every row above.
    EXPECT_EQ(vordctl::csvHeader(), "time,unit,function,what,first_register,register_count,values,"
                                    "result,answer_ms,request,answer");
}

TEST_F(ListenFormat, JsonGivesEachEventAsOneObject) {
    const struct {
        HeardEvent event;
        std::string json;
    } cases[] = {
        {answered(exchange(3, 4, "inputs", false, 0, 2), channels("AD", {120, -5}),
                  microseconds(4'100)),
         "{\"type\": \"exchange\", \"time\": \"2027-01-14T12:00:01.234Z\", \"unit\": 3, "
         "\"function\": 4, \"what\": \"read inputs\", \"block\": \"inputs\", "
         "\"first_register\": 0, \"register_count\": 2, \"write\": false, \"values\": {\"AD0\": "
         "\"120\", \"AD1\": \"-5\"}, \"result\": \"answer\", \"answer_ms\": 4.1, \"request\": "
         "\"0304aa0b\", \"answer\": \"0301c0\"}"},
        {exception(exchange(9, 3, "", false, 1064, 1), 2, "illegal data address"),
         "{\"type\": \"exchange\", \"time\": \"2027-01-14T12:00:01.234Z\", \"unit\": 9, "
         "\"function\": 3, \"what\": \"read registers 1064+1\", \"block\": null, "
         "\"first_register\": 1064, \"register_count\": 1, \"write\": false, \"values\": {}, "
         "\"result\": \"exception\", \"answer_ms\": 2.0, \"exception\": {\"code\": 2, \"name\": "
         "\"illegal data address\"}, \"request\": \"0903aa0b\", \"answer\": \"098302\"}"},
        {exchange(7, 16, "outputs", true, 64, 3),
         "{\"type\": \"exchange\", \"time\": \"2027-01-14T12:00:01.234Z\", \"unit\": 7, "
         "\"function\": 16, \"what\": \"write outputs 64+3\", \"block\": \"outputs\", "
         "\"first_register\": 64, \"register_count\": 3, \"write\": true, \"values\": {}, "
         "\"result\": \"no answer\", \"answer_ms\": null, \"request\": \"0710aa0b\", \"answer\": "
         "\"\"}"},
        {undecoded({0x03, 0x41, 0xff}, "CRC \"does\" not fit"),
         "{\"type\": \"undecoded\", \"time\": \"2027-01-14T12:00:01.234Z\", \"unit\": null, "
         "\"bytes\": \"0341ff\", \"why\": \"CRC \\\"does\\\" not fit\"}"},
    };
    // A missing block gives `null`, a missing answer gives `answer_ms` null and an empty answer
    // string, and quotation marks in `why` are escaped. The `exception` object appears only for an
    // exception.
    for (const auto& c : cases)
        EXPECT_EQ(vordctl::heardJson(c.event), c.json);
}

TEST(ListenCounts, TableGivesEveryUnitAndTheBytesAndJsonTheSame) {
    commission::ListenReport report;
    // The fields follow the table's columns: unit, requests, answers, exceptions, no answers, CRC
    // errors, median, longest and poll period. 9 870 µs shows as 9.9 ms.
    report.units.push_back(
        {3, 120, 118, 1, 1, 2, microseconds(4'100), microseconds(9'870), microseconds(100'000)});
    // A unit that never answered has no median or longest time. These print as `-` in the table
    // and `null` in JSON.
    report.units.push_back({17, 4, 0, 0, 4, 0, std::nullopt, std::nullopt, microseconds(250'000)});
    report.undecoded = 2;
    report.bytesHeard = 4321;
    report.bytesFramed = 4300;
    report.listened = milliseconds(10'000);
    EXPECT_EQ(vordctl::countsTable(report),
              "unit  requests  answers  exceptions  no answer  CRC errors  median ms  longest ms  "
              "period ms\n"
              "   3       120      118           1          1           2        4.1         9.9  "
              "    100.0\n"
              "  17         4        0           0          4           0          -           -  "
              "    250.0\n"
              "bytes heard 4321, framed 4300; 2 runs of bytes that make no frame; listened "
              "10.0 s\n");
    EXPECT_EQ(vordctl::countsJson(report, true),
              "{\"type\": \"counts\", \"final\": true, \"listened_ms\": 10000, \"bytes_heard\": "
              "4321, \"bytes_framed\": 4300, \"undecoded\": 2, \"units\": [{\"unit\": 3, "
              "\"requests\": 120, \"answers\": 118, \"exceptions\": 1, \"no_answers\": 1, "
              "\"crc_errors\": 2, \"median_answer_ms\": 4.1, \"longest_answer_ms\": 9.9, "
              "\"poll_period_ms\": 100.0}, {\"unit\": 17, \"requests\": 4, \"answers\": 0, "
              "\"exceptions\": 0, \"no_answers\": 4, \"crc_errors\": 0, \"median_answer_ms\": "
              "null, \"longest_answer_ms\": null, \"poll_period_ms\": 250.0}]}");

    // With no units the table is replaced by `no unit was heard`. With no undecoded runs, the
    // clause about bytes that make no frame is left out of the summary.
    commission::ListenReport quiet;
    quiet.bytesHeard = 3;
    quiet.listened = milliseconds(1'500);
    EXPECT_EQ(vordctl::countsTable(quiet),
              "no unit was heard\nbytes heard 3, framed 0; listened 1.5 s\n");
}

TEST(ListenDetect, NamesTheSettingFoundItsStopBitsAndTheUnitsPolled) {
    commission::DetectReport report;
    // A report with nothing found gives no line at all.
    EXPECT_EQ(vordctl::detectedLine(report), std::nullopt);
    report.found = device::LineSetting{9600, 8, 1, 'O'};
    report.units = {3, 7};
    report.stopBits = "1 or 2";
    EXPECT_EQ(vordctl::detectedLine(report), "9600/8/1/O (stop bits 1 or 2): units 3, 7 polled");
    // A stop-bit text of exactly "1" drops the parenthesis, and a single unit reads `unit` rather
    // than `units`.
    report.stopBits = "1";
    report.units = {12};
    EXPECT_EQ(vordctl::detectedLine(report), "9600/8/1/O: unit 12 polled");
}

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace

// A file that cannot take the capture, and a line that cannot be opened: status 1 and the
// reason; a capture is opened before the line, so its refusal is the one told.
TEST(ListenCommandLine, RefusesALineOrACaptureItCannotUseWithStatusOne) {
    const testing_support::TempDir dir;
    const std::string notes = dir.file("notes.txt");
    std::ofstream(notes) << "the PLC polls units 3 and 7\n";
    const std::string missingPort = "/dev/no-such-adapter";
    struct Case {
        std::vector<std::string> arguments;
        std::string err; // its start
    } cases[] = {
        {{"listen", missingPort, "--pcap", dir.path()},
         "vordctl listen: cannot write " + dir.path() +
             ": it is a directory; give --pcap a file to write\n"},
        {{"listen", missingPort, "--pcap", notes},
         "vordctl listen: cannot write " + notes +
             ": it holds something other than a capture of vordctl listen, which would be "
             "spoiled; give --pcap a new file\n"},
        {{"listen", missingPort, "--pcap", dir.file("missing/bus.pcap")},
         "vordctl listen: cannot write " + dir.file("missing/bus.pcap") +
             ": No such file or directory; give --pcap a file to write\n"},
        {{"listen", missingPort, "--seconds", "1"},
         "vordctl listen: Cannot listen on " + missingPort + ": No such file or directory"},
        {{"listen", "--detect", missingPort, "--dwell", "10"},
         "vordctl listen: listening at 38400/8/2/N for 10 ms (1 of "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[1] + " " + c.arguments.back());
        const auto ran = runVordctl(c.arguments);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err.substr(0, c.err.size()), c.err);
    }
    // The refused capture file is left exactly as it was.
    EXPECT_EQ(contentOf(notes), "the PLC polls units 3 and 7\n");
}

namespace {

// A master's poll of unit 3's inputs and the module's answer, as they cross the bus.
struct Poll {
    std::vector<std::uint8_t> request, answer;
};

Poll inputsPoll() {
    // The request reads the input block from its first register, with half as many registers as
    // `kInputReadLength` has bytes.
    const int first = modbus::registerOfByte(device::kInputBlock, 0);
    const int count = device::kInputReadLength / 2;
    // The answer PDU is function 3 and the byte count, then that many zero bytes, framed as RTU
    // for unit 3 like the request.
    std::vector<std::uint8_t> answer{3, static_cast<std::uint8_t>(device::kInputReadLength)};
    answer.resize(answer.size() + device::kInputReadLength, 0);
    answer[2 + 3] = 120; // AD0's lowest byte, whatever the width's order
    return {modbus::frameAdu(modbus::Framing::Rtu, 3, modbus::readRegistersPdu(first, count)),
            modbus::frameAdu(modbus::Framing::Rtu, 3, answer)};
}

// A short write counts as failure; nothing is retried.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

} // namespace

// The whole program on a pseudo-terminal that the test polls as another master would: each
// exchange on its line, the counts at Ctrl-C, and the capture decoded by tshark.
TEST(ListenOnALine, TellsEachExchangeCountsItAndCapturesItForTshark) {
    // The test writes on the master side as the bus would, and vordctl listens on the slave side.
    testing_support::PseudoTerminalPair pair;
    ASSERT_TRUE(pair.open());
    const testing_support::TempDir dir;
    const std::string capture = dir.file("bus.pcap");
    testing_support::Child vordctl(
        {{VORDCTL_EXECUTABLE, "listen", "-c", "serialPort:" + pair.slave() + "/38400/8/2/N",
          "--pcap", capture},
         {},
         true,
         false,
         dir.file("err.txt")});
    ASSERT_TRUE(vordctl.started());
    const Poll poll = inputsPoll();
    // Polled until the first exchange is told: what came before the line was open is lost.
    std::optional<std::string> first;
    // Bytes sent before vordctl has the line open are lost, so the poll is repeated until a line
    // appears. That is at most 100 rounds, each waiting 100 ms.
    for (int round = 0; round < 100 && !first; ++round) {
        ASSERT_TRUE(writeAll(pair.master(), poll.request));
        ASSERT_TRUE(writeAll(pair.master(), poll.answer));
        first = vordctl.outputLine(milliseconds(100));
    }
    ASSERT_TRUE(first) << "no exchange was told";
    EXPECT_NE(first->find("  unit 3    read inputs          AD0="), std::string::npos) << *first;
    EXPECT_NE(first->find("   answer "), std::string::npos) << *first;

    // SIGINT must end the program with 0. The lines after the exchanges are then read until none
    // comes for 2 s, and they hold the counts table.
    ASSERT_EQ(vordctl.finish(SIGINT), 0) << contentOf(dir.file("err.txt"));
    std::vector<std::string> lines;
    while (auto line = vordctl.outputLine(milliseconds(2000)))
        lines.push_back(*line);
    const auto table = std::find_if(lines.begin(), lines.end(),
                                    [](const auto& l) { return l.starts_with("unit  requests"); });
    ASSERT_NE(table, lines.end());
    ASSERT_NE(table + 1, lines.end());
    // The unit number is right-aligned in four columns, so unit 3's row starts with three spaces.
    EXPECT_TRUE((table + 1)->starts_with("   3  ")) << *(table + 1);
    EXPECT_EQ(lines.back().substr(0, 12), "bytes heard ");

    // The listen checks above have already run; only the capture decoding is skipped without
    // tshark.
    if (::access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    // HOME points at the temporary directory, so tshark does not read the user's own profile.
    const auto read = testing_support::runToEnd({"/usr/bin/tshark", "-r", capture, "-T", "fields",
                                                 "-e", "mbrtu.unit_id", "-e", "modbus.func_code"},
                                                {"HOME=" + dir.path()});
    ASSERT_EQ(read.exitStatus, 0) << read.err;
    // At least 8 bytes means at least two lines of `3\t3\n`, one for a request and one for an
    // answer.
    ASSERT_GE(read.out.size(), 8u);
    std::istringstream decoded(read.out);
    // Every packet in the capture must decode as unit 3 and function 3.
    for (std::string line; std::getline(decoded, line);)
        EXPECT_EQ(line, "3\t3");
}
