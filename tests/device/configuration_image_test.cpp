/*
 * Checks the table of configuration fields against the 128-byte image and the functions that pack
 * values into it. field() finds an entry by kind and channel, where -1 means a setting with no
 * channel, and bytesAt copies a run of image bytes out as ints for comparison. The tests cover
 * that the fields plus the four signature bytes claim every byte once, spot offsets and read
 * kinds, little-endian packing of integers and singles, and that an overflowing real leaves the
 * image untouched.
 */
#include "FailureOf.h"
#include "device/ConfigurationImage.h"
#include "text/Failure.h"
#include "text/FloatingPoint.h"
#include "text/Real.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

using device::configurationFields;
using device::ConfigurationImage;
using device::Encoding;
using device::FieldKind;

namespace {

// The pair must be in the table: the search result is dereferenced without comparing it to end().
const device::ConfigurationField& field(FieldKind kind, int channel = -1) {
    const auto& fields = configurationFields();
    return *std::find_if(fields.begin(), fields.end(),
                         [=](const auto& f) { return f.kind == kind && f.channel == channel; });
}

std::vector<int> bytesAt(const ConfigurationImage& image, int from, int count) {
    return {image.begin() + from, image.begin() + from + count};
}

} // namespace

TEST(ConfigurationImage, FieldsAndSignatureSetEveryByteExactlyOnce) {
    // owners counts, for each of the 128 image bytes, how many fields claim it; at() makes a field
    // reaching past the end throw.
    std::array<int, 128> owners{};
    int previousOffset = -1;
    for (const auto& f : configurationFields()) {
        EXPECT_GT(f.offset, previousOffset) << f.field << f.channel; // image order
        previousOffset = f.offset;
        // Expected width by encoding: 1 for Unsigned8, 4 for Single, 2 for any other.
        const int width = f.encoding == Encoding::Unsigned8 ? 1
                          : f.encoding == Encoding::Single  ? 4
                                                            : 2;
        EXPECT_EQ(f.width, width) << f.field << f.channel;
        for (int i = 0; i < f.width; ++i)
            ++owners.at(f.offset + i);
    }
    // The flash signature takes the four bytes at kFlashStoreSignatureOffset; the packing test
    // finds them at offset 4.
    for (int i = 0; i < 4; ++i)
        ++owners[device::kFlashStoreSignatureOffset + i];
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(owners[i], 1) << "byte " << i;
    EXPECT_EQ(configurationFields().back().kind, FieldKind::Tflt);
    EXPECT_EQ(configurationFields().back().channel, 11);
    // With its width of 2, channel 11's tflt at 126 ends on byte 127, the last one.
    EXPECT_EQ(configurationFields().back().offset, 126);
}

TEST(ConfigurationImage, FieldsNameTheirChannelsAndReadKinds) {
    EXPECT_EQ(field(FieldKind::AnsDelay).readKind, VT_UI1);
    EXPECT_EQ(field(FieldKind::ComSpeed).offset, 1);
    EXPECT_EQ(field(FieldKind::ComTout).readKind, VT_UI2);
    // The offsets follow fixed strides: lo fields are 4 bytes apart from 8 (8+4*3=20, 8+4*11=52),
    // hi fields from 56 (56+4*5=76), and tflt fields 2 apart (114+2*6=126).
    EXPECT_EQ(field(FieldKind::Hi, 5).offset, 76);
    EXPECT_EQ(field(FieldKind::Lo, 3).offset, 20);
    EXPECT_EQ(field(FieldKind::Lo, 11).offset, 52);
    EXPECT_EQ(field(FieldKind::Tflt, 5).offset, 114);
    EXPECT_EQ(field(FieldKind::Tflt, 5).readKind, VT_UI2); // a 16-bit field is read as one
    for (const auto& f : configurationFields()) {
        if (f.encoding == Encoding::Single) {
            EXPECT_EQ(f.readKind, VT_R4) << f.field << f.channel;
        }
    }
}

TEST(ConfigurationImage, PacksEachKindLittleEndian) {
    text::initFloatingPointEnvironment();
    ConfigurationImage image{};
    for (const auto& f : configurationFields()) {
        if (f.encoding == Encoding::Single)
            device::packSingle(image, f, 0);
        else
            device::packInteger(image, f, 0);
    }
    device::packFlashStoreSignature(image, false);
    EXPECT_EQ(image, ConfigurationImage{}); // all zeros

    // Only the low bits that fit are kept: 256 packs to 0x00 in its one byte, -1 to 0xFF, and
    // (1<<16)+5 to 05 00 at bytes 2 and 3.
    device::packInteger(image, field(FieldKind::AnsDelay), 256);
    device::packInteger(image, field(FieldKind::ComSpeed), -1);
    device::packInteger(image, field(FieldKind::ComTout), (1 << 16) + 5);
    device::packSingle(image, field(FieldKind::Lo, 0), text::realFromText(u"0.1", u'.'));
    device::packSingle(image, field(FieldKind::Hi, 0), text::realFromText(u"-2.5", u'.'));
    // 1E-50 is below the smallest single and packs as four zero bytes at 12. -0 keeps its sign
    // bit, the 0x80 in byte 63.
    device::packSingle(image, field(FieldKind::Lo, 1), text::realFromText(u"1E-50", u'.'));
    device::packSingle(image, field(FieldKind::Hi, 1), text::realFromText(u"-0", u'.'));
    device::packInteger(image, field(FieldKind::Tflt, 11), 1000);
    EXPECT_EQ(bytesAt(image, 0, 4), (std::vector<int>{0x00, 0xFF, 0x05, 0x00}));
    // 0.1 rounds to the single 0x3DCCCCCD and -2.5 is 0xC0200000; both are stored low byte first.
    EXPECT_EQ(bytesAt(image, 8, 4), (std::vector<int>{0xCD, 0xCC, 0xCC, 0x3D}));
    EXPECT_EQ(bytesAt(image, 56, 4), (std::vector<int>{0x00, 0x00, 0x20, 0xC0}));
    EXPECT_EQ(bytesAt(image, 12, 4), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(bytesAt(image, 60, 4), (std::vector<int>{0, 0, 0, 0x80}));
    EXPECT_EQ(bytesAt(image, 126, 2), (std::vector<int>{0xE8, 0x03}));

    device::packFlashStoreSignature(image, true);
    const auto& s = device::kFlashStoreSignature;
    EXPECT_EQ(bytesAt(image, 4, 4), (std::vector<int>{s[0], s[1], s[2], s[3]}));
    // The test only requires that the signature bytes are printable characters, not any particular
    // value.
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) { return std::isprint(c); }));
    device::packFlashStoreSignature(image, false);
    EXPECT_EQ(bytesAt(image, 4, 4), (std::vector<int>{0, 0, 0, 0}));
}

TEST(ConfigurationImage, ARealBeyondASingleLeavesTheImageAsItWas) {
    text::initFloatingPointEnvironment();
    ConfigurationImage image{};
    // A non-zero fill makes a partial write visible, which a zeroed image would hide for zero
    // bytes.
    image.fill(0x11);
    const ConfigurationImage before = image;
    EXPECT_EQ(testing_support::failureOf([&] {
                  device::packSingle(image, field(FieldKind::Hi, 2),
                                     text::realFromText(u"1E39", u'.'));
              }),
              u"Floating point overflow");
    EXPECT_EQ(image, before);
}
