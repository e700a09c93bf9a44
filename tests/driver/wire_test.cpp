// What the wire adds to an exchange: an adapter's echo of the request, an unbiased line's zero
// bytes, a gateway's gap between transactions, and the counts per unit that tell them apart.
// Played in-process where that shows the rule best, against the simulator where only it does.

#include "FakeTransport.h"
#include "SimulatorProcess.h"
#include "driver/LinkTrace.h"
#include "driver/ModbusLink.h"
#include "driver_test_support.h"
#include "modbus/Request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ostream>

using driver::DriverError;
using driver::EchoMode;
using driver::LinkFields;
using driver::ModbusLink;
using driver::UnitCounts;
using driver_tests::Bytes;
using driver_tests::FakeTransport;
using driver_tests::Play;
using testing_support::SimulatorProcess;
using namespace std::chrono_literals;

namespace driver {
// Lets gtest print UnitCounts when a comparison fails; lastAnswer is shown only as present or
// absent.
void PrintTo(const UnitCounts& c, std::ostream* out) {
    *out << "{exchanges " << c.exchanges << ", answers " << c.answers << ", exceptions "
         << c.exceptions << ", noAnswers " << c.noAnswers << ", checksumErrors " << c.checksumErrors
         << ", badAnswers " << c.badAnswers << ", echoes " << c.echoes << ", echoMismatches "
         << c.echoMismatches << ", zeroLedAnswers " << c.zeroLedAnswers << ", leadingZeros "
         << c.leadingZeros << ", strayBytes " << c.strayBytes
         << (c.lastAnswer ? ", an answer time}" : ", no answer time}");
}
} // namespace driver

namespace {

// The unit the link addresses and the default unit for answers.
constexpr int kUnit = 7;
// Passed to ModbusLink as its timeout; kept short so the no-answer cases finish quickly.
constexpr int kTimeout = 30; // ms

// Takes `a` by value so the caller's bytes stay unchanged.
Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The module's answer to a read or a write; a read's registers hold their own addresses.
Bytes answerTo(modbus::Framing framing, const Bytes& request, int unit = kUnit) {
    const auto pdu = modbus::pduOf(framing, request);
    // A TCP answer has to carry the request's transaction number from its first word; RTU has no
    // such field, so 0 is used.
    const auto transaction =
        framing == modbus::Framing::Tcp ? modbus::wordAt(request, 0) : std::uint16_t{0};
    // The answer to a multiple-register write repeats the first 5 bytes of the request PDU:
    // function, start address and count.
    if (pdu[0] == modbus::kWriteMultipleRegisters)
        return modbus::frameAdu(framing, unit, Bytes(pdu.begin(), pdu.begin() + 5), transaction);
    // A read of 2 registers from 40 is answered with byte count 4 and the values 40 and 41, which
    // is why the tests check that values[1] is 41.
    const int first = modbus::wordAt(pdu, 1), count = modbus::wordAt(pdu, 3);
    Bytes answer{modbus::kReadHoldingRegisters, static_cast<std::uint8_t>(2 * count)};
    for (int i = 0; i < count; ++i)
        modbus::appendWord(answer, static_cast<unsigned>(first + i));
    return modbus::frameAdu(framing, unit, answer, transaction);
}

Bytes rtuAnswer(const Bytes& request) {
    return answerTo(modbus::Framing::Rtu, request);
}

// Flips one bit of the fourth byte: in a frame this breaks the CRC, and in an echo it makes the
// echo differ from the request.
Bytes damaged(Bytes bytes) {
    bytes[3] ^= 0x40;
    return bytes;
}

// Connects a ModbusLink to a FakeTransport through a shared Play. The test writes `play->module`
// to script what the line returns, then inspects what the Play recorded (`sent`, `taken`,
// `failures` and more).
struct Fixture {
    // LinkFields is built from a gap and an echo mode, as the cases do with {0ms, mode}.
    explicit Fixture(modbus::Framing framing, LinkFields fields = {})
        : play(std::make_shared<Play>()),
          link(std::make_unique<FakeTransport>(framing, play), kUnit, kTimeout, fields) {}
    std::shared_ptr<Play> play;
    ModbusLink link;
};

// Reduces a link failure to just its error code so it compares directly with a DriverError;
// success becomes nullopt.
std::optional<DriverError> errorOf(const std::optional<driver::LinkFailure>& failure) {
    return failure ? std::optional(failure->error) : std::nullopt;
}

} // namespace

// Runs two reads per case against a scripted module and checks the result of each read, the
// per-unit echo counts, and how many exchanges the transport took or was told had failed.
TEST(Echo, IsTakenAwayAsTheModeSaysAndADifferentOneTakesNothing) {
    using Module = std::function<Bytes(std::size_t exchange, const Bytes& request)>;
    // An echoing adapter returns the request unchanged and then the answer.
    const Module echoed = [](std::size_t, const Bytes& r) { return joined(r, rtuAnswer(r)); };
    const Module clean = [](std::size_t, const Bytes& r) { return rtuAnswer(r); };
    // An empty optional stands for success.
    const std::optional<DriverError> ok;
    const struct {
        const char* what;
        EchoMode mode;
        Module module;
        std::optional<DriverError> first, second;
        long echoes, mismatches;
        // Defaults to RTU, so only the TCP case states its framing.
        modbus::Framing framing = modbus::Framing::Rtu;
    } cases[] = {
        {"an echoing adapter, found by itself", EchoMode::Detect, echoed, ok, ok, 2, 0},
        {"a clean line", EchoMode::Detect, clean, ok, ok, 0, 0},
        {"an echoing adapter, the echo asked for", EchoMode::On, echoed, ok, ok, 2, 0},
        {"the echo asked for where there is none", EchoMode::On, clean, DriverError::EchoMismatch,
         DriverError::EchoMismatch, 0, 2},
        {"a damaged echo, then a whole one", EchoMode::On,
         [](std::size_t n, const Bytes& r) {
             // n is the number of requests sent so far, which is 1 during the first exchange; here
             // the first echo is damaged and the second is whole.
             return joined(n == 1 ? damaged(r) : r, rtuAnswer(r));
         },
         DriverError::EchoMismatch, ok, 1, 1},
        {"the echo missing once the line has echoed", EchoMode::Detect,
         [](std::size_t n, const Bytes& r) {
             // In Detect mode the first exchange establishes that the line echoes, so a second
             // exchange without an echo is a mismatch.
             return n == 1 ? joined(r, rtuAnswer(r)) : rtuAnswer(r);
         },
         ok, DriverError::EchoMismatch, 1, 1},
        {"a damaged echo once the line has echoed", EchoMode::Detect,
         [](std::size_t n, const Bytes& r) {
             return joined(n == 1 ? r : damaged(r), rtuAnswer(r));
         },
         ok, DriverError::EchoMismatch, 1, 1},
        {"only part of the echo", EchoMode::On,
         [](std::size_t, const Bytes& r) { return Bytes(r.begin(), r.begin() + 5); },
         DriverError::EchoMismatch, DriverError::EchoMismatch, 0, 2},
        // The echo comes while the request is on the line: a silent module is no answer within
        // the first byte's bound, as on a line without echo.
        {"an echo, then silence", EchoMode::On, [](std::size_t, const Bytes& r) { return r; },
         DriverError::NoAnswer, DriverError::NoAnswer, 2, 0},
        {"nothing at all, the echo asked for", EchoMode::On,
         [](std::size_t, const Bytes&) { return Bytes{}; }, DriverError::NoAnswer,
         DriverError::NoAnswer, 0, 0},
        // Not looked for: the echo is read as the answer, a read's as one of a nonsense length
        // whose checksum fails.
        {"an echo not looked for", EchoMode::Off, echoed, DriverError::BadChecksum,
         DriverError::BadChecksum, 0, 0},
        {"Modbus TCP, which no adapter echoes", EchoMode::On,
         [](std::size_t, const Bytes& r) { return answerTo(modbus::Framing::Tcp, r); }, ok, ok, 0,
         0, modbus::Framing::Tcp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.framing, {0ms, c.mode});
        // Gives each scripted module the number of the current exchange.
        f.play->module = [&](const Bytes& r) { return c.module(f.play->sent.size(), r); };
        // Starts at zero so that a successful read shows up as values[1] becoming 41.
        std::uint16_t values[2] = {};
        EXPECT_EQ(errorOf(f.link.readRegisters(40, 2, values)), c.first);
        if (!c.first) {
            EXPECT_EQ(values[1], 41);
        }
        // Clears the value so the second read has to produce 41 on its own.
        values[1] = 0;
        EXPECT_EQ(errorOf(f.link.readRegisters(40, 2, values)), c.second);
        if (!c.second) {
            EXPECT_EQ(values[1], 41);
        }
        const UnitCounts counts = f.link.countsOf(kUnit);
        EXPECT_EQ(counts.echoes, c.echoes);
        EXPECT_EQ(counts.echoMismatches, c.mismatches);
        // Nothing of a mismatched exchange is taken, and the transport hears of its failure.
        const int failed = (c.first ? 1 : 0) + (c.second ? 1 : 0);
        // Each failed exchange adds nothing to `taken` and adds one to `failures`.
        EXPECT_EQ(f.play->taken.size(), static_cast<std::size_t>(2 - failed));
        EXPECT_EQ(f.play->failures, failed);
    }
}

// A write answer repeats the request's first six bytes (unit, function, address, count), so on a
// clean line its start looks like an echo; none may be counted and all three answers must be
// taken.
TEST(Echo, AWriteAnswerThatBeginsAsItsRequestIsNotTakenForAnEcho) {
    const std::uint16_t values[3] = {1, 2, 3};
    for (const bool echoing : {false, true}) {
        SCOPED_TRACE(echoing ? "echoing" : "clean");
        Fixture f(modbus::Framing::Rtu);
        f.play->module = [echoing](const Bytes& r) {
            return echoing ? joined(r, rtuAnswer(r)) : rtuAnswer(r);
        };
        // Three writes, so the detector sees both the first exchange and the later ones.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(errorOf(f.link.writeRegisters(10, 3, values)), std::nullopt);
        EXPECT_EQ(f.link.countsOf(kUnit).echoes, echoing ? 3 : 0);
        EXPECT_EQ(f.play->taken.size(), 3u);
    }
}

// Zero bytes ahead of an RTU answer are skipped and tallied: zeroLedAnswers counts answers that
// had zeros before them, and leadingZeros counts the zero bytes themselves.
TEST(LeadingZeros, ArePassedOverBeforeAnRtuAnswerAndCounted) {
    const Bytes zeros{0, 0, 0};
    const struct {
        const char* what;
        std::function<Bytes(const Bytes&)> module;
        std::optional<DriverError> error;
        long zeroLed, leading, echoes;
        modbus::Framing framing = modbus::Framing::Rtu;
    } cases[] = {
        {"zeros, then the answer", [&](const Bytes& r) { return joined(zeros, rtuAnswer(r)); },
         std::nullopt, 1, 3, 0},
        {"zeros, then nothing", [&](const Bytes&) { return zeros; }, DriverError::NoAnswer, 0, 3,
         0},
        {"the echo, a zero at the turnaround, the answer",
         [&](const Bytes& r) { return joined(joined(r, Bytes{0}), rtuAnswer(r)); }, std::nullopt, 1,
         1, 1},
        {"zeros before another unit's frame and before the answer",
         [&](const Bytes& r) {
             // One zero, then another unit's complete frame, then two zeros and the answer: this
             // counts as 3 leading zeros and only 1 zero-led answer, and the foreign frame does
             // not count as stray bytes.
             return joined(joined(Bytes{0}, answerTo(modbus::Framing::Rtu, r, kUnit + 1)),
                           joined(Bytes{0, 0}, rtuAnswer(r)));
         },
         std::nullopt, 1, 3, 0},
        // A register of 0 at the start of the data, and a request number of 0 on TCP.
        {"zeros within the answer", [](const Bytes& r) { return rtuAnswer(r); }, std::nullopt, 0, 0,
         0},
        {"Modbus TCP", [](const Bytes& r) { return answerTo(modbus::Framing::Tcp, r); },
         std::nullopt, 0, 0, 0, modbus::Framing::Tcp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.framing);
        f.play->module = c.module;
        // Starts as 9 so that values[0] becoming 0 shows register 0 was read, and that its zero
        // data byte was not skipped as a leading zero.
        std::uint16_t values[2] = {9, 9};
        EXPECT_EQ(errorOf(f.link.readRegisters(0, 2, values)), c.error);
        if (!c.error) {
            EXPECT_EQ(values[0], 0);
        }
        const UnitCounts counts = f.link.countsOf(kUnit);
        EXPECT_EQ(counts.zeroLedAnswers, c.zeroLed);
        EXPECT_EQ(counts.leadingZeros, c.leading);
        EXPECT_EQ(counts.echoes, c.echoes);
        // Zeros are always tallied as leading zeros and never as stray bytes.
        EXPECT_EQ(counts.strayBytes, 0);
    }
}

// A 40 ms gap must pass before each request, measured from the end of the previous exchange, even
// when that exchange failed after the timeout.
TEST(Gap, NoRequestLeavesSoonerThanTheGapAfterTheLastExchangeEnded) {
    constexpr auto kGap = 40ms;
    Fixture f(modbus::Framing::Rtu, {kGap, EchoMode::Detect});
    // sent.size() is 2 during the second exchange, which is the only one that gets silence.
    f.play->module = [&f](const Bytes& r) {
        return f.play->sent.size() == 2 ? Bytes{} : rtuAnswer(r); // the second one failed
    };
    std::uint16_t value = 0;
    // EXPECT_FALSE on the optional failure means the read succeeded.
    EXPECT_FALSE(f.link.readRegisters(1, 1, &value));
    EXPECT_EQ(errorOf(f.link.readRegisters(1, 1, &value)), DriverError::NoAnswer);
    EXPECT_FALSE(f.link.readRegisters(1, 1, &value));
    // One quiet-time measurement for each request after the first.
    ASSERT_EQ(f.play->quietBeforeSend.size(), 2u);
    for (const auto quiet : f.play->quietBeforeSend)
        EXPECT_GE(quiet, kGap);
}

TEST(Counts, EachUnitsOwnOutcomesAndTheBytesNoFrameAccountsFor) {
    Fixture f(modbus::Framing::Rtu);
    // Answers as the unit that was asked (r[0]), so each unit's counts stay separate.
    const auto own = [](const Bytes& r) { return answerTo(modbus::Framing::Rtu, r, r[0]); };
    f.play->module = [&](const Bytes& r) -> Bytes {
        // The unit number chooses the outcome: 1 is answered, 2 stays silent, 3 gets a broken
        // checksum, 4 gets an exception, and any other unit gets an answer for function 4 instead
        // of 3.
        switch (r[0]) {
        case 1:
            return own(r);
        case 2:
            return {};
        case 3:
            return damaged(own(r));
        case 4:
            // 0x83 is function 3 with its high bit set, an exception with code 2; as the expected
            // counts show, it counts as both an answer and an exception.
            return modbus::frameAdu(modbus::Framing::Rtu, 4, Bytes{0x83, 0x02});
        default: // another function's answer
            return modbus::frameAdu(modbus::Framing::Rtu, r[0], Bytes{0x04, 0x02, 0x00, 0x01});
        }
    };
    std::uint16_t values[2] = {};
    // Switches the link's unit before each read, so every exchange is counted under that unit.
    const auto ask = [&](int unit) {
        f.link.setAddress(unit);
        return errorOf(f.link.readRegisters(0, 2, values));
    };
    EXPECT_EQ(ask(1), std::nullopt);
    // Another unit's whole frame between the exchanges is heard, the 3 bytes after it are stray.
    f.play->betweenExchanges =
        joined(answerTo(modbus::Framing::Rtu, f.play->sent[0], 9), Bytes{0x55, 0x55, 0x55});
    EXPECT_EQ(ask(1), std::nullopt);
    EXPECT_EQ(ask(2), DriverError::NoAnswer);
    EXPECT_EQ(ask(3), DriverError::BadChecksum);
    EXPECT_EQ(ask(4), DriverError::Exception);
    EXPECT_EQ(ask(5), DriverError::BadAnswer);
    // After the answer, a copy of it is accounted for; the 2 bytes after that are not.
    f.play->module = [&](const Bytes& r) { return joined(joined(own(r), own(r)), Bytes{1, 2}); };
    EXPECT_EQ(ask(1), std::nullopt);

    const struct {
        int unit;
        UnitCounts counts;
    } expected[] = {
        {1, {.exchanges = 3, .answers = 3, .strayBytes = 5, .lastAnswer = {}}},
        {2, {.exchanges = 1, .noAnswers = 1, .lastAnswer = {}}},
        {3, {.exchanges = 1, .checksumErrors = 1, .lastAnswer = {}}},
        {4, {.exchanges = 1, .answers = 1, .exceptions = 1, .lastAnswer = {}}},
        {5, {.exchanges = 1, .badAnswers = 1, .lastAnswer = {}}},
        {6, {}},
        {9, {}}, // heard, never asked
    };
    for (const auto& e : expected) {
        SCOPED_TRACE("unit " + std::to_string(e.unit));
        UnitCounts counts = f.link.countsOf(e.unit);
        // lastAnswer is set exactly when the unit had an answer; because its time varies, it is
        // cleared before the whole comparison.
        EXPECT_EQ(counts.lastAnswer.has_value(), e.counts.answers > 0);
        counts.lastAnswer.reset();
        EXPECT_EQ(counts, e.counts);
    }
    // Clears the counts of every unit.
    f.link.resetCounts();
    EXPECT_EQ(f.link.countsOf(1), UnitCounts{});
}

namespace {

// Tests the driver's COM object through its second interface, the one with the per-unit counts.
class Component : public ::testing::Test {
protected:
    // The driver's other interface, through the same object.
    IVexlonLinkCounts* counts() {
        void* object = nullptr;
        // held_ takes over the reference that QueryInterface returned, and the raw pointer
        // counts() hands back stays usable while held_ keeps it.
        EXPECT_EQ(driver->QueryInterface(IID_IVexlonLinkCounts, &object), S_OK);
        held_ = com::ComPtr<IVexlonLinkCounts>::attach(static_cast<IVexlonLinkCounts*>(object));
        return held_.get();
    }
    // Fetches one unit's counts and fails the test if the call does not return S_OK.
    VexlonUnitCounts of(LONG unit) {
        VexlonUnitCounts c{};
        EXPECT_EQ(counts()->GetUnitCounts(unit, &c), S_OK);
        return c;
    }
    driver_tests::Driver driver;

private:
    com::ComPtr<IVexlonLinkCounts> held_;
};

// Flattens the counts into a fixed order so a failed comparison prints every field.
std::vector<LONG> fieldsOf(const VexlonUnitCounts& c) {
    return {c.exchanges,      c.answers,      c.exceptions, c.noAnswers,
            c.checksumErrors, c.badAnswers,   c.echoes,     c.echoMismatches,
            c.zeroLedAnswers, c.leadingZeros, c.strayBytes, c.lastAnswerMicroseconds};
}

// All counters are zero and lastAnswerMicroseconds is -1 when there has been no answer.
const std::vector<LONG> kNeverAsked{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1};

} // namespace

// COM identity: IUnknown obtained through either interface is the same pointer, and IVexlon
// obtained through the counts interface is the driver itself.
TEST_F(Component, OneObjectCarriesBothInterfaces) {
    IVexlonLinkCounts* linkCounts = counts();
    void* fromVexlon = nullptr;
    void* fromCounts = nullptr;
    ASSERT_EQ(driver->QueryInterface(IID_IUnknown, &fromVexlon), S_OK);
    ASSERT_EQ(linkCounts->QueryInterface(IID_IUnknown, &fromCounts), S_OK);
    EXPECT_EQ(fromVexlon, fromCounts);
    void* back = nullptr;
    ASSERT_EQ(linkCounts->QueryInterface(IID_IVexlon, &back), S_OK);
    EXPECT_EQ(back, static_cast<void*>(driver.operator->()));
    // Releases the three references QueryInterface added; linkCounts is still held by held_.
    for (void* object : {fromVexlon, fromCounts, back})
        static_cast<IUnknown*>(object)->Release();
    EXPECT_EQ(linkCounts->GetUnitCounts(1, nullptr), E_POINTER);
    EXPECT_EQ(fieldsOf(of(1)), kNeverAsked); // no connection yet
}

TEST_F(Component, CountsWhatTheSimulatorPlayedUntilResetOrANewConnection) {
    // The simulator runs on a kernel-chosen TCP port, stays silent on the 2nd request and answers
    // the 3rd with exception code 2, as the outcomes below show.
    SimulatorProcess module({"--tcp", "0", "--fault", "silent@2", "--fault", "exception=2@3"});
    ASSERT_TRUE(module.ready()) << module.errors();
    const std::string text = "tcp:127.0.0.1:" + std::to_string(module.tcpPort());
    ASSERT_EQ(driver.connect(text), "ok");
    ASSERT_EQ(driver->SetTimeout(200), S_OK);
    std::vector<std::string> outcomes;
    for (int i = 0; i < 4; ++i) {
        std::string failure;
        // The 2 is block 2, not a unit; every read goes to the default unit 1, which is why unit 2
        // stays never asked.
        driver.read(2, 0, 2, &failure);
        outcomes.push_back(failure);
    }
    EXPECT_EQ(outcomes[0], "ok");
    EXPECT_NE(outcomes[1].find("did not answer"), std::string::npos) << outcomes[1];
    EXPECT_NE(outcomes[2].find("Modbus exception"), std::string::npos) << outcomes[2];
    EXPECT_EQ(outcomes[3], "ok");
    VexlonUnitCounts unit1 = of(1);
    // Becomes 0 or more once an answer has arrived; it is zeroed here so the rest can be compared
    // exactly.
    EXPECT_GE(unit1.lastAnswerMicroseconds, 0);
    unit1.lastAnswerMicroseconds = 0;
    // 4 exchanges give 3 answers, one of which is the exception, plus 1 no-answer.
    EXPECT_EQ(fieldsOf(unit1), (std::vector<LONG>{4, 3, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(fieldsOf(of(2)), kNeverAsked);

    // Resetting clears the counts, a new read counts again from 1, and a new connection clears
    // them once more.
    ASSERT_EQ(counts()->ResetCounts(), S_OK);
    EXPECT_EQ(fieldsOf(of(1)), kNeverAsked);
    driver.read(2, 0, 2);
    EXPECT_EQ(of(1).exchanges, 1);
    ASSERT_EQ(driver.connect(text), "ok");
    EXPECT_EQ(fieldsOf(of(1)), kNeverAsked);
}

// Each exchange goes through the simulator's echoing pty at 38400 baud, 8 data bits, 2 stop bits
// and no parity.
TEST(EchoingAdapter, TheSimulatorsEchoIsFoundAndCountedOnEveryExchange) {
    SimulatorProcess module({"--echo"});
    ASSERT_TRUE(module.ready()) << module.errors();
    const std::string pty = module.pty();
    const auto serial = [&](EchoMode mode) {
        return driver::SerialLink{pty,        pty, 38400, 8, 2, 'N', serial::RtsControl::None,
                                  {0ms, mode}};
    };
    // Detect and On must both find the echo on every one of the 3 exchanges.
    for (const EchoMode mode : {EchoMode::Detect, EchoMode::On}) {
        SCOPED_TRACE(mode == EchoMode::On ? "on" : "detected");
        ModbusLink link(serial(mode), 1, 1000);
        std::uint16_t values[4] = {};
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(errorOf(link.readRegisters(3000, 4, values)), std::nullopt);
        const UnitCounts counts = link.countsOf(1);
        EXPECT_EQ(counts.exchanges, 3);
        EXPECT_EQ(counts.answers, 3);
        EXPECT_EQ(counts.echoes, 3);
        EXPECT_EQ(counts.strayBytes, 0);
    }
    // Not looked for, the echo is read as an answer that is not the module's.
    ModbusLink link(serial(EchoMode::Off), 1, 1000);
    std::uint16_t values[4] = {};
    EXPECT_TRUE(link.readRegisters(3000, 4, values));
    const UnitCounts counts = link.countsOf(1);
    EXPECT_EQ(counts.echoes, 0);
    EXPECT_EQ(counts.answers, 0);
    EXPECT_EQ(counts.badAnswers + counts.checksumErrors, 1);
}

TEST(GapOverTcp, TheConnectionsGapHoldsBetweenAnAnswerAndTheNextRequest) {
    SimulatorProcess module({"--tcp", "0"});
    ASSERT_TRUE(module.ready()) << module.errors();
    constexpr auto kGap = 60ms;
    ModbusLink link(driver::TcpLink{"127.0.0.1",
                                    std::to_string(module.tcpPort()),
                                    modbus::Framing::Tcp,
                                    {kGap, EchoMode::Detect}},
                    1, 1000);
    std::vector<std::chrono::steady_clock::time_point> traced;
    // Records the moment each trace line is written; the sink is cleared afterwards so the lambda
    // never writes to `traced` after this test.
    driver::setTraceSink(
        [&](std::string_view) { traced.push_back(std::chrono::steady_clock::now()); });
    std::uint16_t value = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(errorOf(link.readRegisters(3000, 1, &value)), std::nullopt);
    driver::setTraceSink({});
    // Each request's line and its answer's, in turn: the answer is traced before the exchange
    // ends, the request after it has gone.
    ASSERT_EQ(traced.size(), 6u);
    // Compares each request's line with the previous answer's line; since the answer is traced
    // before its exchange ends, this interval can only be longer than the gap itself.
    for (std::size_t i = 2; i < traced.size(); i += 2)
        EXPECT_GE(traced[i] - traced[i - 1], kGap);
}

namespace {

// Reads block 2's first register `rounds` times from each unit in turn.
void readInTurn(driver_tests::Driver& driver, const std::vector<LONG>& units, int rounds) {
    for (int round = 0; round < rounds; ++round)
        for (const LONG unit : units) {
            // Switching the address before every read alternates the exchanges between units 1, 2,
            // 1, 2 and so on.
            ASSERT_EQ(driver->SetAddress(unit), S_OK);
            driver.read(2, 0, 2);
        }
}

} // namespace

TEST_F(Component, EachUnitsCountsAreWhatTheSimulatorPlayedToIt) {
    // Faults are counted per unit. Over 14 requests, every=2 selects 2, 4, ..., 14 (7 zeros);
    // every=5 selects 5 and 10, but 10 already has zeros, so there is 1 silent; every=7 selects 7
    // and 14, but 14 has zeros, so there is 1 flip.
    SimulatorProcess module({"--pty", "--address", "1,2", "--fault", "zeros=2@every=2", "--fault",
                             "silent@every=5", "--fault", "flip@every=7"});
    ASSERT_TRUE(module.ready()) << module.errors();
    ASSERT_EQ(driver.connect("serialPort:" + module.pty() + "/38400/8/2"), "ok");
    ASSERT_EQ(driver->SetTimeout(100), S_OK);
    readInTurn(driver, {1, 2}, 14);
    // Stops the simulator and collects its report of what it played to each unit.
    const auto played = module.stopAndReport(SIGTERM);
    for (const LONG unit : {1, 2}) {
        SCOPED_TRACE("unit " + std::to_string(unit));
        const VexlonUnitCounts counts = of(unit);
        // The first plan that selects a request applies: 10 and 14 bring zeros.
        EXPECT_EQ(played.unit(unit, "requests"), 14);
        EXPECT_EQ(played.unit(unit, "zeros"), 7);
        EXPECT_EQ(played.unit(unit, "silent"), 1);
        EXPECT_EQ(played.unit(unit, "flip"), 1);
        EXPECT_EQ(counts.exchanges, played.unit(unit, "requests"));
        EXPECT_EQ(counts.zeroLedAnswers, played.unit(unit, "zeros"));
        EXPECT_EQ(counts.leadingZeros, played.unit(unit, "zero bytes"));
        EXPECT_EQ(counts.noAnswers, played.unit(unit, "silent"));
        EXPECT_EQ(counts.checksumErrors, played.unit(unit, "flip"));
        // 14 exchanges minus 1 silent minus 1 flipped leave 12 answers.
        EXPECT_EQ(counts.answers, counts.exchanges - counts.noAnswers - counts.checksumErrors);
        EXPECT_EQ(counts.badAnswers, 0);
        EXPECT_EQ(counts.strayBytes, 0);
        EXPECT_EQ(counts.echoes + counts.echoMismatches, 0);
    }
}

TEST_F(Component, EchoesAndDamagedEchoesAreWhatTheHubSentBack) {
    // With 12 requests, every third echo is damaged, giving 4 damaged echoes in all, 2 per unit.
    SimulatorProcess module({"--echo", "--echo-damage", "3", "--address", "1,2"});
    ASSERT_TRUE(module.ready()) << module.errors();
    ASSERT_EQ(driver.connect("serialPort:" + module.pty() + "/38400/8/2"), "ok");
    ASSERT_EQ(driver->SetTimeout(100), S_OK);
    readInTurn(driver, {1, 2}, 6);
    const auto played = module.stopAndReport(SIGTERM);
    EXPECT_EQ(played.echoes.at("endpoint 0 echoes"), 12);
    EXPECT_EQ(played.echoes.at("endpoint 0 damaged echoes"), 4);
    // The 3rd, 6th, 9th and 12th requests went to units 1, 2, 1 and 2.
    for (const LONG unit : {1, 2}) {
        SCOPED_TRACE("unit " + std::to_string(unit));
        const VexlonUnitCounts counts = of(unit);
        EXPECT_EQ(counts.exchanges, played.unit(unit, "requests"));
        // Each unit's 6 echoes split into 4 whole echoes and 2 mismatches.
        EXPECT_EQ(counts.echoes, 4);
        EXPECT_EQ(counts.echoMismatches, 2);
        // The module answered each request; what came after a damaged echo is not taken.
        EXPECT_EQ(played.unit(unit, "answers"), 6);
        EXPECT_EQ(counts.answers, 4);
        EXPECT_EQ(counts.badAnswers + counts.checksumErrors + counts.noAnswers, 0);
    }
}

// Asking for an echo on a pty that gives none fails with the echo-mismatch status and a message
// naming the block, the byte range, the module and the port.
TEST_F(Component, AnEchoAskedForOnALineWithoutOneIsToldInTheTechniciansWords) {
    SimulatorProcess module({"--pty"});
    ASSERT_TRUE(module.ready()) << module.errors();
    ASSERT_EQ(driver.connect("serialPort:" + module.pty() + "/38400/8/2/echo=on"), "ok");
    com::Variant result;
    const HRESULT status = driver->ReadBlock(2, 0, 2, result.put());
    EXPECT_EQ(status, device::kVexlonEchoMismatch);
    EXPECT_EQ(driver_tests::outcome(status), "Reading block 2, bytes 0 to 1: module 1 on " +
                                                 module.pty() + ": " +
                                                 std::string(driver::kEchoMismatchText));
    // The mismatch is counted under unit 1, and no answer is taken from that exchange.
    EXPECT_EQ(of(1).echoMismatches, 1);
    EXPECT_EQ(of(1).answers, 0);
}
