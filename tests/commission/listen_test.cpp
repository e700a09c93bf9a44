// The listen and detect jobs on a pseudo-terminal: the test plays a bus's master and modules on
// the master end, one exchange at a time once the one before has been heard, while the job
// reads the slave end and must never send a byte back.

#include "FailureOf.h"
#include "PrivateRuntimeDirectory.h"
#include "PseudoTerminalPair.h"
#include "SimulatorProcess.h"
#include "TempDir.h"
#include "commission/Heard.h"
#include "commission/Listen.h"
#include "modbus/Frame.h"
#include "modbus/Request.h"
#include "serial/PortAliases.h"
#include "text/Utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using commission::HeardEvent;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Long enough never to end a test that works; it only keeps a broken one from hanging.
constexpr auto kGiveUp = 20s;

// Frames a PDU as an RTU ADU for the given unit, which is how the bus bytes are built throughout.
Bytes rtu(int unit, const Bytes& pdu) {
    return modbus::frameAdu(modbus::Framing::Rtu, unit, pdu);
}

// Builds a module's normal answer by parsing the request PDU and appending the matching answer
// PDU. For a read, `read` holds the register values returned; for a write the span is left empty,
// as the outputs step below does.
Bytes answerTo(int unit, const Bytes& requestPdu, std::span<const std::uint16_t> read = {}) {
    Bytes pdu;
    modbus::appendAnswerPdu(pdu, modbus::parseRequest(requestPdu), read);
    return rtu(unit, pdu);
}

// Builds an exception answer from the request's function code, which is its first PDU byte. For
// example, code 2 is what the expected events below name "illegal data address".
Bytes exceptionTo(int unit, const Bytes& requestPdu, int code) {
    Bytes pdu;
    modbus::appendExceptionPdu(pdu, requestPdu[0], code);
    return rtu(unit, pdu);
}

// Expects one write() to take every byte. A fatal assertion in this helper ends only the helper,
// not the test that called it.
void writeAll(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// What the job told, shared with the thread that plays the bus.
class Heard {
public:
    // Each event is appended under the lock and wakes any waitEvents caller. The job's thread
    // calls this while the test thread waits.
    void event(const HeardEvent& e) {
        const std::lock_guard lock(mutex_);
        events_.push_back(e);
        changed_.notify_all();
    }
    // The job polls stop only once its line is open: the bus may start then.
    bool stop() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
        return enough_;
    }
    // Returns false only if the job has not polled stop within kGiveUp. The test asserts on that
    // result.
    bool waitOpen() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGiveUp, [&] { return open_; });
    }
    // True once at least n events have been told. The count is cumulative over the whole test, not
    // a count of new events.
    bool waitEvents(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGiveUp, [&] { return events_.size() >= n; });
    }
    // No notify is needed because nothing waits on enough_. The job sees it on its next poll of
    // stop and returns.
    void done() {
        const std::lock_guard lock(mutex_);
        enough_ = true;
    }
    // Returns a copy, so the caller can read the events without holding the lock while the job may
    // still append.
    std::vector<HeardEvent> events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HeardEvent> events_;
    bool open_ = false;
    bool enough_ = false;
};

// The same device string fills both of the link's first fields. The setting matches the
// 19200/8/1/E line of the simulator test below.
driver::SerialLink linkTo(const std::string& device) {
    return {device, device, 19200, 8, 1, 'E'};
}

// The line a bus's master and modules share, played on the master end of a pseudo-terminal.
// Its slave end is held open raw, as a port at rest with nothing to echo, so that what comes
// back on the master end can only be what a program on the slave end sent.
class BusLine {
public:
    // O_NOCTTY keeps the slave from becoming the test's controlling terminal. cfmakeraw turns off
    // echo and line handling, so nothing written on the master end is looped back to it. If the
    // open fails, held_ stays negative and open() reports false.
    BusLine() {
        held_ = ::open(pty_.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (held_ >= 0 && ::tcgetattr(held_, &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(held_, TCSANOW, &raw);
        }
    }
    // Closes only a descriptor the constructor actually opened.
    ~BusLine() {
        if (held_ >= 0)
            ::close(held_);
    }
    // Tests assert on this before using either end, since both the pair and the held slave must be
    // open.
    bool open() const { return pty_.open() && held_ >= 0; }
    int master() const { return pty_.master(); }
    const std::string& slave() const { return pty_.slave(); }

private:
    testing_support::PseudoTerminalPair pty_;
    int held_ = -1;
};

// Nothing came back on the master end: the job sent nothing.
void expectNothingSent(int master) {
    // Switching the master end to non-blocking makes the read return at once instead of waiting
    // for a byte. The flag is left set afterwards, so this is called only once the test is done
    // reading.
    const int flags = ::fcntl(master, F_GETFL);
    ASSERT_EQ(::fcntl(master, F_SETFL, flags | O_NONBLOCK), 0);
    std::uint8_t byte = 0;
    // errno is cleared first so that only this read's EAGAIN, meaning nothing is waiting, can
    // satisfy the second check.
    errno = 0;
    EXPECT_EQ(::read(master, &byte, 1), -1) << "the listener sent " << int(byte);
    EXPECT_EQ(errno, EAGAIN);
}

// The request to unit 12 begins first but is only closed as unanswered later. It must still be
// told before the noise heard after it, because events are ordered by their start time `at`.
TEST(Listen, EventsAreToldInTheOrderTheyBeganThoughAnUnansweredRequestClosesLast) {
    BusLine pty;
    ASSERT_TRUE(pty.open());
    Heard heard;
    // listen blocks until stop returns true, so it runs on its own thread while this one plays the
    // bus. The callbacks run on the job's side, hence the locking inside Heard.
    std::thread job([&] {
        commission::listen({linkTo(pty.slave()), kGiveUp, std::nullopt},
                           [&](const HeardEvent& e) { heard.event(e); }, {},
                           [&] { return heard.stop(); });
    });
    const Bytes inputs = modbus::readRegistersPdu(2000, 24);
    // Bytes are played only after the job's first poll of stop, which the job makes once its line
    // is open.
    ASSERT_TRUE(heard.waitOpen());
    // Nothing answers unit 12; noise follows at once, and is let go long before the request's
    // answer is given up.
    writeAll(pty.master(), rtu(12, inputs));
    // The pause is far longer than an RTU frame gap at 19200 baud, so the noise cannot join the
    // request's frame.
    std::this_thread::sleep_for(20ms);
    writeAll(pty.master(), Bytes{0x03, 0x41, 0xFF});
    // Two events are expected: the unanswered exchange and the undecoded noise.
    ASSERT_TRUE(heard.waitEvents(2));
    heard.done();
    job.join();
    const auto events = heard.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, HeardEvent::Kind::Exchange);
    EXPECT_EQ(events[0].unit, 12);
    EXPECT_FALSE(events[0].answered);
    EXPECT_EQ(events[1].kind, HeardEvent::Kind::Undecoded);
    EXPECT_LT(events[0].at, events[1].at);
}

TEST(Listen, ExchangesOnALiveLineToldInTheModulesTermsAndCounted) {
    BusLine pty;
    ASSERT_TRUE(pty.open());
    const int master = pty.master();
    Heard heard;
    commission::ListenReport report;
    std::thread job([&] {
        report = commission::listen(
            {linkTo(pty.slave()), kGiveUp, std::nullopt},
            [&](const HeardEvent& e) { heard.event(e); }, {}, [&] { return heard.stop(); });
    });

    const Bytes inputs = modbus::readRegistersPdu(2000, 24);
    std::vector<std::uint16_t> inputRegisters(24);
    // Each input channel takes two registers, so registers 2 and 3 hold AD1. With both set to
    // 0xFFFF, the 32-bit value with every bit set reads as -1. Twenty-four registers give AD0
    // through AD11.
    inputRegisters[2] = 0xFFFF; // AD1 = -1
    inputRegisters[3] = 0xFFFF;
    // Each output takes one byte, low byte first. In 0x05FB, the low byte 0xFB is -5 as a signed
    // byte (DA0) and the high byte 0x05 is 5 (DA1). Three registers carry six outputs.
    const std::uint16_t outputValues[] = {0x05FB, 0, 0}; // DA0 = -5, DA1 = 5
    const Bytes outputs = modbus::writeRegistersPdu(3024, outputValues);
    const Bytes comtout = modbus::readRegistersPdu(1001, 1);
    const std::uint16_t comtoutValue[] = {250};
    // Register 5000 lies outside every block the events name. Unit 7 answers it with exception
    // code 2.
    const Bytes beyond = modbus::readRegistersPdu(5000, 2);
    Bytes garbled = rtu(7, inputs);
    // Flipping bits of the last byte breaks the frame's CRC. The frame is heard as undecoded and
    // counted as unit 7's CRC error, not as a request.
    garbled.back() ^= 0x5A;

    // `eventsThen` is the running total expected after a step's writes. The lone request to unit 7
    // adds no event until the next request arrives; that step then brings the total from 5 to 7,
    // the unanswered exchange followed by the answered one.
    ASSERT_TRUE(heard.waitOpen());
    // Each step once the one before it has been told, so that the order heard is the order
    // played; the request left unanswered closes with the request after it.
    const struct {
        std::vector<Bytes> writes;
        std::size_t eventsThen;
    } steps[] = {
        {{rtu(3, inputs), answerTo(3, inputs, inputRegisters)}, 1},
        {{rtu(3, outputs), answerTo(3, outputs)}, 2},
        {{rtu(3, comtout), answerTo(3, comtout, comtoutValue)}, 3},
        {{rtu(7, beyond), exceptionTo(7, beyond, 2)}, 4},
        {{garbled}, 5},
        {{rtu(7, inputs)}, 5},
        {{rtu(7, inputs), answerTo(7, inputs, inputRegisters)}, 7},
    };
    for (const auto& step : steps) {
        for (const auto& bytes : step.writes)
            writeAll(master, bytes);
        ASSERT_TRUE(heard.waitEvents(step.eventsThen)) << "heard " << heard.events().size();
    }
    heard.done();
    job.join();
    // Checked only after join, so every byte the job could have written is already on the master
    // end.
    expectNothingSent(master);

    const auto events = heard.events();
    ASSERT_EQ(events.size(), 7u);
    // Values are checked by name, and only the ones listed; the rest of each event's values are
    // not compared. Exception and undecoded events carry no block name.
    const struct {
        HeardEvent::Kind kind;
        int unit;
        const char* block;
        bool write;
        bool answered;
        const char* exception;
        std::vector<std::pair<std::string, std::string>> someValues;
    } expected[] = {
        {HeardEvent::Kind::Exchange,
         3,
         "inputs",
         false,
         true,
         "",
         {{"AD0", "0"}, {"AD1", "-1"}, {"AD11", "0"}}},
        {HeardEvent::Kind::Exchange, 3, "outputs", true, true, "", {{"DA0", "-5"}, {"DA1", "5"}}},
        {HeardEvent::Kind::Exchange, 3, "configuration", false, true, "", {{"comtout", "250"}}},
        {HeardEvent::Kind::Exchange, 7, "", false, true, "illegal data address", {}},
        {HeardEvent::Kind::Undecoded, 7, "", false, false, "", {}},
        {HeardEvent::Kind::Exchange, 7, "inputs", false, false, "", {}},
        {HeardEvent::Kind::Exchange, 7, "inputs", false, true, "", {{"AD1", "-1"}}},
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        const auto& e = events[i];
        const auto& x = expected[i];
        EXPECT_EQ(e.kind, x.kind);
        EXPECT_EQ(e.unit, x.unit);
        EXPECT_EQ(e.block, x.block);
        EXPECT_EQ(e.write, x.write);
        EXPECT_EQ(e.answered, x.answered);
        EXPECT_EQ(e.exceptionName, x.exception);
        for (const auto& [name, text] : x.someValues) {
            const auto it = std::find_if(e.values.begin(), e.values.end(),
                                         [&](const auto& v) { return v.name == name; });
            ASSERT_NE(it, e.values.end()) << name;
            EXPECT_EQ(it->text, text) << name;
        }
        // Start times may tie but must never go backwards.
        if (i > 0) {
            EXPECT_LE(events[i - 1].at, e.at);
        }
    }
    // The undecoded event keeps the raw bytes it could not frame and says why.
    EXPECT_EQ(events[4].requestBytes, garbled);
    EXPECT_FALSE(events[4].why.empty());
    EXPECT_EQ(events[0].requestBytes, rtu(3, inputs));
    EXPECT_EQ(events[0].answerBytes, answerTo(3, inputs, inputRegisters));

    // `ended` stays empty when the listening ends through stop; a line that fails fills it, as a
    // later test shows.
    EXPECT_TRUE(report.ended.empty()) << report.ended;
    EXPECT_EQ(report.undecoded, 0);
    // The two units are reported with unit 3 first.
    ASSERT_EQ(report.units.size(), 2u);
    const auto& u3 = report.units[0];
    EXPECT_EQ(u3.unit, 3);
    EXPECT_EQ(u3.requests, 3);
    EXPECT_EQ(u3.answers, 3);
    EXPECT_EQ(u3.noAnswers + u3.exceptions + u3.crcErrors, 0);
    EXPECT_TRUE(u3.medianAnswer && u3.longestAnswer && u3.pollPeriod);
    EXPECT_LE(*u3.medianAnswer, *u3.longestAnswer);
    const auto& u7 = report.units[1];
    EXPECT_EQ(u7.unit, 7);
    // Unit 7's three requests are the out-of-range read, the unanswered read and the answered
    // read. The garbled frame adds a CRC error but no request.
    EXPECT_EQ(u7.requests, 3);
    EXPECT_EQ(u7.answers, 1);
    EXPECT_EQ(u7.exceptions, 1);
    EXPECT_EQ(u7.noAnswers, 1);
    EXPECT_EQ(u7.crcErrors, 1);
    // Every byte played is heard. The garbled frame's bytes are the only ones that were not
    // framed.
    std::size_t played = 0;
    for (const auto& step : steps)
        for (const auto& bytes : step.writes)
            played += bytes.size();
    EXPECT_EQ(report.bytesHeard, played);
    EXPECT_EQ(report.bytesFramed, played - garbled.size());
}

TEST(Listen, TellsTheCountsAsAskedUntilStopped) {
    BusLine pty;
    ASSERT_TRUE(pty.open());
    std::mutex mutex;
    std::vector<commission::ListenReport> told;
    // listen runs on this thread. The counts are told every 5 ms, and stop asks it to end once
    // three have been told.
    const auto report = commission::listen(
        {linkTo(pty.slave()), kGiveUp, 5ms}, {},
        [&](const commission::ListenReport& r) {
            const std::lock_guard lock(mutex);
            told.push_back(r);
        },
        [&] {
            const std::lock_guard lock(mutex);
            return told.size() >= 3;
        });
    EXPECT_EQ(told.size(), 3u);
    EXPECT_TRUE(report.units.empty());
    EXPECT_EQ(report.bytesHeard, 0u);
    // Ending well before the give-up time shows that stop, not kGiveUp, ended the listening.
    EXPECT_LT(report.listened, std::chrono::duration_cast<std::chrono::milliseconds>(kGiveUp));
    expectNothingSent(pty.master());
}

TEST(Listen, ALineThatGoesAwayEndsTheListeningAndSaysWhy) {
    int master = -1, slave = -1;
    char name[128] = {};
    // The slave is closed at once so that only its name remains; listen opens the line by that
    // name.
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    bool closed = false;
    // The master is closed on the first poll only, because the descriptor number may be reused
    // afterwards. Stop keeps returning false, so only the line going away can end the listening.
    const auto report = commission::listen({linkTo(name), kGiveUp, std::nullopt}, {}, {}, [&] {
        // Once the line is open, its far end goes.
        if (!closed)
            ::close(master);
        closed = true;
        return false;
    });
    EXPECT_NE(report.ended.find(name), std::string::npos) << report.ended;
    EXPECT_NE(report.ended.find("went away"), std::string::npos) << report.ended;
}

TEST(Listen, ALineThatCannotBeOpenedNamesThePortAndWhy) {
    testing_support::TempDir dir;
    // A plain file exists but is no terminal, which gives a different failure from a path that
    // does not exist.
    const std::string plain = dir.path() + "/plain";
    std::ofstream(plain) << "not a terminal";
    const struct {
        std::string device;
        const char* why;
    } cases[] = {
        {dir.path() + "/missing", "No such file"},
        {plain, "not a terminal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        // failureOf runs the call and yields its failure, if there is one. The failure is turned
        // into UTF-8 so the port's name and the reason can be searched for.
        const auto failure = testing_support::failureOf([&] {
            commission::listen({linkTo(c.device), 10ms, std::nullopt}, {}, {}, {});
        });
        ASSERT_TRUE(failure);
        const std::string message = text::toUtf8(*failure);
        EXPECT_NE(message.find(c.device), std::string::npos) << message;
        EXPECT_NE(message.find(c.why), std::string::npos) << message;
    }
}

TEST(Detect, SettlesOnTheFirstSettingThatFramesAndNamesItsUnits) {
    BusLine pty;
    ASSERT_TRUE(pty.open());
    // A pseudo-terminal passes bytes at any rate, so the first setting tried hears the bus.
    const std::vector<device::LineSetting> settings{
        {9600, 8, 1, 'E'}, {9600, 8, 2, 'E'}, {19200, 8, 1, 'N'}};
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, finished = false;
    // The bus waits until detect first polls stop, then alternates units 4 and 9, one request and
    // answer about every 20 ms, until finished. The lock is dropped around the writes so the stop
    // callback is never held up by them.
    std::thread bus([&] {
        const Bytes read = modbus::readRegistersPdu(2000, 2);
        const std::uint16_t two[] = {1, 2};
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started; });
        // The unit toggles each round: 4, 9, 4, and so on.
        for (int unit = 4; !finished; unit = unit == 4 ? 9 : 4) {
            lock.unlock();
            writeAll(pty.master(), rtu(unit, read));
            writeAll(pty.master(), answerTo(unit, read, two));
            lock.lock();
            changed.wait_for(lock, 20ms, [&] { return finished; });
        }
    });
    std::vector<device::LineSetting> progress;
    const auto report = commission::detect(
        {pty.slave(), settings, 1000ms},
        [&](const device::LineSetting& s) { progress.push_back(s); },
        [&] {
            const std::lock_guard lock(mutex);
            started = true;
            changed.notify_all();
            return false;
        });
    {
        const std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    }
    bus.join();
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0], settings[0]);
    ASSERT_EQ(report.tried.size(), 1u);
    // Both units' exchanges fall within the 1000 ms listen, so at least two good frames are
    // expected.
    EXPECT_GE(report.tried[0].goodFrames, 2);
    EXPECT_EQ(report.found, settings[0]);
    EXPECT_EQ(report.stopBits, "1 or 2");
    // Both units heard are reported, in the order 4 then 9.
    EXPECT_EQ(report.units, (std::vector<int>{4, 9}));
    expectNothingSent(pty.master());
}

using testing_support::PrivateRuntimeDirectory;

TEST(Detect, AQuietLineTriesEverySettingAndFindsNone) {
    BusLine pty;
    ASSERT_TRUE(pty.open());
    // Named as the technician knows it, through the user's port aliases.
    const PrivateRuntimeDirectory runtime;
    const auto alias = serial::publishPortAlias("COM8", pty.slave());
    ASSERT_TRUE(alias) << alias.problem();
    const std::vector<device::LineSetting> settings{{9600, 8, 1, 'N'}, {38400, 8, 2, 'O'}};
    std::vector<device::LineSetting> progress;
    // detect is given the alias "COM8" rather than the device path. Nothing is played, so every
    // setting is tried for 20 ms in turn.
    const auto report = commission::detect({"COM8", settings, 20ms},
                                           [&](const auto& s) { progress.push_back(s); }, {});
    EXPECT_EQ(progress, settings);
    ASSERT_EQ(report.tried.size(), 2u);
    EXPECT_EQ(report.tried[1].setting, settings[1]);
    // bytesHeard is 0 because nothing was played on the line.
    EXPECT_EQ(report.tried[1].bytesHeard, 0u);
    EXPECT_FALSE(report.found);
    EXPECT_TRUE(report.units.empty());
}

std::vector<std::string> namesOf(const HeardEvent& e) {
    std::vector<std::string> names;
    for (const auto& v : e.values)
        names.push_back(v.name);
    return names;
}

// A live bus in the real simulator: modules 3 and 7 polled by its foreign master at 19200/8/1/E,
// heard on its pseudo-terminal as on a second adapter on the pair.
TEST(ListenToTheSimulator, APlcsPollingHeardInTheModulesTermsAndNothingSent) {
    // The simulator runs a foreign master polling units 3 and 7 at 19200/8/1/E. Its reads and
    // writes reach the inputs, configuration and outputs blocks checked below.
    testing_support::SimulatorProcess bus(
        {"--line", "19200/8/1/E", "--address", "3,7", "--poll",
         "read 2@3,7 every 20ms;read 1@3 every 60ms;write 3@7 every 60ms"});
    ASSERT_TRUE(bus.ready()) << bus.errors();
    using Key = std::pair<int, std::string>; // unit and block
    const std::vector<Key> wanted{
        {3, "inputs"}, {7, "inputs"}, {3, "configuration"}, {7, "outputs"}};
    std::mutex mutex;
    std::map<Key, HeardEvent> lastOf;
    // Only answered exchanges without an exception are kept, the last one for each unit and block.
    // The listening stops once every wanted pair has been heard.
    const auto report = commission::listen(
        {linkTo(bus.pty()), kGiveUp, std::nullopt},
        [&](const HeardEvent& e) {
            if (e.kind == HeardEvent::Kind::Exchange && e.answered && !e.exceptionCode) {
                const std::lock_guard lock(mutex);
                lastOf[{e.unit, e.block}] = e;
            }
        },
        {},
        [&] {
            const std::lock_guard lock(mutex);
            return std::all_of(wanted.begin(), wanted.end(),
                               [&](const Key& k) { return lastOf.count(k) > 0; });
        });
    // The counts are taken after the simulator stops. The master must have polled, and nothing
    // must have been written on "endpoint 0".
    const auto writes = bus.stopAndCountWrites(SIGTERM);
    EXPECT_EQ(writes.at("endpoint 0"), 0);
    EXPECT_GT(writes.at("poller"), 0);
    for (const auto& k : wanted)
        ASSERT_EQ(lastOf.count(k), 1u) << k.first << " " << k.second;

    std::vector<std::string> channels, outputs;
    for (int k = 0; k < 12; ++k)
        channels.push_back("AD" + std::to_string(k));
    for (int k = 0; k < 6; ++k)
        outputs.push_back("DA" + std::to_string(k));
    const auto& inputs = lastOf[{3, "inputs"}];
    EXPECT_EQ(namesOf(inputs), channels);
    for (const auto& v : inputs.values)
        EXPECT_EQ(v.text.find_first_not_of("-0123456789"), std::string::npos) << v.text;
    const auto& written = lastOf[{7, "outputs"}];
    EXPECT_TRUE(written.write);
    EXPECT_EQ(namesOf(written), outputs);
    const auto configuration = namesOf(lastOf[{3, "configuration"}]);
    for (const char* field : {"ansdelay", "comspeed", "comtout", "AD0.lo", "AD11.hi", "AD11.tflt"})
        EXPECT_NE(std::find(configuration.begin(), configuration.end(), field), configuration.end())
            << field;

    ASSERT_EQ(report.units.size(), 2u);
    for (const auto& u : report.units) {
        SCOPED_TRACE(u.unit);
        EXPECT_GT(u.requests, 0);
        EXPECT_GT(u.answers, 0);
        EXPECT_EQ(u.exceptions + u.crcErrors, 0);
        EXPECT_TRUE(u.pollPeriod && u.medianAnswer);
    }
    EXPECT_GT(report.bytesFramed, 0u);
}

// The simulator's line passes bytes to a reader at another setting as that reader would take
// them, so only the bus's own setting frames; its twin at the other stop bits is not tried.
TEST(DetectOnTheSimulator, FindsTheBusSettingAndItsUnits) {
    // The bus runs at two stop bits. The first two settings hear bytes but frame none, and
    // 19200/8/1/E frames the bus, so the fourth setting is never tried.
    testing_support::SimulatorProcess bus(
        {"--line", "19200/8/2/E", "--address", "5", "--poll", "read 2@5 every 40ms"});
    ASSERT_TRUE(bus.ready()) << bus.errors();
    const std::vector<device::LineSetting> settings{
        {38400, 8, 2, 'N'}, {19200, 8, 1, 'O'}, {19200, 8, 1, 'E'}, {19200, 8, 2, 'E'}};
    const auto report = commission::detect({bus.pty(), settings, 1000ms}, {}, {});
    const auto writes = bus.stopAndCountWrites(SIGTERM);
    EXPECT_EQ(writes.at("endpoint 0"), 0);
    ASSERT_EQ(report.tried.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(device::settingText(settings[i]));
        EXPECT_GT(report.tried[i].bytesHeard, 0u);
        // Bytes were heard at these settings, yet none of them framed.
        EXPECT_FALSE(commission::settingFrames(report.tried[i]));
    }
    // The setting found is the one-stop-bit twin of the bus's own setting, and stopBits reports
    // that either would do.
    EXPECT_EQ(report.found, settings[2]);
    EXPECT_EQ(report.stopBits, "1 or 2");
    EXPECT_EQ(report.units, std::vector<int>{5});
}

} // namespace
