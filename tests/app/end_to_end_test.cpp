// The real window with the real driver component against the module simulator.

#include "FailureBox.h"
#include "SimulatorProcess.h"
#include "driver/VexlonDriver.h"
#include "window/Main.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using testing_support::clickAndCatchFailure;
using testing_support::SimulatorProcess;

namespace {

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", directory.path().c_str(), 1); // the port aliases live here
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        registration = driver::registerVexlonDriver();
        form = std::make_unique<TForm1>();
        form->show();
    }
    void TearDown() override {
        form.reset();
        registration.reset();
        CoUninitialize();
        ::unsetenv("XDG_RUNTIME_DIR");
    }

    void press(QPushButton* button) {
        const auto box = clickAndCatchFailure(button);
        ASSERT_FALSE(box) << box->text.toStdString();
    }

    // The box a press brings up, and how long the press took in ms.
    std::string failureOf(QPushButton* button, double* took = nullptr) {
        const auto started = std::chrono::steady_clock::now();
        const auto box = clickAndCatchFailure(button);
        if (took)
            *took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              started)
                        .count();
        return box ? box->text.toStdString() : "no box";
    }

    void setOutputs(int first) {
        QLineEdit* outputs[] = {form->eDA0, form->eDA1, form->eDA2,
                                form->eDA3, form->eDA4, form->eDA5};
        for (int k = 0; k < 6; ++k)
            outputs[k]->setText(QString::number(first + k));
    }

    // Every device action of the window, as an operator at the bench would go through them.
    void goThroughEveryAction() {
        press(form->btnConfigRead);
        EXPECT_EQ(form->eComTout->text(), QStringLiteral("1000"));
        EXPECT_EQ(form->eAD0hi->text(), QStringLiteral("10"));
        EXPECT_EQ(form->eAD11tflt->text(), QStringLiteral("10"));
        EXPECT_TRUE(form->cbFlash->isEnabled());

        form->eAD0lo->setText(QStringLiteral("-0.5"));
        form->eAD3tflt->setText(QStringLiteral("20"));
        form->eAnsDelay->setText(QStringLiteral("3"));
        form->cbFlash->setChecked(true);
        press(form->btnConfigWrite);
        form->eAD0lo->clear();
        press(form->btnConfigRead);
        EXPECT_EQ(form->eAD0lo->text(), QStringLiteral("-0.5"));
        EXPECT_EQ(form->eAD3tflt->text(), QStringLiteral("20"));
        EXPECT_EQ(form->eAnsDelay->text(), QStringLiteral("3"));

        QLineEdit* outputs[] = {form->eDA0, form->eDA1, form->eDA2,
                                form->eDA3, form->eDA4, form->eDA5};
        for (int k = 0; k < 6; ++k)
            outputs[k]->setText(QString::number(k - 2));
        press(form->btnSetDA);
        press(form->btnReadAD);
        EXPECT_EQ(form->eAD0->text(), QStringLiteral("-2000")); // 1000 × DA0 + 0
        EXPECT_EQ(form->eAD7->text(), QStringLiteral("-993"));  // 1000 × DA1 + 7
        EXPECT_EQ(form->eAD11->text(), QStringLiteral("3011")); // 1000 × DA5 + 11
    }

    testing_support::TempDir directory;
    std::unique_ptr<com::ClassRegistration> registration;
    std::unique_ptr<TForm1> form;
};

} // namespace

TEST_F(EndToEnd, TheDefaultConnectionTextReachesASimulatedModuleOnCom3) {
    const std::string flash = directory.file("flash.bin");
    SimulatorProcess module({"--alias", "COM3", "--flash", flash},
                            {"XDG_RUNTIME_DIR=" + directory.path()});
    ASSERT_TRUE(module.ready());
    press(form->spoj);
    EXPECT_FALSE(form->spoj->isEnabled());
    goThroughEveryAction();
    EXPECT_TRUE(std::filesystem::exists(flash)); // "Flash" was ticked
}

TEST_F(EndToEnd, ATcpGatewayAtAnotherAddress) {
    SimulatorProcess module({"--tcp", "0", "--address", "5"});
    ASSERT_TRUE(module.ready());
    form->spojeni->setText(QStringLiteral("tcp:127.0.0.1:%1").arg(module.tcpPort()));
    form->adresa->setText(QStringLiteral("5"));
    press(form->spoj);
    goThroughEveryAction();
}

// A serial device server's RTU frames over TCP, with a gap between transactions: the text
// goes to the driver as typed.
TEST_F(EndToEnd, ASerialDeviceServerWithAGap) {
    SimulatorProcess module({"--rtu-tcp", "0", "--address", "4"});
    ASSERT_TRUE(module.ready());
    form->spojeni->setText(QStringLiteral("rtutcp:127.0.0.1:%1/gap=15").arg(module.rtuTcpPort()));
    form->adresa->setText(QStringLiteral("4"));
    press(form->spoj);
    goThroughEveryAction();
}

namespace {

// The requests the module saw, one trace line each, up to a marker request that a second client
// sends: the simulator serves and traces requests in order, so everything before the marker
// came from what the window did before it.
class RequestCounter {
public:
    explicit RequestCounter(SimulatorProcess& module)
        : module_(module), marker_(testing_support::connectTcp(module.tcpPort())) {}

    int requestsSinceLastCount() {
        std::uint16_t word = 0;
        if (!marker_ || modbus_read_registers(marker_.get(), kMarkerRegister, 1, &word) != 1)
            return -1;
        int requests = 0;
        while (const auto line = module_.nextLine(std::chrono::seconds(5))) {
            const bool request = line->find(" rx ") != std::string::npos;
            if (request && line->find(kMarkerMeaning) != std::string::npos)
                return requests;
            requests += request;
        }
        return -1; // the marker never showed
    }

private:
    // The module's type byte pair: the window never reads it alone.
    static constexpr int kMarkerRegister = 1064;
    static constexpr const char* kMarkerMeaning = "block 1, offset 128, length 2";
    SimulatorProcess& module_;
    testing_support::Modbus marker_;
};

} // namespace

// Each action sends the least Modbus allows: connecting sends nothing (nothing is read back) and
// every other action is one request, the configuration write with the store command included.
TEST_F(EndToEnd, EachActionSendsOneRequestAndConnectingNone) {
    for (const bool overTcp : {false, true}) {
        SCOPED_TRACE(overTcp ? "tcp" : "rtu");
        SimulatorProcess module({"--pty", "--tcp", "0", "--trace"});
        ASSERT_TRUE(module.ready());
        RequestCounter counter(module);
        form = std::make_unique<TForm1>();
        form->show();
        form->spojeni->setText(overTcp ? QStringLiteral("tcp:127.0.0.1:%1").arg(module.tcpPort())
                                       : QStringLiteral("serialPort:%1/38400/8/2")
                                             .arg(QString::fromStdString(module.announced("pty"))));
        for (QLineEdit* output :
             {form->eDA0, form->eDA1, form->eDA2, form->eDA3, form->eDA4, form->eDA5})
            output->setText(QStringLiteral("1"));
        form->cbFlash->setChecked(true); // the store command rides in the configuration write
        ASSERT_EQ(counter.requestsSinceLastCount(), 0);

        const std::vector<std::pair<QPushButton*, int>> actions{
            {form->spoj, 0},      {form->btnConfigRead, 1}, {form->btnConfigWrite, 1},
            {form->btnReadAD, 1}, {form->btnSetDA, 1},      {form->btnConfigRead, 1},
            {form->btnReadAD, 1},
        };
        for (const auto& [button, requests] : actions) {
            SCOPED_TRACE(button->objectName().toStdString());
            press(button);
            EXPECT_EQ(counter.requestsSinceLastCount(), requests);
        }
    }
}

// The default answer timeout, 1000 ms, plus 135 + 8 bytes at 38400 8N2 and the 1.75 ms frame gap.
constexpr double kConfigurationReadBound = 1043;
constexpr double kMargin = 250; // for a loaded machine

TEST_F(EndToEnd, ADrippingAnswerIsABoxInTimeAndTheNextActionsSeeTheModule) {
    // 9 ms a byte: the 135 bytes would take 1.2 s.
    SimulatorProcess module({"--alias", "COM3", "--fault", "drip=9@1"},
                            {"XDG_RUNTIME_DIR=" + directory.path()});
    ASSERT_TRUE(module.ready());
    press(form->spoj);
    double took = 0;
    const std::string box = failureOf(form->btnConfigRead, &took);
    EXPECT_NE(box.find(" answered only "), std::string::npos) << box;
    EXPECT_NE(box.find(" of 135 bytes within 1043 ms."), std::string::npos) << box;
    EXPECT_LE(took, kConfigurationReadBound + kMargin);
    EXPECT_TRUE(form->eComTout->text().isEmpty()); // nothing shown from a broken answer

    setOutputs(4);
    press(form->btnSetDA);
    press(form->btnReadAD);
    EXPECT_EQ(form->eAD0->text(), QStringLiteral("4000"));
    press(form->btnConfigRead);
    EXPECT_EQ(form->eComTout->text(), QStringLiteral("1000"));
}

TEST_F(EndToEnd, ADoubledAnswerIsTakenOnceAndTheModulesDataStaysCurrent) {
    SimulatorProcess module({"--alias", "COM3", "--fault", "twice@1"},
                            {"XDG_RUNTIME_DIR=" + directory.path()});
    ASSERT_TRUE(module.ready());
    press(form->spoj);
    setOutputs(3);
    EXPECT_EQ(failureOf(form->btnSetDA), "no box"); // an exact copy says nothing new
    press(form->btnReadAD);
    EXPECT_EQ(form->eAD0->text(), QStringLiteral("3000")); // the module did set them
    setOutputs(-1);
    press(form->btnSetDA);
    press(form->btnReadAD);
    EXPECT_EQ(form->eAD0->text(), QStringLiteral("-1000"));
    EXPECT_EQ(form->eAD5->text(), QStringLiteral("4005"));
}

TEST_F(EndToEnd, ALateAnswerOverTcpLeavesTheLinkWorkingWithoutReconnecting) {
    SimulatorProcess module({"--tcp", "0", "--fault", "late=1300@1"});
    ASSERT_TRUE(module.ready());
    form->spojeni->setText(QStringLiteral("tcp:127.0.0.1:%1").arg(module.tcpPort()));
    press(form->spoj);
    double took = 0;
    const std::string box = failureOf(form->btnConfigRead, &took);
    EXPECT_NE(box.find(" did not answer within 1000 ms."), std::string::npos) << box;
    EXPECT_LE(took, 1000 + 20 + kMargin);
    EXPECT_FALSE(form->spoj->isEnabled()); // no way to connect again: the link must recover
    setOutputs(2);
    press(form->btnSetDA);
    press(form->btnReadAD);
    EXPECT_EQ(form->eAD0->text(), QStringLiteral("2000"));
    press(form->btnConfigRead);
    EXPECT_EQ(form->eComTout->text(), QStringLiteral("1000"));
}
