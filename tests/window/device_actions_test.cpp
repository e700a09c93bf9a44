/*
 * Exercises the window's buttons for configuration read and write, input read and output set
 * against a scripted driver whose blocks, values and failures each case arranges. SetUp stores a
 * 130-byte fixture as block 1, connects, and then clears the log so that each case sees only its
 * own calls. The configuration image puts ansdelay, comspeed and a two-byte comtout in bytes 0 to
 * 3 and a signature in 4 to 7, followed by twelve lo singles at 8, twelve hi singles at 56 and
 * twelve two-byte tflt values at 104. Inputs come from block 2 and outputs go to block 3.
 */
#include "FailureBox.h"
#include "ScriptedVexlon.h"
#include "text/DecimalSeparator.h"
#include "window/Main.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

using testing_support::clickAndCatchFailure;

namespace {

// Names the 39 configuration edits in image order: the three header fields, then all lo, all hi
// and all tflt edits, each for channels 0 to 11. The partial-read test indexes into this order.
QStringList configurationEdits() {
    QStringList names{"eAnsDelay", "eComSpeed", "eComTout"};
    for (const char* column : {"lo", "hi", "tflt"})
        for (int k = 0; k < 12; ++k)
            names << QStringLiteral("eAD%1%2").arg(k).arg(QLatin1String(column));
    return names;
}

// Writes the single's bits lowest byte first, so 0.1f becomes CD CC CC 3D.
void putSingle(std::vector<std::uint8_t>& block, int offset, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        block[offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// A configuration block as a module might hold it.
std::vector<std::uint8_t> configurationFixture() {
    // Holds two bytes beyond the 128-byte image that writes send back.
    std::vector<std::uint8_t> block(130);
    block[0] = 200;  // ansdelay
    block[1] = 7;    // comspeed
    // Little-endian: E8 + 03·256 = 1000.
    block[2] = 0xE8; // comtout 1000
    block[3] = 0x03;
    for (int i = 4; i < 8; ++i)
        block[i] = 0xAA; // whatever the module keeps there; never written back
    // Includes edge values for the read's formatting: negative zero, the smallest denormal, the
    // largest single and 2^24.
    const float lo[12] = {0.1f,     -2.5f, 0.0f, -0.0f,  1e-45f,      3.4028235e38f,
                          123.456f, 1e-4f, 4.5f, -1e20f, 16777216.0f, 0.001f};
    for (int k = 0; k < 12; ++k) {
        putSingle(block, 8 + 4 * k, lo[k]);
        putSingle(block, 56 + 4 * k, 10.0f + static_cast<float>(k) / 3);
        // A tflt value has low byte k·37 and high byte k, except channel 11, whose high byte is
        // FF: channel 1 gives 37 + 256 = 293, and channel 11 gives 407 mod 256 = 151 plus FF00,
        // which is 65431.
        block[104 + 2 * k] = static_cast<std::uint8_t>(k * 37);
        block[105 + 2 * k] = static_cast<std::uint8_t>(k == 11 ? 0xFF : k);
    }
    block[128] = 0x12;
    block[129] = 0x34;
    return block;
}

class DeviceActions : public ::testing::Test {
protected:
    // Every case starts connected, and clearing the log leaves only the calls the case itself
    // makes.
    void SetUp() override {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        registration = std::make_unique<testing_support::ScriptedVexlonRegistration>();
        script().blocks[1] = configurationFixture();
        form = std::make_unique<TForm1>();
        form->show();
        ASSERT_FALSE(clickAndCatchFailure(form->spoj));
        script().log.clear();
    }
    void TearDown() override {
        // Puts the separator back to a point, since a case may have switched it to a comma.
        text::setDecimalSeparator(u'.');
        form.reset();
        registration.reset();
        CoUninitialize();
    }

    testing_support::Script& script() { return registration->script(); }
    QLineEdit* edit(const QString& name) { return form->findChild<QLineEdit*>(name); }
    QStringList texts(const QStringList& names) {
        QStringList result;
        for (const QString& name : names)
            result << edit(name)->text();
        return result;
    }
    void setTexts(const QStringList& names, const QString& text) {
        for (const QString& name : names)
            edit(name)->setText(text);
    }
    // Fills every configuration edit with a valid text.
    void fillConfiguration() { setTexts(configurationEdits(), QStringLiteral("0")); }
    // Expects exactly one write; if there was none it returns empty, so the caller's comparison
    // fails instead of reading past the end.
    std::vector<int> writtenImage() {
        EXPECT_EQ(script().writes.size(), 1u);
        return script().writes.empty() ? std::vector<int>{} : script().writes.back().elements;
    }

    std::unique_ptr<testing_support::ScriptedVexlonRegistration> registration;
    std::unique_ptr<TForm1> form;
};

} // namespace

TEST_F(DeviceActions, ConfigurationReadAsksForEachFieldInImageOrderAndShowsIt) {
    EXPECT_FALSE(clickAndCatchFailure(form->btnConfigRead));

    // One ReadBlock of 130 bytes from block 1, followed by one GetValue per field with its offset
    // and VARIANT type: VT_UI1 (17) for the byte fields, VT_UI2 (18) for comtout and tflt, and
    // VT_R4 (4) for the singles.
    std::vector<std::string> expected{"ReadBlock #1 1 0 130", "GetValue #1 0 17",
                                      "GetValue #1 1 17", "GetValue #1 2 18"};
    for (int k = 0; k < 12; ++k)
        expected.push_back("GetValue #1 " + std::to_string(8 + 4 * k) + " 4");
    for (int k = 0; k < 12; ++k)
        expected.push_back("GetValue #1 " + std::to_string(56 + 4 * k) + " 4");
    for (int k = 0; k < 12; ++k)
        expected.push_back("GetValue #1 " + std::to_string(104 + 2 * k) + " 18");
    EXPECT_EQ(script().log, expected);

    EXPECT_EQ(texts({"eAnsDelay", "eComSpeed", "eComTout"}), QStringList({"200", "7", "1000"}));
    // Each single is shown with up to 15 significant digits, so 0.1f appears as 0.100000001490116,
    // negative zero appears as 0, and extreme magnitudes are written in E notation.
    EXPECT_EQ(texts({"eAD0lo", "eAD1lo", "eAD2lo", "eAD3lo", "eAD4lo", "eAD5lo", "eAD6lo", "eAD7lo",
                     "eAD8lo", "eAD9lo", "eAD10lo", "eAD11lo"}),
              QStringList({"0.100000001490116", "-2.5", "0", "0", "1.40129846432482E-45",
                           "3.40282346638529E38", "123.456001281738", "9.99999974737875E-5", "4.5",
                           "-1.00000002004088E20", "16777216", "0.00100000004749745"}));
    // The hi value of channel 3 is 10 + 3/3 = 11.
    EXPECT_EQ(edit("eAD3hi")->text(), QStringLiteral("11"));
    EXPECT_EQ(texts({"eAD0tflt", "eAD1tflt", "eAD11tflt"}), QStringList({"0", "293", "65431"}));
    EXPECT_TRUE(form->cbFlash->isEnabled());
    EXPECT_FALSE(form->cbFlash->isChecked());
}

TEST_F(DeviceActions, ConfigurationReadShowsOnlyTheLowBitsAndTfltUnsigned) {
    // Returning true replaces the script's answer with an out-of-range VT_I4 for the header and
    // tflt fields; returning false leaves the singles to the script.
    script().valueOverride = [](LONG offset, LONG, VARIANT* result) {
        result->vt = VT_I4;
        result->lVal = offset == 0 ? 300 : offset == 1 ? -1 : offset == 2 ? 65541 : -1;
        return offset < 8 || offset >= 104;
    };
    EXPECT_FALSE(clickAndCatchFailure(form->btnConfigRead));
    // Only the low bits reach the edits: 300 − 256 = 44, −1 in a byte is 255, 65541 − 65536 = 5,
    // and a tflt of −1 appears as its 32 bits read unsigned.
    EXPECT_EQ(texts({"eAnsDelay", "eComSpeed", "eComTout", "eAD0tflt"}),
              QStringList({"44", "255", "5", "4294967295"}));
}

TEST_F(DeviceActions, ConfigurationReadFailingAtTheTwentiethRequestKeepsWhatCameBefore) {
    setTexts(configurationEdits(), QStringLiteral("old"));
    // The third member makes the 20th GetValue fail. Three header fields and twelve lo values come
    // first, so the failing request is the fifth hi value, at offset 56 + 4·4 = 72.
    script().failures["GetValue"] = {E_FAIL, u"No answer from module 1", 20};

    const auto box = clickAndCatchFailure(form->btnConfigRead);

    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, QStringLiteral("No answer from module 1."));
    EXPECT_EQ(script().logOf("GetValue").back(), "GetValue #1 72 4"); // hi of channel 4
    const QStringList now = texts(configurationEdits());
    // The first 19 edits were filled by the read, and edits 19 to 38 still say "old".
    for (int i = 0; i < 39; ++i)
        EXPECT_EQ(now[i] == u"old", i >= 19) << configurationEdits()[i].toStdString();
    // An incomplete read leaves cbFlash disabled.
    EXPECT_FALSE(form->cbFlash->isEnabled());

    // A complete read enables "Flash"; a failed one later leaves it enabled.
    script().failures.clear();
    EXPECT_FALSE(clickAndCatchFailure(form->btnConfigRead));
    EXPECT_TRUE(form->cbFlash->isEnabled());
    script().failures["ReadBlock"] = {E_FAIL, u"Link broken"};
    EXPECT_TRUE(clickAndCatchFailure(form->btnConfigRead));
    EXPECT_TRUE(form->cbFlash->isEnabled());
}

TEST_F(DeviceActions, ConfigurationReadOfAValueThatCannotBeShownStops) {
    script().valueOverride = [](LONG offset, LONG, VARIANT* result) {
        // Offset 12 is eAD1lo. A double of 1e300 does not fit a single, so the read stops after
        // eAD0lo is shown and before eAD1lo is filled, which stays as empty as connecting left it.
        if (offset != 12)
            return false;
        result->vt = VT_R8;
        result->dblVal = 1e300; // beyond a single
        return true;
    };
    const auto box = clickAndCatchFailure(form->btnConfigRead);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, QStringLiteral("Floating point overflow."));
    EXPECT_EQ(edit("eAD0lo")->text(), QStringLiteral("0.100000001490116"));
    EXPECT_EQ(edit("eAD1lo")->text(), QString());
    EXPECT_FALSE(form->cbFlash->isEnabled());
}

TEST_F(DeviceActions, ReadsAnsweredWithoutAnArrayStopSilently) {
    setTexts(configurationEdits(), QStringLiteral("old"));
    // When a ReadBlock answer has no array, no GetValue follows and no box appears; the edits keep
    // their texts and cbFlash stays disabled.
    script().readAnswersNoArray = true;
    EXPECT_FALSE(clickAndCatchFailure(form->btnConfigRead));
    EXPECT_FALSE(clickAndCatchFailure(form->btnReadAD));
    EXPECT_EQ(script().log,
              (std::vector<std::string>{"ReadBlock #1 1 0 130", "ReadBlock #1 2 0 48"}));
    EXPECT_EQ(texts(configurationEdits()), QStringList(QVector<QString>(39, "old")));
    EXPECT_FALSE(form->cbFlash->isEnabled());
    EXPECT_EQ(edit("eAD0")->text(), QString());
}

TEST_F(DeviceActions, ConfigurationWritePacksTheEditsIntoTheImage) {
    fillConfiguration();
    // Integers keep only their low bits: 256 in byte 0 becomes 00, −1 becomes FF, and 65541
    // becomes 05 00. $1234 is hexadecimal and is stored at 126, low byte first.
    edit("eAnsDelay")->setText("256");
    edit("eComSpeed")->setText("-1");
    edit("eComTout")->setText("65541");
    edit("eAD3lo")->setText("0.1");
    edit("eAD0hi")->setText("-2.5");
    edit("eAD1hi")->setText("-0");
    edit("eAD0tflt")->setText("1");
    edit("eAD5tflt")->setText("2");
    edit("eAD11tflt")->setText("$1234");

    EXPECT_FALSE(clickAndCatchFailure(form->btnConfigWrite));

    // Every other edit was filled with 0 and packs to zero bytes.
    std::vector<int> expected(128, 0);
    expected[1] = 0xFF;
    expected[2] = 0x05;
    for (int i = 0; i < 4; ++i) {
        // eAD3lo, at 8 + 3·4 = 20, holds 0.1 as a single, and eAD0hi, at 56, holds −2.5.
        expected[20 + i] = std::vector<int>{0xCD, 0xCC, 0xCC, 0x3D}[i];
        expected[56 + i] = std::vector<int>{0x00, 0x00, 0x20, 0xC0}[i];
    }
    expected[63] = 0x80; // negative zero keeps its sign
    // eAD0tflt is at 104 and eAD5tflt at 104 + 5·2 = 114.
    expected[104] = 0x01;
    expected[114] = 0x02;
    expected[126] = 0x34;
    expected[127] = 0x12;
    EXPECT_EQ(script().log, std::vector<std::string>{"WriteBlock #1 1 0 128"});
    ASSERT_EQ(writtenImage(), expected);
    EXPECT_EQ(script().writes.back().elementType, VT_UI1);
    EXPECT_EQ(edit("eAnsDelay")->text(), QStringLiteral("256")); // the edits keep what was typed
}

TEST_F(DeviceActions, ExponentsFarBelowTheRangeAreWrittenAsZero) {
    fillConfiguration();
    setTexts({"eAD0lo", "eAD1lo", "eAD2lo", "eAD3lo", "eAD4lo"}, QStringLiteral("1"));
    // Values far below the single range are written as zero with their sign kept, so the −1E-20000
    // in eAD3lo leaves 0x80 in byte 23.
    edit("eAD0lo")->setText("0E-100000");
    edit("eAD1lo")->setText("1E-20000");
    edit("eAD2lo")->setText("1E-5000");
    edit("eAD3lo")->setText("-1E-20000");

    EXPECT_FALSE(clickAndCatchFailure(form->btnConfigWrite));

    const std::vector<int> image = writtenImage();
    ASSERT_EQ(image.size(), 128u);
    EXPECT_EQ(std::vector<int>(image.begin() + 8, image.begin() + 24),
              (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}));
    EXPECT_EQ(std::vector<int>(image.begin() + 24, image.begin() + 28),
              (std::vector<int>{0x00, 0x00, 0x80, 0x3F})); // the 1 typed after them
}

TEST_F(DeviceActions, FlashCarriesTheSignatureWhileTicked) {
    fillConfiguration();
    ASSERT_FALSE(clickAndCatchFailure(form->btnConfigRead)); // enables "Flash"
    // While cbFlash is ticked, each write carries "FLSH" in bytes 4 to 7; once it is unticked,
    // those bytes are zero.
    form->cbFlash->setChecked(true);
    ASSERT_FALSE(clickAndCatchFailure(form->btnConfigWrite));
    ASSERT_FALSE(clickAndCatchFailure(form->btnConfigWrite));
    form->cbFlash->setChecked(false);
    ASSERT_FALSE(clickAndCatchFailure(form->btnConfigWrite));

    ASSERT_EQ(script().writes.size(), 3u);
    const std::vector<int> signature{'F', 'L', 'S', 'H'};
    for (int w = 0; w < 2; ++w)
        EXPECT_EQ(std::vector<int>(script().writes[w].elements.begin() + 4,
                                   script().writes[w].elements.begin() + 8),
                  signature);
    EXPECT_EQ(std::vector<int>(script().writes[2].elements.begin() + 4,
                               script().writes[2].elements.begin() + 8),
              std::vector<int>(4, 0));
}

TEST_F(DeviceActions, ConfigurationWriteSendsNothingWhenATextIsBad) {
    struct Case {
        const char* edit;
        const char* text;
        const char* message;
    };
    // In each case the other 38 edits stay valid. Integers accept no surrounding blanks, a comma
    // is refused while the separator is a point, and a real above the single range is reported as
    // overflow.
    const Case cases[] = {
        {"eAnsDelay", "", "'' is not a valid integer value."},
        {"eComTout", " 1000 ", "' 1000 ' is not a valid integer value."},
        {"eAD0lo", "1,5", "'1,5' is not a valid floating point value."},
        {"eAD7hi", "  ", "'  ' is not a valid floating point value."},
        {"eAD2hi", "1E39", "Floating point overflow."},
        {"eAD11tflt", "x", "'x' is not a valid integer value."}, // the last field converted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit);
        fillConfiguration();
        edit(c.edit)->setText(c.text);
        const auto box = clickAndCatchFailure(form->btnConfigWrite);
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text, QString::fromUtf8(c.message));
        // The first case's write has not happened yet, which shows that every field is converted
        // before anything is sent.
        EXPECT_TRUE(script().log.empty());
    }
    // Right after connecting every edit is empty: the first in image order is named.
    setTexts(configurationEdits(), QString());
    const auto box = clickAndCatchFailure(form->btnConfigWrite);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, QStringLiteral("'' is not a valid integer value."));
    EXPECT_TRUE(script().writes.empty());
}

TEST_F(DeviceActions, AReadFollowedByAnUnchangedWriteSendsBackTheBytesRead) {
    ASSERT_FALSE(clickAndCatchFailure(form->btnConfigRead));
    ASSERT_FALSE(clickAndCatchFailure(form->btnConfigWrite));

    const std::vector<std::uint8_t> fixture = configurationFixture();
    // Only the first 128 fixture bytes count, because the write sends 128.
    std::vector<int> expected(fixture.begin(), fixture.begin() + 128);
    for (int i = 4; i < 8; ++i)
        expected[i] = 0;         // no signature unless "Flash" is ticked
    expected[8 + 4 * 3 + 3] = 0; // negative zero comes back as zero
    EXPECT_EQ(writtenImage(), expected);
}

TEST_F(DeviceActions, WithACommaAsSeparatorRealsAreShownAndReadWithAComma) {
    // The separator works both ways: reals are shown with a comma and parsed with one, and a point
    // is then refused.
    text::setDecimalSeparator(u',');
    ASSERT_FALSE(clickAndCatchFailure(form->btnConfigRead));
    EXPECT_EQ(edit("eAD0lo")->text(), QStringLiteral("0,100000001490116"));
    edit("eAD3lo")->setText("0,1");
    ASSERT_FALSE(clickAndCatchFailure(form->btnConfigWrite));
    const std::vector<int> image = writtenImage();
    EXPECT_EQ(std::vector<int>(image.begin() + 20, image.begin() + 24),
              (std::vector<int>{0xCD, 0xCC, 0xCC, 0x3D}));
    edit("eAD3lo")->setText("0.1");
    const auto box = clickAndCatchFailure(form->btnConfigWrite);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, QStringLiteral("'0.1' is not a valid floating point value."));
}

TEST_F(DeviceActions, InputsAreReadFromBlockTwoAndShownSigned) {
    std::vector<std::uint8_t> inputs(48);
    const std::int32_t values[12] = {0, -1, 2147483647, -2147483647 - 1, 42, -300, 7, 8,
                                     9, 10, 11,         123456789};
    for (int k = 0; k < 12; ++k)
        std::memcpy(&inputs[4 * k], &values[k], 4); // little-endian on this machine
    script().blocks[2] = inputs;

    EXPECT_FALSE(clickAndCatchFailure(form->btnReadAD));

    std::vector<std::string> expected{"ReadBlock #1 2 0 48"};
    // Each input is read as VT_I4 (3) at its 4-byte offset.
    for (int k = 0; k < 12; ++k)
        expected.push_back("GetValue #1 " + std::to_string(4 * k) + " 3");
    EXPECT_EQ(script().log, expected);
    QStringList shown;
    for (int k = 0; k < 12; ++k)
        shown << edit(QStringLiteral("eAD%1").arg(k))->text();
    EXPECT_EQ(shown, QStringList({"0", "-1", "2147483647", "-2147483648", "42", "-300", "7", "8",
                                  "9", "10", "11", "123456789"}));
    // The input edits are for display only.
    EXPECT_FALSE(edit("eAD0")->isEnabled());

    // A failure part way keeps the inputs already shown by this press.
    script().blocks[2].assign(48, 0);
    script().calls.clear();
    // The sixth GetValue fails, so inputs 0 to 4 come from this press: eAD4 shows the new 0, while
    // eAD5 keeps −300 from the first press.
    script().failures["GetValue"] = {E_FAIL, u"Checksum error from module 1", 6};
    const auto box = clickAndCatchFailure(form->btnReadAD);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, QStringLiteral("Checksum error from module 1."));
    EXPECT_EQ(edit("eAD4")->text(), QStringLiteral("0"));
    EXPECT_EQ(edit("eAD5")->text(), QStringLiteral("-300"));
}

TEST_F(DeviceActions, OutputsAreSentAsSignedBytesToBlockThree) {
    const QStringList names{"eDA0", "eDA1", "eDA2", "eDA3", "eDA4", "eDA5"};
    const QStringList typed{"127", "128", "-128", "255", "$1FF", "200"};
    for (int k = 0; k < 6; ++k)
        edit(names[k])->setText(typed[k]);

    EXPECT_FALSE(clickAndCatchFailure(form->btnSetDA));

    // The six outputs go to block 3 at offset 48 as VT_I1 elements.
    EXPECT_EQ(script().log, std::vector<std::string>{"WriteBlock #1 3 48 6"});
    ASSERT_EQ(script().writes.size(), 1u);
    EXPECT_EQ(script().writes[0].elementType, VT_I1);
    // Each value keeps its low eight bits as a signed byte: 128 becomes −128, 255 and $1FF (511)
    // become −1, and 200 becomes −56.
    EXPECT_EQ(script().writes[0].elements, (std::vector<int>{127, -128, -128, -1, -1, -56}));

    // Empty edits, or a bad one after good ones, send nothing.
    for (const auto& [edited, text, message] :
         {std::tuple{"eDA0", "", "'' is not a valid integer value."},
          std::tuple{"eDA3", "1.0", "'1.0' is not a valid integer value."}}) {
        for (int k = 0; k < 6; ++k)
            edit(names[k])->setText(QStringLiteral("1"));
        edit(edited)->setText(text);
        const auto box = clickAndCatchFailure(form->btnSetDA);
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text, QString::fromUtf8(message));
    }
    // Still only the first write: neither bad case sent anything.
    EXPECT_EQ(script().writes.size(), 1u);

    script().failures["WriteBlock"] = {E_FAIL, u"Module 1 answered: illegal data address"};
    for (int k = 0; k < 6; ++k)
        edit(names[k])->setText(QStringLiteral("0"));
    const auto box = clickAndCatchFailure(form->btnSetDA);
    ASSERT_TRUE(box);
    // The driver's description of a WriteBlock failure is shown with a period added.
    EXPECT_EQ(box->text, QStringLiteral("Module 1 answered: illegal data address."));
}
