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
    EXPECT_EQ(none->address, 1);

    const auto tcp = parse({"--tcp", "0", "--address=17", "--flash", "f.bin", "--trace"});
    ASSERT_TRUE(tcp);
    EXPECT_FALSE(tcp->pty);
    EXPECT_EQ(tcp->tcpPort, 0);
    EXPECT_EQ(tcp->listen, "127.0.0.1");
    EXPECT_EQ(tcp->address, 17);
    EXPECT_EQ(tcp->flash, "f.bin");
    EXPECT_TRUE(tcp->trace);

    const auto alias = parse({"--tcp=1502", "--alias", "COM12", "--listen", "0.0.0.0"});
    ASSERT_TRUE(alias);
    EXPECT_TRUE(alias->pty);
    EXPECT_EQ(alias->alias, "COM12");
    EXPECT_EQ(alias->listen, "0.0.0.0");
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
                               "--live", "--trace", "--help"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}
