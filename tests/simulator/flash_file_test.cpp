#include "SimulatorProcess.h"
#include "simulator/FlashFile.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string_view>

using device::ConfigurationImage;
using simulator::FlashLoad;

namespace {

ConfigurationImage sampleImage() {
    ConfigurationImage image{};
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(3 * i + 1);
    return image;
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

} // namespace

TEST(FlashFile, Crc32IsTheIeeeOne) {
    const std::string_view check = "123456789";
    EXPECT_EQ(simulator::crc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
              0xCBF43926u);
}

TEST(FlashFile, SavesAtomicallyAndLoadsWithoutTheSignature) {
    testing_support::TempDir dir;
    const std::string path = dir.file("flash.bin");
    ConfigurationImage image = sampleImage();
    std::string problem;
    ASSERT_TRUE(simulator::saveFlash(path, image, &problem)) << problem;
    image[0] = 99; // replaced, not appended to
    ASSERT_TRUE(simulator::saveFlash(path, image, &problem)) << problem;

    EXPECT_EQ(std::filesystem::file_size(path), simulator::kFlashFileSize);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";

    ConfigurationImage loaded{};
    ASSERT_EQ(simulator::loadFlash(path, &loaded, &problem), FlashLoad::Loaded) << problem;
    ConfigurationImage expected = image;
    std::fill_n(expected.begin() + 4, 4, 0);
    EXPECT_EQ(loaded, expected);
}

TEST(FlashFile, RejectsADamagedFileWhole) {
    const auto good = simulator::encodeFlash(sampleImage());
    const std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
    std::vector<std::uint8_t> longer(good.size() + 1, 0);
    std::copy(good.begin(), good.end(), longer.begin());
    auto magic = good;
    magic[0] ^= 0x20;
    auto data = good;
    data[8 + 40] ^= 0x01;
    auto checksum = good;
    checksum.back() ^= 0x80;
    const struct {
        const char* name;
        std::vector<std::uint8_t> contents;
        const char* reason;
    } cases[] = {
        {"empty", {}, "size"},      {"truncated", truncated, "size"},
        {"longer", longer, "size"}, {"magic", magic, "magic"},
        {"data", data, "checksum"}, {"checksum", checksum, "checksum"},
    };
    testing_support::TempDir dir;
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_FALSE(simulator::decodeFlash(c.contents, &problem)) << c.name;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << c.name << ": " << problem;

        const std::string path = dir.file(c.name);
        writeFile(path, c.contents);
        ConfigurationImage untouched;
        untouched.fill(0xAA);
        EXPECT_EQ(simulator::loadFlash(path, &untouched, &problem), FlashLoad::Damaged) << c.name;
        EXPECT_EQ(untouched, [] {
            ConfigurationImage fill;
            fill.fill(0xAA);
            return fill;
        }()) << c.name;
    }
}

TEST(FlashFile, MissingFileAndUnwritableDirectory) {
    testing_support::TempDir dir;
    ConfigurationImage image{};
    std::string problem;
    EXPECT_EQ(simulator::loadFlash(dir.file("none"), &image, &problem), FlashLoad::Missing);
    EXPECT_FALSE(simulator::saveFlash(dir.file("no/such/flash.bin"), image, &problem));
    EXPECT_NE(problem.find("No such file"), std::string::npos) << problem;
}
