// vord-trend's command line.

#include "driver/Connection.h"
#include "modbus/BusAddress.h"
#include "trend/Options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// With no -c, the connection comes from the environment string and falls back to the built-in
// serial link when that string is null or empty; -c overrides it. Addresses keep the order typed,
// and both addresses and interval have defaults of {1} and 0.
TEST(TrendOptions, TakesConnectionAddressesAndInterval) {
    struct Case {
        std::vector<std::string> arguments;
        const char* environment;
        std::string connection;
        std::vector<std::int32_t> addresses;
        long interval;
    };
    const Case cases[] = {
        {{}, nullptr, "serialPort:COM3/38400/8/2", {1}, 0},
        {{}, "", "serialPort:COM3/38400/8/2", {1}, 0},
        {{}, "tcp:127.0.0.1:1502", "tcp:127.0.0.1:1502", {1}, 0},
        {{"-c", "serialPort:COM7/9600/8/1"}, "tcp:x", "serialPort:COM7/9600/8/1", {1}, 0},
        {{"-a", "3"}, nullptr, "serialPort:COM3/38400/8/2", {3}, 0},
        {{"-a", "7,2,30", "--interval", "250"},
         nullptr,
         "serialPort:COM3/38400/8/2",
         {7, 2, 30},
         250},
        {{"-platform", "offscreen", "--interval", "0"},
         nullptr,
         "serialPort:COM3/38400/8/2",
         {1},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        std::string problem;
        // The result is checked for presence before use; problem gets the reason only when it is
        // absent.
        const auto options = trend::parseOptions(c.arguments, c.environment, &problem);
        ASSERT_TRUE(options) << problem;
        EXPECT_EQ(options->connection, c.connection);
        EXPECT_EQ(options->addresses, c.addresses);
        EXPECT_EQ(options->interval.count(), c.interval);
        // Ordinary arguments must set neither help nor version.
        EXPECT_FALSE(options->help || options->version);
    }
}

// The first argument that is not an option names the cabinet file and the later ones are tags;
// options may come before or among them, and the Qt option -platform with its value is passed
// over.
TEST(TrendOptions, TakesACabinetFileAndItsTags) {
    struct Case {
        std::vector<std::string> arguments;
        std::string cabinet;
        std::vector<std::string> tags;
        long interval;
    };
    const Case cases[] = {
        {{"cabinet.toml"}, "cabinet.toml", {}, 0},
        {{"cabinet.toml", "X3.4", "X3.5"}, "cabinet.toml", {"X3.4", "X3.5"}, 0},
        {{"--interval", "100", "c.toml", "X3.4"}, "c.toml", {"X3.4"}, 100},
        {{"c.toml", "-platform", "offscreen", "X3.4"}, "c.toml", {"X3.4"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        std::string problem;
        const auto options = trend::parseOptions(c.arguments, "tcp:127.0.0.1:1502", &problem);
        ASSERT_TRUE(options) << problem;
        EXPECT_EQ(options->cabinet, c.cabinet);
        EXPECT_EQ(options->tags, c.tags);
        EXPECT_EQ(options->interval.count(), c.interval);
    }
    std::string problem;
    const std::vector<std::string> none = {"-a", "2"};
    // Without a file argument no cabinet is set.
    EXPECT_FALSE(trend::parseOptions(none, nullptr, &problem)->cabinet);
    // The span goes with a cabinet as with a link typed in; ten minutes unless given.
    EXPECT_EQ(trend::parseOptions(none, nullptr, &problem)->span, std::chrono::minutes(10));
    const std::vector<std::string> span = {"--span", "90", "c.toml"};
    EXPECT_EQ(trend::parseOptions(span, nullptr, &problem)->span, std::chrono::seconds(90));
}

// Each mistake gives an empty result and exactly one sentence. Addresses run from 1 to 247 and
// address 0 gets modbus's own reason. The interval is whole milliseconds up to an hour and the
// span whole seconds up to a day, with unit suffixes refused. -a and -c are refused with a cabinet
// in either order.
TEST(TrendOptions, WordsEachMistake) {
    struct Case {
        std::vector<std::string> arguments;
        std::string problem;
    };
    const Case cases[] = {
        {{"-a"}, "option '-a' needs a value"},
        {{"-a", "1,,2"}, "option '-a' takes addresses from 1 to 247, parted by commas, not '1,,2'"},
        {{"-a", "248"}, "option '-a' takes addresses from 1 to 247, parted by commas, not '248'"},
        {{"-a", "0"}, "option '-a': '0': " + std::string(modbus::kUnitZeroReason)},
        {{"-a", "3,0"}, "option '-a': '3,0': " + std::string(modbus::kUnitZeroReason)},
        {{"-c", "rtutcp:gw"},
         "option '-c': 'rtutcp:gw': an RTU over TCP link (rtutcp:) is the host, a colon and the "
         "port; the accepted forms are " +
             std::string(driver::kAcceptedConnectionForms)},
        {{"-c", "tcp:gw:502/gap=1s"},
         "option '-c': 'tcp:gw:502/gap=1s': the gap \"1s\" is not a whole number of milliseconds "
         "from 0 to 10000, such as gap=100 or gap=100ms; the accepted forms are " +
             std::string(driver::kAcceptedConnectionForms)},
        {{"-a", "1,"}, "option '-a' takes addresses from 1 to 247, parted by commas, not '1,'"},
        {{"--interval", "-1"},
         "option '--interval' takes milliseconds from 0 to 3600000, not '-1'"},
        {{"--interval", "5s"},
         "option '--interval' takes milliseconds from 0 to 3600000, not '5s'"},
        {{"--span", "0"}, "option '--span' takes seconds from 1 to 86400, not '0'"},
        {{"--span", "10m"}, "option '--span' takes seconds from 1 to 86400, not '10m'"},
        {{"--watch"}, "unknown option '--watch'"},
        {{"c.toml", "-c", "tcp:h:502"},
         "option '-c' cannot go with a cabinet file, which names each module's bus and address"},
        {{"-a", "2", "c.toml"},
         "option '-a' cannot go with a cabinet file, which names each module's bus and address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        std::string problem;
        EXPECT_FALSE(trend::parseOptions(c.arguments, nullptr, &problem));
        EXPECT_EQ(problem, c.problem);
    }
}

// Help and version are reported even when later arguments are an unknown option or an option
// missing its value.
TEST(TrendOptions, HelpAndVersionGoFirst) {
    std::string problem;
    const std::vector<std::string> help = {"--help", "--bogus"};
    EXPECT_TRUE(trend::parseOptions(help, nullptr, &problem)->help);
    const std::vector<std::string> version = {"--version", "-a"};
    EXPECT_TRUE(trend::parseOptions(version, nullptr, &problem)->version);
}

} // namespace
