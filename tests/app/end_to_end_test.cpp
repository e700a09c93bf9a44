// The real window with the real driver component against the module simulator.

#include "FailureBox.h"
#include "SimulatorProcess.h"
#include "driver/VexlonDriver.h"
#include "window/Main.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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
