// The window and vordctl read the same module the same way: a file written by `vordctl read`
// holds, field by field, the texts the window shows.

#include "FailureBox.h"
#include "SimulatorProcess.h"
#include "VordctlRun.h"
#include "device/ConfigurationText.h"
#include "driver/VexlonDriver.h"
#include "text/DecimalSeparator.h"
#include "plan/ConfigurationFile.h"
#include "text/Utf8.h"
#include "window/Main.h"

#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using testing_support::SimulatorProcess;

namespace {

// The window's edit for a field, by the names the operator's manual uses.
QString editName(const device::ConfigurationField& field) {
    // Three fields have fixed edit names; every other edit name is built from the field's channel
    // and field text, so channel 3 with the text "tflt" gives "eAD3tflt".
    switch (field.kind) {
    case device::FieldKind::AnsDelay:
        return QStringLiteral("eAnsDelay");
    case device::FieldKind::ComSpeed:
        return QStringLiteral("eComSpeed");
    case device::FieldKind::ComTout:
        return QStringLiteral("eComTout");
    default:
        return QStringLiteral("eAD%1%2")
            .arg(field.channel)
            .arg(QLatin1String(field.field.data(), field.field.size()));
    }
}

// Writes all the words as one block starting at register 1000 of the given unit, through a fresh
// Modbus TCP client. A failed assertion here returns only from this helper, not from the test.
void putRegisters(int port, int unit, const std::vector<std::uint16_t>& registers) {
    const auto client = testing_support::connectTcp(port, unit);
    ASSERT_TRUE(client);
    ASSERT_EQ(modbus_write_registers(client.get(), 1000, static_cast<int>(registers.size()),
                                     registers.data()),
              static_cast<int>(registers.size()));
}

} // namespace

TEST(VordctlAgreement, AFileReadByVordctlHoldsTheTextsTheWindowShows) {
    SimulatorProcess module({"--tcp", "0", "--address", "6"});
    ASSERT_TRUE(module.ready());
    // Values whose texts take each display rule to its edges: bytes at 255, 16-bit extremes,
    // subnormal, largest and doubly rounded singles.
    std::vector<std::uint16_t> registers(64);
    // Registers 2 and 3 stay zero.
    registers[0] = 0xFFFF;
    registers[1] = 0x8000;
    const std::uint32_t singles[24] = {0x00000001, 0x7F7FFFFF, 0xFF7FFFFF, 0x3DCCCCCD, 0x6042713B,
                                       0x38D1B717, 0x38D1B718, 0x58635FAA, 0x5A0E1BCA, 0x3A83126F,
                                       0x42F6E979, 0x800FFFFF, 0x3FC00000, 0xC0200000, 0x42C80000,
                                       0x60AD78EC, 0x00800000, 0x4B800001, 0x1E3CE508, 0x00000000,
                                       0x3F800000, 0x7F000000, 0x80000001, 0x4B7FFFFF};
    // Each single takes two registers, the low half first: single k takes registers 4 + 2k and 5 +
    // 2k, so the 24 singles fill registers 4 through 51.
    for (int k = 0; k < 24; ++k) {
        registers[4 + 2 * k] = static_cast<std::uint16_t>(singles[k]);
        registers[5 + 2 * k] = static_cast<std::uint16_t>(singles[k] >> 16);
    }
    // Registers 52 to 63 alternate: even k gives k × 4099, odd k gives 0xFFFF − k, so k = 2 gives
    // 8198 and k = 3 gives 65532.
    for (int k = 0; k < 12; ++k)
        registers[52 + k] = static_cast<std::uint16_t>(k % 2 ? 0xFFFF - k : k * 4099);
    putRegisters(module.tcpPort(), 6, registers);
    const std::string connection = "tcp:127.0.0.1:" + std::to_string(module.tcpPort());

    std::vector<QString> shown;
    {
        // The window then forms its texts with '.' as the decimal separator, so they can be
        // compared with the file's texts.
        text::setDecimalSeparator(u'.');
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        {
            // The inner scope destroys the form and the registration before CoUninitialize runs.
            const auto registration = driver::registerVexlonDriver();
            TForm1 form;
            form.show();
            form.spojeni->setText(QString::fromStdString(connection));
            form.adresa->setText(QStringLiteral("6"));
            ASSERT_FALSE(testing_support::clickAndCatchFailure(form.spoj));
            ASSERT_FALSE(testing_support::clickAndCatchFailure(form.btnConfigRead));
            // The edits are read in the order of configurationFields, so shown[i] lines up with
            // fields[i] below.
            for (const auto& field : device::configurationFields()) {
                const auto* edit = form.findChild<QLineEdit*>(editName(field));
                ASSERT_TRUE(edit) << editName(field).toStdString();
                shown.push_back(edit->text());
            }
        }
        CoUninitialize();
    }

    testing_support::TempDir directory;
    const std::string path = directory.file("module6.conf");
    // vordctl reads the same module over the same connection only after the window has closed its
    // link.
    const auto read =
        testing_support::runVordctl({"-c", connection, "-a", "6", "read", "-o", path});
    ASSERT_EQ(read.status, 0) << read.err;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    const auto file = plan::parseConfigurationFile(content.str(), path);
    ASSERT_TRUE(file) << file.problem();
    const auto& fields = device::configurationFields();
    // The parsed texts follow the same field order, so each index compares one field.
    for (std::size_t i = 0; i < fields.size(); ++i)
        EXPECT_EQ(QString::fromStdU16String(file->texts[i]), shown[i])
            << device::qualifiedName(fields[i]);
}
