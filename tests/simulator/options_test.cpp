#include "simulator/Options.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using simulator::parseOptions;

namespace {

std::optional<simulator::Options> parse(std::vector<std::string> arguments,
                                        std::string* error = nullptr) {
    std::string ignored;
    return parseOptions(arguments, error ? error : &ignored);
}

} // namespace

TEST(Options, ChoosesTheLinks) {
    const auto none = parse({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->pty);
    EXPECT_FALSE(none->tcpPort);
    EXPECT_EQ(none->addresses, std::vector<int>{1});
    EXPECT_EQ(none->idleSeconds, simulator::kDefaultIdleSeconds);
    EXPECT_EQ(none->maxClients, simulator::kDefaultMaxClients);
    EXPECT_TRUE(none->faults.empty());

    const auto tcp = parse({"--tcp", "0", "--address=17", "--flash", "f.bin", "--trace"});
    ASSERT_TRUE(tcp);
    EXPECT_FALSE(tcp->pty);
    EXPECT_EQ(tcp->tcpPort, 0);
    EXPECT_EQ(tcp->listen, "127.0.0.1");
    EXPECT_EQ(tcp->addresses, std::vector<int>{17});
    EXPECT_EQ(tcp->flash, "f.bin");
    EXPECT_TRUE(tcp->trace);

    const auto alias = parse({"--tcp=1502", "--alias", "COM12", "--listen", "0.0.0.0"});
    ASSERT_TRUE(alias);
    EXPECT_TRUE(alias->pty);
    EXPECT_EQ(alias->alias, "COM12");
    EXPECT_EQ(alias->listen, "0.0.0.0");

    const auto bus =
        parse({"--tcp", "0", "--listen", "::1", "--address", "9,2,7", "--fault", "silent@2",
               "--fault=late=5", "--idle-timeout", "0", "--max-clients=3", "--version"});
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->listen, "::1");
    EXPECT_EQ(bus->addresses, (std::vector<int>{9, 2, 7}));
    ASSERT_EQ(bus->faults.size(), 2u);
    EXPECT_EQ(bus->faults[1].text, "late=5");
    EXPECT_EQ(bus->idleSeconds, 0);
    EXPECT_EQ(bus->maxClients, 3);
    EXPECT_TRUE(bus->version);
    const auto paced = parse({"--paced", "--alias", "COM2", "--parity=E"});
    EXPECT_TRUE(paced->paced);
    EXPECT_EQ(paced->parity, 'E');
}

TEST(Options, NamesOneFlashFilePerModuleOnABus) {
    const auto one = parse({"--flash", "state/flash.bin"});
    EXPECT_EQ(simulator::flashFileOf(*one, 1), "state/flash.bin");
    const auto bus = parse({"--flash", "state", "--address", "2,7"});
    EXPECT_EQ(simulator::flashFileOf(*bus, 7), "state/module-7.bin");
    EXPECT_EQ(simulator::flashFileOf(*parse({"--address", "2,7"}), 7), "");
}

TEST(Options, RejectsWhatCannotRun) {
    const std::vector<std::vector<std::string>> rejected = {
        {"--tcp"},
        {"--tcp", "65536"},
        {"--tcp", "-1"},
        {"--tcp", "12x"},
        {"--address", "0"},
        {"--address", "248"},
        {"--alias", "COM0"},
        {"--alias", "ttyS0"},
        {"--listen", "localhost", "--tcp", "0"},
        {"--listen", "127.0.0.1"}, // without --tcp
        {"--trace=yes"},
        {"--flash", ""},
        {"--verbose"},
        {"--address", "2,2"},
        {"--address", "2,"},
        {"--address", ",2"},
        {"--address", "2;7"},
        {"--fault", "bogus"},
        {"--fault", "late"},
        {"--fault"},
        {"--idle-timeout", "-1"},
        {"--max-clients", "0"},
        {"--listen", "::1::2", "--tcp", "0"},
        {"--paced", "--tcp", "0"},
        {"--version=1"},
        {"--parity", "E"}, // without --paced
        {"--paced", "--parity", "even"},
    };
    for (const auto& arguments : rejected) {
        std::string error;
        EXPECT_FALSE(parse(arguments, &error)) << testing::PrintToString(arguments);
        EXPECT_FALSE(error.empty()) << testing::PrintToString(arguments);
    }
}

TEST(Options, HelpNamesEveryOption) {
    const auto help = parse({"--help"});
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->help);
    const std::string text = simulator::usage();
    for (const char* option : {"--pty", "--alias", "--tcp", "--listen", "--address", "--flash",
                               "--live", "--trace", "--help", "--fault", "--idle-timeout",
                               "--max-clients", "--paced", "--parity", "--version"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}
