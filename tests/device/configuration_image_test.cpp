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

namespace {

const device::ConfigurationField& field(std::string_view edit) {
    const auto& fields = configurationFields();
    return *std::find_if(fields.begin(), fields.end(),
                         [edit](const auto& f) { return f.edit == edit; });
}

std::vector<int> bytesAt(const ConfigurationImage& image, int from, int count) {
    return {image.begin() + from, image.begin() + from + count};
}

} // namespace

TEST(ConfigurationImage, FieldsAndSignatureSetEveryByteExactlyOnce) {
    std::array<int, 128> owners{};
    int previousOffset = -1;
    for (const auto& f : configurationFields()) {
        EXPECT_GT(f.offset, previousOffset) << f.edit; // image order
        previousOffset = f.offset;
        const int width = f.encoding == Encoding::Unsigned8 ? 1
                          : f.encoding == Encoding::Single  ? 4
                                                            : 2;
        EXPECT_EQ(f.width, width) << f.edit;
        for (int i = 0; i < f.width; ++i)
            ++owners.at(f.offset + i);
    }
    for (int i = 0; i < 4; ++i)
        ++owners[device::kFlashStoreSignatureOffset + i];
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(owners[i], 1) << "byte " << i;
    EXPECT_EQ(configurationFields().back().edit, "eAD11tflt");
    EXPECT_EQ(configurationFields().back().offset, 126);
}

TEST(ConfigurationImage, FieldsNameTheirEditsAndReadKinds) {
    EXPECT_EQ(field("eAnsDelay").readKind, VT_UI1);
    EXPECT_EQ(field("eComSpeed").offset, 1);
    EXPECT_EQ(field("eComTout").readKind, VT_UI2);
    EXPECT_EQ(field("eAD5hi").offset, 76);
    EXPECT_EQ(field("eAD3lo").offset, 20);
    EXPECT_EQ(field("eAD11lo").offset, 52);
    EXPECT_EQ(field("eAD5tflt").offset, 114);
    EXPECT_EQ(field("eAD5tflt").readKind, VT_UI2); // a 16-bit field is read as one
    for (const auto& f : configurationFields()) {
        if (f.encoding == Encoding::Single) {
            EXPECT_EQ(f.readKind, VT_R4) << f.edit;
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

    device::packInteger(image, field("eAnsDelay"), 256);
    device::packInteger(image, field("eComSpeed"), -1);
    device::packInteger(image, field("eComTout"), (1 << 16) + 5);
    device::packSingle(image, field("eAD0lo"), text::realFromText(u"0.1", u'.'));
    device::packSingle(image, field("eAD0hi"), text::realFromText(u"-2.5", u'.'));
    device::packSingle(image, field("eAD1lo"), text::realFromText(u"1E-50", u'.'));
    device::packSingle(image, field("eAD1hi"), text::realFromText(u"-0", u'.'));
    device::packInteger(image, field("eAD11tflt"), 1000);
    EXPECT_EQ(bytesAt(image, 0, 4), (std::vector<int>{0x00, 0xFF, 0x05, 0x00}));
    EXPECT_EQ(bytesAt(image, 8, 4), (std::vector<int>{0xCD, 0xCC, 0xCC, 0x3D}));
    EXPECT_EQ(bytesAt(image, 56, 4), (std::vector<int>{0x00, 0x00, 0x20, 0xC0}));
    EXPECT_EQ(bytesAt(image, 12, 4), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(bytesAt(image, 60, 4), (std::vector<int>{0, 0, 0, 0x80}));
    EXPECT_EQ(bytesAt(image, 126, 2), (std::vector<int>{0xE8, 0x03}));

    device::packFlashStoreSignature(image, true);
    const auto& s = device::kFlashStoreSignature;
    EXPECT_EQ(bytesAt(image, 4, 4), (std::vector<int>{s[0], s[1], s[2], s[3]}));
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) { return std::isprint(c); }));
    device::packFlashStoreSignature(image, false);
    EXPECT_EQ(bytesAt(image, 4, 4), (std::vector<int>{0, 0, 0, 0}));
}

TEST(ConfigurationImage, ARealBeyondASingleLeavesTheImageAsItWas) {
    text::initFloatingPointEnvironment();
    ConfigurationImage image{};
    image.fill(0x11);
    const ConfigurationImage before = image;
    try {
        device::packSingle(image, field("eAD2hi"), text::realFromText(u"1E39", u'.'));
        ADD_FAILURE() << "1E39 was packed";
    } catch (const text::Failure& failure) {
        EXPECT_EQ(failure.message(), u"Floating point overflow");
    }
    EXPECT_EQ(image, before);
}
