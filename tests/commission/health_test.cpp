// Health without a command line: each diagnosis from its own pattern and no other, and the
// answer times' figures.

#include "commission/Health.h"

#include <gtest/gtest.h>

using commission::AnswerTimes;
using commission::LineFacts;
using commission::LinkCounts;
using commission::UnitHealth;

namespace {

// A unit that answered every one of `exchanges` requests at `medianMs`.
UnitHealth answering(int address, long exchanges = 40, double medianMs = 0.6, int delayMs = 0) {
    // Every request is answered, none with an error. The times are the median, median + 0.3 and
    // median + 0.5, all in ms.
    UnitHealth unit;
    unit.address = address;
    unit.counts.exchanges = exchanges;
    unit.counts.answers = exchanges;
    unit.answerDelayMs = delayMs;
    unit.times = AnswerTimes{medianMs, medianMs + 0.3, medianMs + 0.5};
    return unit;
}

// Applies `change` to a copy and returns the copy, so a table row can alter one counter inline.
template <typename Change> UnitHealth with(UnitHealth unit, Change change) {
    change(unit);
    return unit;
}

// Of `exchanges` requests, `failed` came back with a CRC that did not fit.
UnitHealth checksums(UnitHealth unit, long failed) {
    // Answers with a bad CRC are taken out of `answers`, so answers plus checksum errors still
    // equals `exchanges`.
    unit.counts.checksumErrors = failed;
    unit.counts.answers -= failed;
    return unit;
}

UnitHealth silentFor(UnitHealth unit, long missed) {
    unit.counts.noAnswers = missed;
    unit.counts.answers -= missed;
    // A unit that answered nothing has no answer times at all, rather than times of zero.
    if (unit.counts.answers == 0)
        unit.times.reset();
    return unit;
}

// A serial line on an adapter whose latency timer is not known.
const LineFacts kSerial{true, "/dev/ttyUSB0", std::nullopt};

} // namespace

// Each row is one pattern, with the sentences that are expected of it. Worked cases: the zero-byte
// count sums both units' answers, 20 + 20 = 40. Unit 9's median of 21.2 less its own 5 ms delay is
// 16.2, which is alike with 16.4. A silent unit is left out of where the CRC errors are, so unit 3
// counts as the one unit asked. Echo mismatches sum to 1 + 3 = 4, and stray bytes sum to 50 + 7 =
// 57.
TEST(HealthDiagnosis, EachPatternGivesItsOwnSentenceAndNoOther) {
    const struct {
        const char* what;
        std::vector<UnitHealth> units;
        LineFacts line;
        std::vector<std::string> diagnoses;
    } cases[] = {
        {"a healthy bus", {answering(3), answering(9)}, kSerial, {}},
        {"zero bytes before some answers",
         {with(answering(3, 20),
               [](UnitHealth& u) {
                   u.counts.zeroLedAnswers = 7;
                   u.counts.leadingZeros = 9;
               }),
          answering(9, 20)},
         kSerial,
         {"7 of 40 answers began with 0x00: the idle line is not biased — fit bias resistors or "
          "switch on the adapter's"}},
        {"CRC errors at one unit of two",
         {answering(3), checksums(answering(9), 3)},
         kSerial,
         {"CRC errors only at unit 9: check its wiring and termination"}},
        {"CRC errors at two units of three",
         {checksums(answering(3), 1), answering(5), checksums(answering(9), 2)},
         kSerial,
         {"CRC errors only at units 3 and 9: check their wiring and termination"}},
        {"CRC errors at every unit",
         {checksums(answering(3), 1), checksums(answering(9), 2)},
         kSerial,
         {"CRC errors at every unit: the line itself — check the termination at both ends, the "
          "line setting and the cable"}},
        {"CRC errors at the one unit asked",
         {checksums(answering(9), 2)},
         kSerial,
         {"CRC errors at unit 9, the one unit asked: check the wiring, the termination at both "
          "ends of the line and the line setting"}},
        {"a silent unit takes no part in where the CRC errors are",
         {checksums(answering(3), 1), silentFor(answering(9), 40)},
         kSerial,
         {"CRC errors at unit 3, the one unit asked: check the wiring, the termination at both "
          "ends of the line and the line setting",
          "unit 9 never answered (40 requests): check its address, its line setting and its "
          "supply"}},
        {"every unit slow alike, over its own answer delay",
         {answering(3, 40, 16.4), answering(9, 40, 21.2, 5)},
         kSerial,
         {"every unit slow by 16 ms: the adapter's latency timer"}},
        {"every unit slow alike where sysfs tells the latency timer",
         {answering(3, 40, 16.4), answering(9, 40, 16.9)},
         {true, "/dev/ttyUSB0", std::chrono::milliseconds(16)},
         {"every unit slow by 16 ms: the adapter's latency timer; it is 16 ms on /dev/ttyUSB0: "
          "'echo 1 > /sys/class/tty/ttyUSB0/device/latency_timer' (as root) sets it to 1 ms "
          "until the adapter is plugged in again"}},
        {"every unit slow alike behind a gateway",
         {answering(3, 40, 12.0), answering(9, 40, 13.5)},
         {false, "", std::nullopt},
         {"every unit slow by 12 ms: the gateway or the network between"}},
        {"one unit slow, the other not",
         {answering(3, 40, 16.4), answering(9, 40, 0.6)},
         kSerial,
         {}},
        {"slow by its answer delay alone",
         {answering(3, 40, 20.6, 20), answering(9, 40, 20.5, 20)},
         kSerial,
         {}},
        {"both slow, not alike", {answering(3, 40, 16.4), answering(9, 40, 30.0)}, kSerial, {}},
        {"one unit only, slow", {answering(3, 40, 16.4)}, kSerial, {}},
        {"a unit that never answers",
         {answering(3), silentFor(answering(5), 40)},
         kSerial,
         {"unit 5 never answered (40 requests): check its address, its line setting and its "
          "supply"}},
        {"a unit that misses some answers",
         {answering(3), silentFor(answering(5), 3)},
         kSerial,
         {"unit 5 missed 3 of 40 answers: a loose terminal or a module that restarts — check its "
          "wiring and its supply"}},
        {"echoes that differ",
         {with(answering(2), [](UnitHealth& u) { u.counts.echoMismatches = 1; }),
          with(answering(3), [](UnitHealth& u) { u.counts.echoMismatches = 3; }), answering(4)},
         kSerial,
         {"4 requests came back otherwise than sent (units 2 and 3): another device drove the "
          "line (a collision) or the wiring is faulty — make sure no other master polls the bus"}},
        {"echoes as sent are no fault",
         {with(answering(2), [](UnitHealth& u) { u.counts.echoes = 40; })},
         kSerial,
         {}},
        {"stray bytes",
         {with(answering(2), [](UnitHealth& u) { u.counts.strayBytes = 50; }),
          with(answering(3), [](UnitHealth& u) { u.counts.strayBytes = 7; })},
         kSerial,
         {"57 stray bytes between frames: noise or another device on the line — check the "
          "shield and the termination, and that no other master polls the bus"}},
        {"bad answers alone",
         {with(answering(2), [](UnitHealth& u) { u.counts.badAnswers = 1; })},
         kSerial,
         {}},
        {"a unit that answers with exceptions alone",
         {answering(2), with(answering(5), [](UnitHealth& u) { u.counts.exceptions = 40; })},
         {false, "", std::nullopt},
         {"unit 5 answered all 40 requests with an exception: as a gateway answers for a unit "
          "that does not answer behind it — check the unit's address, its line setting and its "
          "supply"}},
        {"a unit that answers some with exceptions",
         {with(answering(5), [](UnitHealth& u) { u.counts.exceptions = 3; })},
         {false, "", std::nullopt},
         {"unit 5 answered 3 of 40 requests with an exception: as a gateway answers for a unit "
          "that missed an answer behind it — check the unit's wiring and its supply"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(commission::diagnose(c.units, c.line), c.diagnoses);
    }
}

// Four patterns hold at once: CRC errors and one stray byte at unit 3, and one missed answer plus
// two zero-led answers at unit 9.
TEST(HealthDiagnosis, SeveralPatternsAtOnceAreToldInTheirOrder) {
    const std::vector<UnitHealth> units{
        with(checksums(answering(3), 2), [](UnitHealth& u) { u.counts.strayBytes = 1; }),
        with(silentFor(answering(9), 1), [](UnitHealth& u) { u.counts.zeroLedAnswers = 2; }),
        answering(12)};
    const auto told = commission::diagnose(units, kSerial);
    ASSERT_EQ(told.size(), 4u);
    // 119 answers is 120 requests less the one that unit 9 missed. Unit 3's two CRC failures still
    // count as answers here.
    EXPECT_EQ(told[0].substr(0, 39), "2 of 119 answers began with 0x00: the i");
    EXPECT_EQ(told[1], "CRC errors only at unit 3: check its wiring and termination");
    EXPECT_EQ(told[2].substr(0, 12), "1 stray byte");
    EXPECT_EQ(told[3].substr(0, 18), "unit 9 missed 1 of");
}

// Values 100 down to 1 are given in reverse, so the figures must not depend on input order.
// Nearest rank takes the ceiling of p × n: rank 50 gives 50 and rank 99 gives 99.
TEST(HealthAnswerTimes, MedianNinetyNinthPercentileAndLargestByNearestRank) {
    std::vector<double> hundred;
    for (int k = 100; k >= 1; --k)
        hundred.push_back(k);
    EXPECT_EQ(commission::answerTimesOf(hundred), (AnswerTimes{50, 99, 100}));
    EXPECT_EQ(commission::answerTimesOf({2.5}), (AnswerTimes{2.5, 2.5, 2.5}));
    // With two values, the median's rank is ceil(0.5 × 2) = 1, which gives 1. The 99th's rank is
    // ceil(0.99 × 2) = 2, which gives 3.
    EXPECT_EQ(commission::answerTimesOf({3, 1}), (AnswerTimes{1, 3, 3}));
    // No times give no figures, as with a unit that never answered.
    EXPECT_EQ(commission::answerTimesOf({}), std::nullopt);
}
