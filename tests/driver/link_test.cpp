// The link's exchange through a transport played in-process: which requests go out, and what
// each outcome leaves for the transport to deal with.

#include "FakeTransport.h"
#include "driver/ModbusLink.h"
#include "modbus/Request.h"

#include <gtest/gtest.h>

using driver::DriverError;
using driver::ModbusLink;
using driver_tests::Bytes;
using driver_tests::FakeTransport;
using driver_tests::Play;

namespace {

// The link's own unit; the other units that speak on the bus in these cases are 8 and 9, which is
// why the reasons name "module 8".
constexpr int kUnit = 7;
// Appears again in the expected reasons, such as "30 ms" and "5 of 9 bytes within 30 ms".
constexpr int kTimeout = 30; // ms

// What one request asked for. The transaction is 0 for RTU, so RTU requests compare on register
// range alone.
struct Asked {
    int transaction, first, count;
    bool operator==(const Asked&) const = default;
};

// Reads the fields out of the PDU: byte 0 is the function code, then the first register and the
// count as words. Only a Modbus TCP frame carries a transaction, in the header's first word.
Asked askedBy(modbus::Framing framing, const Bytes& request) {
    const auto pdu = modbus::pduOf(framing, request);
    return {framing == modbus::Framing::Tcp ? modbus::wordAt(request, 0) : 0,
            modbus::wordAt(pdu, 1), modbus::wordAt(pdu, 3)};
}

// The module's answer to a read: each register holds its own address.
Bytes readAnswer(modbus::Framing framing, const Bytes& request, int unit = kUnit) {
    // Answering with the request's own range and transaction lets a TCP answer match the request
    // it was built for.
    const Asked asked = askedBy(framing, request);
    // The byte count is two per register. Reading 40 and 41 gives the PDU 03 04 00 28 00 29, so
    // the RTU frame is unit, PDU and CRC: 9 bytes, the total the cut-short cases name.
    Bytes pdu{modbus::kReadHoldingRegisters, static_cast<std::uint8_t>(2 * asked.count)};
    for (int i = 0; i < asked.count; ++i)
        modbus::appendWord(pdu, static_cast<unsigned>(asked.first + i));
    return modbus::frameAdu(framing, unit, pdu, static_cast<std::uint16_t>(asked.transaction));
}

// The Play is shared: the test scripts the module's replies through it and afterwards reads what
// the FakeTransport recorded (sent, taken, failures, opens).
struct Fixture {
    explicit Fixture(modbus::Framing framing)
        : play(std::make_shared<Play>()),
          link(std::make_unique<FakeTransport>(framing, play), kUnit, kTimeout) {}
    std::shared_ptr<Play> play;
    ModbusLink link;
};

} // namespace

// 300 registers go out as 125, 125 and 50, and the transaction numbers run on across reads (4 and
// 5 in the second read).
TEST(Link, ALongReadGoesOutAsNumberedRequestsAndStopsAtTheFirstFailure) {
    Fixture f(modbus::Framing::Tcp);
    f.play->module = [](const Bytes& request) { return readAnswer(modbus::Framing::Tcp, request); };
    std::vector<std::uint16_t> values(300);
    ASSERT_FALSE(f.link.readRegisters(1000, 300, values.data()));
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(values[i], 1000 + i) << i;

    // The second request of the next read goes unanswered: no third is sent.
    f.play->module = [&f](const Bytes& request) {
        // The request being answered is already in `sent`, so a size of 5 means the fifth request
        // overall, the second of this read. An empty reply is silence.
        return f.play->sent.size() == 5 ? Bytes{} : readAnswer(modbus::Framing::Tcp, request);
    };
    const auto failure = f.link.readRegisters(2000, 300, values.data());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error, DriverError::NoAnswer);
    std::vector<Asked> asked;
    for (const Bytes& request : f.play->sent)
        asked.push_back(askedBy(modbus::Framing::Tcp, request));
    EXPECT_EQ(asked,
              (std::vector<Asked>{
                  {1, 1000, 125}, {2, 1125, 125}, {3, 1250, 50}, {4, 2000, 125}, {5, 2125, 125}}));
    // Only the one unanswered exchange is reported to the transport as a failure.
    EXPECT_EQ(f.play->failures, 1);
}

// Each case runs one two-register read on a fresh RTU link. `failures` counts how many times the
// exchange was reported failed to the transport.
TEST(Link, WhatEachOutcomeLeavesToTheTransport) {
    using Module = std::function<Bytes(const Bytes&)>;
    const auto rtu = [](const Bytes& request) { return readAnswer(modbus::Framing::Rtu, request); };
    const struct {
        const char* what;
        Module module;
        bool hangUp;
        std::optional<DriverError> error;
        std::string reason;
        int failures;
    } cases[] = {
        {"its answer", rtu, false, std::nullopt, "", 0},
        // The module understood and said no: the line is in step, nothing to recover from.
        {"an exception",
         [](const Bytes&) {
             // 0x83 is function 3 with the exception bit set, and exception code 2 is named
             // through exceptionName.
             return modbus::frameAdu(modbus::Framing::Rtu, kUnit, Bytes{0x83, 0x02});
         },
         false, DriverError::Exception, modbus::exceptionName(2), 0},
        {"a damaged answer",
         [&](const Bytes& request) {
             Bytes answer = rtu(request);
             // Flips a bit of the first data byte (after unit, function and count) so that the CRC
             // no longer matches.
             answer[3] ^= 0x10;
             return answer;
         },
         false, DriverError::BadChecksum,
         modbus::describeFrameFault(modbus::FrameFault::BadChecksum), 1},
        // Passed over, as on a bus, and named when the exchange ends without its answer.
        {"another unit's answer alone",
         [](const Bytes& request) { return readAnswer(modbus::Framing::Rtu, request, kUnit + 1); },
         false, DriverError::NoAnswer, "30 ms; module 8 answered in that time", 1},
        {"two other units' answers, then its own",
         [&](const Bytes& request) {
             // Unit 9's answer, then unit 8's, then the link's own. The link passes over the first
             // two and takes its own.
             Bytes bytes = readAnswer(modbus::Framing::Rtu, request, kUnit + 2);
             const Bytes other = readAnswer(modbus::Framing::Rtu, request, kUnit + 1);
             const Bytes own = rtu(request);
             bytes.insert(bytes.end(), other.begin(), other.end());
             bytes.insert(bytes.end(), own.begin(), own.end());
             return bytes;
         },
         false, std::nullopt, "", 0},
        // A header of another unit that no whole frame follows is no answer either.
        {"another unit's frame cut short",
         [](const Bytes& request) {
             Bytes answer = readAnswer(modbus::Framing::Rtu, request, kUnit + 1);
             // The header says the frame runs to 9 bytes and only 5 arrive, giving "5 of 9 bytes".
             answer.resize(5);
             return answer;
         },
         false, DriverError::IncompleteAnswer, "5 of 9 bytes within 30 ms", 1},
        // Taken as soon as it is whole: what follows is the transport's to deal with.
        {"a doubled answer",
         [&](const Bytes& request) {
             // The second copy is not read as part of the answer. `taken` holds one frame, and
             // failures stays 0.
             Bytes answer = rtu(request);
             const Bytes again = answer;
             answer.insert(answer.end(), again.begin(), again.end());
             return answer;
         },
         false, std::nullopt, "", 0},
        {"half an answer",
         [&](const Bytes& request) {
             Bytes answer = rtu(request);
             // 9 / 2 = 4 bytes, hence "4 of 9 bytes".
             answer.resize(answer.size() / 2);
             return answer;
         },
         false, DriverError::IncompleteAnswer, "4 of 9 bytes within 30 ms", 1},
        {"silence", [](const Bytes&) { return Bytes{}; }, false, DriverError::NoAnswer, "30 ms", 1},
        {"the other side gone", [](const Bytes&) { return Bytes{}; }, true, DriverError::LinkBroken,
         "the fake went", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(modbus::Framing::Rtu);
        f.play->module = c.module;
        f.play->hangUpWhileAwaited = c.hangUp;
        std::uint16_t values[2] = {};
        const auto failure = f.link.readRegisters(40, 2, values);
        // Exactly one request in every case: no outcome makes the link send the read again.
        ASSERT_EQ(f.play->sent.size(), 1u);
        EXPECT_EQ(failure ? std::optional(failure->error) : std::nullopt, c.error);
        EXPECT_EQ(failure ? failure->reason : "", c.reason);
        EXPECT_EQ(f.play->failures, c.failures);
        if (!c.error) {
            // Register 41 holds its own address under readAnswer, so 41 shows that the module's
            // data reached `values`.
            EXPECT_EQ(values[1], 41);
            ASSERT_EQ(f.play->taken.size(), 1u);
            EXPECT_EQ(f.play->taken[0], rtu(f.play->sent[0])) << "not the module's own frame";
        }
    }
}

// Case 1 leaves unit 9 behind the answer; case 2 puts unit 8 ahead of it. Units are reported in
// the order they were heard.
TEST(Link, TellsWhichOtherUnitsItHeardEachOnceInTheOrderHeard) {
    Fixture f(modbus::Framing::Rtu);
    const auto rtu = [](const Bytes& request, int unit) {
        return readAnswer(modbus::Framing::Rtu, request, unit);
    };
    const auto joined = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    f.play->module = [&](const Bytes& request) {
        switch (f.play->sent.size()) {
        case 1: // after its answer, in the same read
            return joined(rtu(request, kUnit), rtu(request, 9));
        case 2: // while its answer is awaited
            return joined(rtu(request, 8), rtu(request, kUnit));
        default: // unit 9 again
            return joined(rtu(request, 9), rtu(request, kUnit));
        }
    };
    std::uint16_t values[2] = {};
    ASSERT_FALSE(f.link.readRegisters(1, 2, values));
    ASSERT_FALSE(f.link.readRegisters(1, 2, values));
    EXPECT_EQ(f.link.takeUnitsHeard(), (std::vector<int>{9, 8}));
    // Taking the units empties the list.
    EXPECT_EQ(f.link.takeUnitsHeard(), std::vector<int>{});

    // A damaged frame names nobody; a whole one between the exchanges does.
    Bytes damaged = rtu(f.play->sent[0], 4);
    // The checksum now fails, so unit 4 is not reported as heard.
    damaged[3] ^= 0x01;
    // Bytes that arrive between exchanges are reported before the units heard in the next
    // exchange: 3 comes ahead of 9. Unit 9 is reported again because the earlier take emptied the
    // list.
    f.play->betweenExchanges = joined(rtu(f.play->sent[0], 3), damaged);
    ASSERT_FALSE(f.link.readRegisters(1, 2, values));
    EXPECT_EQ(f.link.takeUnitsHeard(), (std::vector<int>{3, 9}));
}

TEST(Link, AHungUpLinkIsOpenedAgainOnceBeforeTheRequestGoesOut) {
    const auto module = [](const Bytes& request) {
        return readAnswer(modbus::Framing::Rtu, request);
    };
    std::uint16_t value = 0;
    {
        Fixture f(modbus::Framing::Rtu);
        f.play->module = module;
        // The transport reports one hang-up when drained before the request goes out. The link
        // opens once more and sends, so there are two opens and one request.
        f.play->hungUpDrains = 1;
        EXPECT_FALSE(f.link.readRegisters(5, 1, &value));
        EXPECT_EQ(value, 5);
        EXPECT_EQ(f.play->opens, 2);
        EXPECT_EQ(f.play->sent.size(), 1u);
    }
    Fixture f(modbus::Framing::Rtu);
    f.play->module = module;
    // A second hang-up after the reopen is not retried. The read fails with nothing sent, and the
    // link is left closed.
    f.play->hungUpDrains = 2;
    const auto failure = f.link.readRegisters(5, 1, &value);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error, DriverError::LinkBroken);
    EXPECT_EQ(failure->reason, "it hung up");
    EXPECT_EQ(f.play->opens, 2);
    EXPECT_TRUE(f.play->sent.empty());
    EXPECT_FALSE(f.link.isOpen());
}

TEST(Link, AsksInTheOtherFramingOnceOnlyAfterAFirstExchangeThatHeardNothingAndOnlyARead) {
    const std::uint16_t outputs[3] = {1, 2, 3};
    std::uint16_t values[2] = {};
    const auto read = [](ModbusLink& link, std::uint16_t* into) {
        return link.readRegisters(1000, 2, into);
    };
    const auto write = [&outputs](ModbusLink& link, std::uint16_t*) {
        return link.writeRegisters(3024, 3, outputs);
    };
    struct Case {
        const char* what;
        std::function<std::optional<driver::LinkFailure>(ModbusLink&, std::uint16_t*)> first;
        std::function<Bytes(const Bytes&)> module; // of the first exchange; silence after it
        // What the fake replies when asked in the other framing; nullopt means it names nothing,
        // and the failure stays NoAnswer.
        std::optional<std::string> peerNames;
        std::vector<Bytes> asked;
        DriverError error;
    };
    // These are recorded PDUs. A silent write is probed with a one-register read of its first
    // register, never with the write itself.
    const Bytes readPdu = modbus::readRegistersPdu(1000, 2);
    const Bytes oneRegister = modbus::readRegistersPdu(3024, 1);
    const auto silent = [](const Bytes&) { return Bytes{}; };
    // Only a first exchange that heard nothing asks in the other framing. Hearing another unit's
    // frame or a good answer leaves `asked` empty.
    const Case cases[] = {
        {"a silent read, named", read, silent, "named", {readPdu}, DriverError::OtherFraming},
        {"a silent read, not named", read, silent, std::nullopt, {readPdu}, DriverError::NoAnswer},
        {"a silent write: its first register read",
         write,
         silent,
         "named",
         {oneRegister},
         DriverError::OtherFraming},
        {"another unit's frame came",
         read,
         [](const Bytes& request) { return readAnswer(modbus::Framing::Tcp, request, kUnit + 1); },
         "named",
         {},
         DriverError::NoAnswer},
        {"answered first",
         read,
         [](const Bytes& request) { return readAnswer(modbus::Framing::Tcp, request); },
         "named",
         {},
         DriverError::NoAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(modbus::Framing::Tcp);
        f.play->otherFramingNamed = c.peerNames;
        f.play->module = c.module;
        const auto first = c.first(f.link, values);
        f.play->module = silent;
        // Whatever the first exchange was, no later one asks.
        const auto second = read(f.link, values);
        ASSERT_TRUE(second);
        // When the first action succeeded or heard something, the failure to check is the later
        // silent read's plain NoAnswer.
        const auto failure = first ? *first : *second;
        EXPECT_EQ(failure.error, c.error);
        if (c.error == DriverError::OtherFraming) {
            EXPECT_EQ(failure.reason, "named");
        }
        // Exactly the expected probe, at most one: the silent second read adds none.
        EXPECT_EQ(f.play->askedInOtherFraming, c.asked);
        // Only the link's own requests went out on it.
        for (const Bytes& sent : f.play->sent)
            EXPECT_EQ(modbus::unitOf(modbus::Framing::Tcp, sent), kUnit);
    }
}
