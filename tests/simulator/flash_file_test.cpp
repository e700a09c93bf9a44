/*
 * Checks the simulator's flash file: the CRC-32 it uses, saving a configuration image so that a
 * second save replaces the file and leaves nothing else in its directory, and loading it back.
 * decodeFlash is run directly on damaged byte vectors, and loadFlash on the same bytes written to
 * disk, where a damaged file must leave the caller's image untouched. A missing file and a missing
 * directory each report their own outcome.
 */
#include "SimulatorProcess.h"
#include "simulator/FlashFile.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string_view>

using device::ConfigurationImage;
using simulator::FlashLoad;

namespace {

// Byte i holds 3 * i + 1 kept to 8 bits, so neighbouring bytes differ and a shifted byte shows up.
// For example, byte 0 is 1 and byte 85 wraps from 256 to 0.
ConfigurationImage sampleImage() {
    ConfigurationImage image{};
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(3 * i + 1);
    return image;
}

// Writes the bytes as they are, with no encoding, so damaged contents reach loadFlash unchanged;
// an empty vector gives an empty file.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

} // namespace

TEST(FlashFile, Crc32IsTheIeeeOne) {
    const std::string_view check = "123456789";
    // 0xCBF43926 is the well-known CRC-32 check value for the ASCII digits 1 to 9.
    EXPECT_EQ(simulator::crc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
              0xCBF43926u);
}

TEST(FlashFile, SavesAtomicallyAndLoadsWithoutTheSignature) {
    testing_support::TempDir dir;
    const std::string path = dir.file("flash.bin");
    ConfigurationImage image = sampleImage();
    const auto saved = simulator::saveFlash(path, image);
    ASSERT_TRUE(saved) << saved.problem();
    // Changing a byte before the second save lets the reload show that the second contents won.
    image[0] = 99; // replaced, not appended to
    const auto replaced = simulator::saveFlash(path, image);
    ASSERT_TRUE(replaced) << replaced.problem();

    EXPECT_EQ(std::filesystem::file_size(path), simulator::kFlashFileSize);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    // Only flash.bin may remain, so whatever the save writes first must be gone once it returns.
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";

    ConfigurationImage loaded{};
    const auto load = simulator::loadFlash(path, &loaded);
    ASSERT_EQ(load.state, FlashLoad::Loaded) << load.problem;
    ConfigurationImage expected = image;
    // The loaded image comes back with bytes 4 to 7 as zero, whatever was saved there.
    std::fill_n(expected.begin() + 4, 4, 0);
    EXPECT_EQ(loaded, expected);
}

TEST(FlashFile, RejectsADamagedFileWhole) {
    const auto good = simulator::encodeFlash(sampleImage());
    // Each variant differs from a good encoding in one way: one byte short, one extra zero byte, a
    // flipped bit in byte 0, in a byte past the first eight, or in the last byte.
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
        const auto decoded = simulator::decodeFlash(c.contents);
        ASSERT_FALSE(decoded) << c.name;
        // Only a substring of the problem text is required, so the wording around the reason can
        // change.
        EXPECT_NE(decoded.problem().find(c.reason), std::string::npos)
            << c.name << ": " << decoded.problem();

        const std::string path = dir.file(c.name);
        writeFile(path, c.contents);
        ConfigurationImage untouched;
        // The 0xAA fill must survive every damaged load, so a rejected file changes nothing in the
        // destination.
        untouched.fill(0xAA);
        EXPECT_EQ(simulator::loadFlash(path, &untouched).state, FlashLoad::Damaged) << c.name;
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
    EXPECT_EQ(simulator::loadFlash(dir.file("none"), &image).state, FlashLoad::Missing);
    const auto saved = simulator::saveFlash(dir.file("no/such/flash.bin"), image);
    ASSERT_FALSE(saved);
    // The parent directories do not exist, so the save fails and its problem text carries the
    // system's "No such file" error.
    EXPECT_NE(saved.problem().find("No such file"), std::string::npos) << saved.problem();
}
