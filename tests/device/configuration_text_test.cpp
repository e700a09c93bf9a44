/*
 * Checks the text side of the configuration. qualifiedName gives each field a unique name,
 * configurationText shows a read value by its field's rule with a chosen decimal separator, and
 * imageFromTexts rebuilds the image from texts it asks for field by field. The round trip builds a
 * varied image, shows every field and expects the same bytes back. Other tests check that
 * imageFromTexts stops at the first refused text and writes the flash signature only when asked.
 */
#include "FailureOf.h"
#include "Variants.h"
#include "device/ConfigurationText.h"
#include "text/Failure.h"
#include "text/FloatingPoint.h"

#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <string>

using device::ConfigurationField;
using device::configurationFields;
using namespace testing_support::variants;

TEST(ConfigurationText, NamesEveryFieldOnceInImageOrder) {
    std::set<std::string> names;
    for (const auto& f : configurationFields())
        names.insert(device::qualifiedName(f));
    EXPECT_EQ(names.size(), configurationFields().size());
    EXPECT_EQ(device::qualifiedName(configurationFields()[0]), "ansdelay");
    EXPECT_EQ(device::qualifiedName(configurationFields()[2]), "comtout");
    EXPECT_EQ(device::qualifiedName(configurationFields()[3]), "AD0.lo");
    // Index 26 is 3 settings plus 12 lo fields plus 11 hi fields. Index 38, channel 11's tflt,
    // makes the table 39 fields long.
    EXPECT_EQ(device::qualifiedName(configurationFields()[26]), "AD11.hi");
    EXPECT_EQ(device::qualifiedName(configurationFields()[38]), "AD11.tflt");
}

TEST(ConfigurationText, ShowsEachValueByItsFieldsDisplayRule) {
    text::initFloatingPointEnvironment();
    const auto& f = configurationFields();
    // 300 is 0x12C, whose low byte 0x2C is 44. f[2] is 16 bits wide, so -1 shows as 65535, while
    // f[27] shows -1 as its full 32-bit unsigned value.
    EXPECT_EQ(device::configurationText(f[0], i4(300), u'.'), u"44"); // low 8 bits
    EXPECT_EQ(device::configurationText(f[2], i4(-1), u'.'), u"65535");
    EXPECT_EQ(device::configurationText(f[27], i4(-1), u'.'), u"4294967295");
    // 0.1f widened to a double shows as 0.100000001490116 with the comma. -0.0 shows as a plain
    // "0" with no sign.
    EXPECT_EQ(device::configurationText(f[3], r4(0.1f), u','), u"0,100000001490116");
    EXPECT_EQ(device::configurationText(f[3], r4(-0.0f), u'.'), u"0");
    // A double of 1e39 given for f[4], AD1.lo, is beyond any single and is refused.
    EXPECT_EQ(testing_support::failureOf([&] { device::configurationText(f[4], r8(1e39), u'.'); }),
              u"Floating point overflow");
}

TEST(ConfigurationText, TextsShownComeBackAsTheSameImage) {
    text::initFloatingPointEnvironment();
    device::ConfigurationImage original{};
    // i*29+3 wraps modulo 256 and gives each byte a different value, so a misplaced byte would
    // show.
    for (std::size_t i = 0; i < original.size(); ++i)
        original[i] = static_cast<std::uint8_t>(i * 29 + 3);
    original[3] = 0xFF; // comtout 65535
    // Bytes 4 to 7 are the signature, which imageFromTexts leaves zero when called with false
    // below.
    for (int i = 4; i < 8; ++i)
        original[i] = 0;
    const auto& f = configurationFields();
    // Each real field gets a finite single: exponents below the all-ones pattern.
    for (const auto& field : f)
        if (field.encoding == device::Encoding::Single)
            original[field.offset + 3] &= 0x7F;
    auto texts = [&](char16_t separator) {
        std::vector<std::u16string> shown;
        for (const auto& field : f) {
            std::uint32_t bits = 0;
            for (int i = 0; i < field.width; ++i)
                bits |= std::uint32_t{original[field.offset + i]} << (8 * i);
            VARIANT value = field.encoding == device::Encoding::Single
                                ? r4(std::bit_cast<float>(bits))
                                : i4(static_cast<std::int32_t>(bits));
            shown.push_back(device::configurationText(field, value, separator));
        }
        return shown;
    };
    for (char16_t separator : {u'.', u','}) {
        const auto shown = texts(separator);
        const auto image = device::imageFromTexts(
            [&](const ConfigurationField& field) { return shown[&field - f.data()]; }, false,
            separator);
        EXPECT_EQ(image, original) << "separator " << static_cast<char>(separator);
    }
}

TEST(ConfigurationText, StopsAtTheFirstRefusedTextWithoutAskingForLaterOnes) {
    text::initFloatingPointEnvironment();
    std::vector<std::string> asked;
    const auto failure = testing_support::failureOf([&] {
        device::imageFromTexts(
            [&](const ConfigurationField& field) -> std::u16string {
                asked.push_back(device::qualifiedName(field));
                if (field.kind == device::FieldKind::Hi && field.channel == 2)
                    return u"1E39";
                return field.encoding == device::Encoding::Single ? u"1.5" : u"7";
            },
            true, u'.');
    });
    EXPECT_EQ(failure, u"Floating point overflow");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), "AD2.hi");
    // The 18 texts asked are 3 settings, 12 lo fields and 3 hi fields.
    EXPECT_EQ(asked.size(), 18u); // three settings, twelve lo, then hi of channels 0 to 2
}

TEST(ConfigurationText, SignatureFollowsTheFlashChoice) {
    text::initFloatingPointEnvironment();
    auto zeros = [](const ConfigurationField&) -> std::u16string { return u"0"; };
    // Every text is "0", so the two images can differ only in the signature bytes.
    const auto stored = device::imageFromTexts(zeros, true, u'.');
    const auto kept = device::imageFromTexts(zeros, false, u'.');
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(stored[4 + i], device::kFlashStoreSignature[i]);
        EXPECT_EQ(kept[4 + i], 0);
    }
}
