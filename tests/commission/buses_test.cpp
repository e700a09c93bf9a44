// The cabinet by bus and the time stamp every job writes.

#include "commission/Buses.h"
#include "commission/Clock.h"

#include <gtest/gtest.h>

namespace {

plan::CabinetModule moduleOn(const std::string& tag, const std::string& bus) {
    plan::CabinetModule module;
    module.tag = tag;
    module.bus = bus;
    return module;
}

TEST(Buses, EachBusOfTheFileWithItsModulesInTheFilesOrder) {
    plan::Cabinet cabinet;
    cabinet.buses = {{"line-1", "serialPort:COM3/38400/8/2", 1},
                     {"spare", "tcp:127.0.0.1:1502", 4},
                     {"line-2", "serialPort:COM4/19200/8/1/E", 7}};
    cabinet.modules = {moduleOn("X1", "line-2"), moduleOn("X2", "line-1"), moduleOn("X3", "line-2"),
                       moduleOn("X4", "line-1")};
    // Yields one entry per bus in the file's order, kept even when the bus has no module. Each
    // entry lists indices into cabinet.modules in the file's order, so line-1, bus 0, gets X2 and
    // X4 as {1, 3}.
    const auto buses = commission::busesOf(cabinet);
    ASSERT_EQ(buses.size(), 3u);
    EXPECT_EQ(buses[0].bus, 0u);
    EXPECT_EQ(buses[0].modules, (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(buses[1].bus, 1u);
    EXPECT_TRUE(buses[1].modules.empty());
    EXPECT_EQ(buses[2].bus, 2u);
    EXPECT_EQ(buses[2].modules, (std::vector<std::size_t>{0, 2}));
}

TEST(Clock, Rfc3339InUtcToTheSecondOrTheMillisecond) {
    using namespace std::chrono;
    // Seven milliseconds past a whole second, so the two forms differ only in the fraction.
    const system_clock::time_point time =
        system_clock::time_point(seconds(1797490501)) + milliseconds(7);
    EXPECT_EQ(commission::rfc3339(time, false), "2026-12-17T06:55:01Z");
    // With milliseconds asked, the fraction is written as three zero-padded digits before the Z.
    EXPECT_EQ(commission::rfc3339(time, true), "2026-12-17T06:55:01.007Z");
}

} // namespace
