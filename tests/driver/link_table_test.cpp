// Every kind of link a technician meets, against each of the module's actions, through the real
// driver and the real simulator. A cell holds when the action takes the module's true answer or
// fails in the words its row gives, and when the module's own data afterwards, read by an
// outside client on the simulator's Modbus TCP port, shows exactly what was carried out: no
// write reported done that the module did not do, no value read that the module does not hold.

#include "PrivateRuntimeDirectory.h"
#include "SimulatorProcess.h"
#include "device/ConfigurationImage.h"
#include "driver/Errors.h"
#include "driver_test_support.h"

#include <array>
#include <fstream>
#include <functional>
#include <iterator>

using driver_tests::Driver;
using testing_support::SimulatorProcess;

namespace {

constexpr LONG kTimeout = 250; // ms
// A store is answered once the flash file is synced, which a loaded machine can take long over.
constexpr LONG kStoreTimeout = 5000;
constexpr int kComtoutBase = 2000;

enum class Action {
    ConfigurationRead,
    ConfigurationWrite,
    ConfigurationStore,
    InputsRead,
    OutputsSet
};
constexpr std::array kActions{Action::ConfigurationRead, Action::ConfigurationWrite,
                              Action::ConfigurationStore, Action::InputsRead, Action::OutputsSet};

const char* nameOf(Action action) {
    switch (action) {
    case Action::ConfigurationRead:
        return "ConfigurationRead";
    case Action::ConfigurationWrite:
        return "ConfigurationWrite";
    case Action::ConfigurationStore:
        return "ConfigurationStore";
    case Action::InputsRead:
        return "InputsRead";
    case Action::OutputsSet:
        return "OutputsSet";
    }
    return "";
}

bool isWrite(Action action) {
    return action == Action::ConfigurationWrite || action == Action::ConfigurationStore ||
           action == Action::OutputsSet;
}

bool ofConfiguration(Action action) {
    return action != Action::InputsRead && action != Action::OutputsSet;
}

// The driver's counts of the unit asked after the one action, the fields a link can change.
struct Counted {
    LONG exchanges = 1, answers = 1, exceptions = 0, noAnswers = 0, checksumErrors = 0,
         badAnswers = 0, echoes = 0, echoMismatches = 0, zeroLedAnswers = 0, leadingZeros = 0,
         strayBytes = 0;
    bool operator==(const Counted&) const = default;
};

Counted countedOf(const VexlonUnitCounts& c) {
    return {c.exchanges,      c.answers,      c.exceptions, c.noAnswers,
            c.checksumErrors, c.badAnswers,   c.echoes,     c.echoMismatches,
            c.zeroLedAnswers, c.leadingZeros, c.strayBytes};
}

void PrintTo(const Counted& c, std::ostream* out) {
    *out << "{exchanges " << c.exchanges << ", answers " << c.answers << ", exceptions "
         << c.exceptions << ", noAnswers " << c.noAnswers << ", checksumErrors " << c.checksumErrors
         << ", badAnswers " << c.badAnswers << ", echoes " << c.echoes << ", echoMismatches "
         << c.echoMismatches << ", zeroLedAnswers " << c.zeroLedAnswers << ", leadingZeros "
         << c.leadingZeros << ", strayBytes " << c.strayBytes << "}";
}

// What the row's driver is pointed at, and the words its failures hold, once its simulator runs.
using ConnectionOf = std::function<std::string(const SimulatorProcess&)>;
using WordsOf = std::function<std::vector<std::string>(const SimulatorProcess&)>;

std::vector<std::string> none(const SimulatorProcess&) {
    return {};
}

struct Row {
    std::string name;
    std::vector<std::string> arguments; // the simulator's, beside the observer's --tcp 0
    ConnectionOf connection;
    // The words every action's failure holds on this link; none: every action succeeds.
    WordsOf words = none;
    // Whether the module carries out a write the driver reports failed (the request reached it
    // whole, only what came back was wrong).
    bool failedWriteCarriedOut = false;
    LONG unit = 1; // the unit the action asks; the module is always unit 1
    // The words of the failure of a read of unit 1 that follows; none: it takes the module's
    // data. Only a link that carries nothing fails it.
    WordsOf nextWords = none;
    Counted counted = {};
};

std::string serialTo(const SimulatorProcess& module) {
    return "serialPort:" + module.pty() + "/38400/8/2";
}
std::string tcpAt(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// A peer of the other framing is named with the form to use on the link's first exchange, which
// alone asks in the other framing; what follows fails as that peer leaves it, nothing taken.
WordsOf words(std::vector<std::string> fixed) {
    return [fixed](const SimulatorProcess&) { return fixed; };
}
WordsOf rtuFramingNamed = [](const SimulatorProcess& m) {
    return std::vector<std::string>{tcpAt(m.rtuTcpPort()) +
                                    " answers in RTU framing: use rtutcp:" + tcpAt(m.rtuTcpPort())};
};
WordsOf tcpFramingNamed = [](const SimulatorProcess& m) {
    return std::vector<std::string>{
        tcpAt(m.tcpPort()) + " answers in Modbus TCP framing: use tcp:" + tcpAt(m.tcpPort())};
};

WordsOf echoDiffers = [](const SimulatorProcess&) {
    return std::vector<std::string>{": " + std::string(driver::kEchoMismatchText)};
};
WordsOf gatewayAnswersForIt = [](const SimulatorProcess&) {
    return std::vector<std::string>{
        "module 5 on ",
        " answered with the Modbus exception \"gateway target device failed to respond\""};
};

const std::vector<Row>& rows() {
    static const std::vector<Row> all = {
        {.name = "serial", .arguments = {"--pty"}, .connection = serialTo},
        // The hub's line reads every writer's bytes back to it, as a half-duplex adapter does;
        // the driver finds the echo by itself.
        {.name = "serial with echo",
         .arguments = {"--pty", "--echo"},
         .connection = serialTo,
         .counted = {.echoes = 1}},
        // Every echo comes back with its last byte inverted; the module hears the request
        // whole and carries it out, and nothing that follows the echo is taken as the answer.
        {.name = "serial with a damaged echo",
         .arguments = {"--pty", "--echo", "--echo-damage", "1"},
         .connection = [](const SimulatorProcess& m) { return serialTo(m) + "/echo=on"; },
         .words = echoDiffers,
         .failedWriteCarriedOut = true,
         .nextWords = echoDiffers,
         .counted = {.answers = 0, .echoMismatches = 1}},
        // An unbiased line: zero bytes ahead of every answer's unit address, passed over.
        {.name = "serial with leading zeros",
         .arguments = {"--pty", "--fault", "zeros=3"},
         .connection = serialTo,
         .counted = {.zeroLedAnswers = 1, .leadingZeros = 3}},
        {.name = "tcp",
         .arguments = {},
         .connection = [](const SimulatorProcess& m) { return "tcp:" + tcpAt(m.tcpPort()); }},
        {.name = "rtutcp",
         .arguments = {"--rtu-tcp", "0"},
         .connection = [](const SimulatorProcess& m) { return "rtutcp:" + tcpAt(m.rtuTcpPort()); }},
        // A serial device server's port asked in Modbus TCP: its RTU side drops the request, and
        // a read asked in RTU framing on a connection of its own is answered.
        {.name = "tcp at an RTU port",
         .arguments = {"--rtu-tcp", "0"},
         .connection = [](const SimulatorProcess& m) { return "tcp:" + tcpAt(m.rtuTcpPort()); },
         .words = rtuFramingNamed,
         .nextWords = words({" did not answer within 250 ms"}),
         .counted = {.answers = 0}},
        // RTU frames at a Modbus TCP server, which reads them as a header of another protocol
        // and hangs up; a read in Modbus TCP framing is answered.
        {.name = "rtutcp at a Modbus TCP port",
         .arguments = {},
         .connection = [](const SimulatorProcess& m) { return "rtutcp:" + tcpAt(m.tcpPort()); },
         .words = tcpFramingNamed,
         .nextWords = words({" broke (the connection was closed)"}),
         .counted = {.answers = 0}},
        // A gateway answers for a unit that is silent behind it; the module behind it is
        // reached as before.
        {.name = "gateway with a silent unit",
         .arguments = {"--gateway", "0"},
         .connection = [](const SimulatorProcess& m) { return "tcp:" + tcpAt(m.tcpPort()); },
         .words = gatewayAnswersForIt,
         .unit = 5,
         .counted = {.exceptions = 1}},
    };
    return all;
}

struct Cell {
    std::size_t row; // in rows()
    Action action;
};

void PrintTo(const Cell& cell, std::ostream* out) {
    *out << rows()[cell.row].name << " " << nameOf(cell.action);
}

std::vector<Cell> everyCell() {
    std::vector<Cell> cells;
    for (std::size_t row = 0; row < rows().size(); ++row)
        for (const Action action : kActions)
            cells.push_back({row, action});
    return cells;
}

std::string cellName(const ::testing::TestParamInfo<Cell>& info) {
    std::string name = rows()[info.param.row].name + "_" + nameOf(info.param.action);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// The module's state as a mark: the configuration's comtout (2000 + mark), and the outputs
// (mark, mark + 1, ...) which the loopback wiring shows at input 0 as 1000 × mark.
class LinkTable : public ::testing::TestWithParam<Cell> {
protected:
    void start(const Row& row, Action action) {
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.end(), {"--tcp", "0", "--flash", flashFile()});
        module = std::make_unique<SimulatorProcess>(arguments);
        ASSERT_TRUE(module->ready()) << module->errors();
        observer = testing_support::connectTcp(module->tcpPort());
        ASSERT_TRUE(observer) << "the outside client cannot reach the module";
        ASSERT_TRUE(setMark(1));
        ASSERT_EQ(driver.connect(row.connection(*module), row.unit), "ok");
        ASSERT_EQ(
            driver->SetTimeout(action == Action::ConfigurationStore ? kStoreTimeout : kTimeout),
            S_OK);
    }

    IVexlonLinkCounts* linkCounts() {
        void* object = nullptr;
        EXPECT_EQ(driver->QueryInterface(IID_IVexlonLinkCounts, &object), S_OK);
        counts_ = com::ComPtr<IVexlonLinkCounts>::attach(static_cast<IVexlonLinkCounts*>(object));
        return counts_.get();
    }

    std::string flashFile() const { return runtime.path() + "/module.flash"; }

    // Through the outside client: the configuration as the module holds it, registers 1000..1063.
    std::vector<std::uint16_t> configuration() {
        std::vector<std::uint16_t> registers(64);
        if (modbus_read_registers(observer.get(), 1000, 64, registers.data()) != 64)
            return {};
        return registers;
    }

    bool setMark(int mark) {
        std::vector<std::uint16_t> registers = configuration();
        if (registers.empty())
            return false;
        registers[1] = static_cast<std::uint16_t>(kComtoutBase + mark);
        std::array<std::uint16_t, 3> outputs{};
        for (int k = 0; k < 6; ++k)
            outputs[k / 2] |= static_cast<std::uint16_t>((mark + k) & 0xFF) << (k % 2 * 8);
        image.clear();
        for (const std::uint16_t r : registers)
            image.insert(image.end(), {r & 0xFF, r >> 8});
        return modbus_write_registers(observer.get(), 1000, 64, registers.data()) == 64 &&
               modbus_write_registers(observer.get(), 3024, 3, outputs.data()) == 3;
    }

    // The module's own mark for the action's family, as the outside client reads it; -1 when the
    // outputs do not all hold one mark.
    int trueMark(Action action) {
        if (ofConfiguration(action)) {
            const auto registers = configuration();
            return registers.empty() ? -1 : registers[1] - kComtoutBase;
        }
        std::array<std::uint16_t, 3> outputs{};
        if (modbus_read_registers(observer.get(), 3024, 3, outputs.data()) != 3)
            return -1;
        const int mark = outputs[0] & 0xFF;
        for (int k = 1; k < 6; ++k)
            if ((outputs[k / 2] >> (k % 2 * 8) & 0xFF) != ((mark + k) & 0xFF))
                return -1;
        return mark;
    }

    // The comtout the flash file holds, -1 when there is none (nothing stored yet).
    int storedMark() const {
        std::ifstream in(flashFile(), std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        if (bytes.size() != 140)
            return -1;
        const int comtout =
            static_cast<std::uint8_t>(bytes[8 + 2]) | static_cast<std::uint8_t>(bytes[8 + 3]) << 8;
        return comtout - kComtoutBase;
    }

    // The mark as the driver reads it, or -1 with the failure in `failure`.
    int observe(Action action, std::string& failure) {
        if (ofConfiguration(action)) {
            const std::vector<int> bytes = driver.read(1, 0, 130, &failure);
            return bytes.size() == 130 ? (bytes[2] | bytes[3] << 8) - kComtoutBase : -1;
        }
        const std::vector<int> bytes = driver.read(2, 0, 48, &failure);
        if (bytes.size() != 48)
            return -1;
        const std::int32_t input0 = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) |
            static_cast<std::uint32_t>(bytes[3]) << 24);
        return input0 / 1000;
    }

    std::string change(Action action, int mark) {
        if (!ofConfiguration(action))
            return driver.write(3, 48, {mark, mark + 1, mark + 2, mark + 3, mark + 4, mark + 5});
        std::vector<int> written = image;
        written[2] = (kComtoutBase + mark) & 0xFF;
        written[3] = (kComtoutBase + mark) >> 8;
        const bool store = action == Action::ConfigurationStore;
        for (int i = 0; i < 4; ++i)
            written[device::kFlashStoreSignatureOffset + i] =
                store ? device::kFlashStoreSignature[i] : 0;
        return driver.write(1, 0, written);
    }

    testing_support::PrivateRuntimeDirectory runtime;
    std::unique_ptr<SimulatorProcess> module;
    testing_support::Modbus observer;
    Driver driver;
    std::vector<int> image; // the configuration's bytes 0 to 127 as the scene set them
    com::ComPtr<IVexlonLinkCounts> counts_;
};

} // namespace

TEST_P(LinkTable, TheActionTakesTheTrueAnswerOrNamesTheLinksFaultAndTheModuleHoldsWhatWasDone) {
    const Cell cell = GetParam();
    const Row& row = rows()[cell.row];
    ASSERT_NO_FATAL_FAILURE(start(row, cell.action));

    std::string outcome;
    int seen = -1;
    if (isWrite(cell.action))
        outcome = change(cell.action, 2);
    else if ((seen = observe(cell.action, outcome)) != -1)
        outcome = "ok";

    const std::vector<std::string> words = row.words(*module);
    if (words.empty()) {
        EXPECT_EQ(outcome, "ok");
        if (!isWrite(cell.action)) {
            EXPECT_EQ(seen, 1) << "the answer taken is not the module's";
        }
    } else {
        EXPECT_NE(outcome, "ok") << "the action passed on a link that cannot carry it";
    }
    for (const std::string& w : words)
        EXPECT_NE(outcome.find(w), std::string::npos) << "missing \"" << w << "\" in " << outcome;

    const bool carriedOut = isWrite(cell.action) && (outcome == "ok" || row.failedWriteCarriedOut);
    EXPECT_EQ(trueMark(cell.action), carriedOut ? 2 : 1);
    if (cell.action == Action::ConfigurationStore) {
        EXPECT_EQ(storedMark(), carriedOut ? 2 : -1) << "the flash holds what was not stored";
        const auto registers = configuration();
        ASSERT_FALSE(registers.empty());
        EXPECT_EQ(registers[2] | registers[3], 0) << "the store signature reads back";
    }

    VexlonUnitCounts counts{};
    ASSERT_EQ(linkCounts()->GetUnitCounts(row.unit, &counts), S_OK);
    EXPECT_EQ(countedOf(counts), row.counted);

    // What the driver reads next is what the module holds, never an answer left over.
    ASSERT_EQ(driver->SetAddress(1), S_OK);
    ASSERT_EQ(driver->SetTimeout(kTimeout), S_OK);
    std::string failure;
    const int next = observe(cell.action, failure);
    const std::vector<std::string> nextWords = row.nextWords(*module);
    if (nextWords.empty()) {
        EXPECT_EQ(next, carriedOut ? 2 : 1) << failure;
    } else {
        EXPECT_EQ(next, -1) << "a read passed on a link that cannot carry it";
    }
    for (const std::string& w : nextWords)
        EXPECT_NE(failure.find(w), std::string::npos) << "missing \"" << w << "\" in " << failure;
}

INSTANTIATE_TEST_SUITE_P(EveryLinkEveryAction, LinkTable, ::testing::ValuesIn(everyCell()),
                         cellName);
