/*
 * Drives the window's spoj button against a scripted driver registered under the driver's ProgID,
 * checking which calls the window makes, which references it keeps and which controls it enables.
 * Each case registers the driver before building the window, so that creation finds the scripted
 * class. clickAndCatchFailure presses a button and returns the failure box it raised, or nothing
 * on success, so the shown text can be compared. The script's log records creation, each call with
 * its instance number, and each release, in the order they happened.
 */
#include "FailureBox.h"
#include "ScriptedVexlon.h"
#include "window/Main.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

using testing_support::clickAndCatchFailure;
using testing_support::ScriptedFailure;
using testing_support::ScriptedVexlonRegistration;

namespace {

using Flags = std::map<QString, bool>;

// Maps every named child widget to whether it is enabled and skips unnamed ones, so comparing two
// snapshots shows which named controls changed.
Flags enabledFlags(const TForm1& form) {
    Flags flags;
    for (QWidget* w : form.findChildren<QWidget*>())
        if (!w->objectName().isEmpty())
            flags[w->objectName()] = w->isEnabled();
    return flags;
}

// Turns literals into the vector of strings that the script's log is compared with.
std::vector<std::string> lines(std::initializer_list<const char*> l) {
    return {l.begin(), l.end()};
}

class Connecting : public ::testing::Test {
protected:
    // Each case needs COM on this thread; requiring S_OK rather than S_FALSE also means no earlier
    // initialisation was left open.
    void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
    // The window goes first so that it drops its driver reference while the registration and COM
    // still exist.
    void TearDown() override {
        form.reset();
        driverRegistration.reset();
        CoUninitialize();
    }

    // A scripted driver under the driver's ProgID, and the window.
    testing_support::Script& registerDriver() {
        // A new registration gives a fresh script, so its log and references start empty; the
        // failure loop below relies on this for every case.
        driverRegistration = std::make_unique<ScriptedVexlonRegistration>();
        return driverRegistration->script();
    }
    TForm1& window() {
        // Assigning destroys any earlier window only after the new one is built.
        form = std::make_unique<TForm1>();
        form->show();
        return *form;
    }

    std::unique_ptr<ScriptedVexlonRegistration> driverRegistration;
    std::unique_ptr<TForm1> form;
};

} // namespace

TEST_F(Connecting, WithTheDefaultsHandsTextAndAddressOverAndSwitchesToConnected) {
    auto& script = registerDriver();
    TForm1& w = window();
    const Flags before = enabledFlags(w);

    // The defaults are COM3 at 38400 baud, 8 data bits, 2 stop bits, and address 1; the log also
    // fixes that SetConnection comes before SetAddress.
    EXPECT_FALSE(clickAndCatchFailure(w.spoj));

    EXPECT_EQ(script.log, lines({"create #1", "SetConnection #1 serialPort:COM3/38400/8/2",
                                 "SetAddress #1 1"}));
    ASSERT_EQ(script.references.size(), 1u);
    EXPECT_EQ(script.references.at(1), 1u); // the window holds the only reference

    const Flags after = enabledFlags(w);
    for (const auto& [name, enabled] : after) {
        SCOPED_TRACE(name.toStdString());
        const QWidget* control = w.findChild<QWidget*>(name);
        const bool connectionControl = name == u"spoj" || name == u"spojeni" || name == u"adresa";
        const bool displayEdit = control->parentWidget() == w.GroupBox2 && name != u"btnReadAD";
        // Once connected, spoj, spojeni, adresa and cbFlash are disabled, as is every GroupBox2
        // child except btnReadAD; every other named control is enabled.
        EXPECT_EQ(enabled, !(connectionControl || displayEdit || name == u"cbFlash"));
    }
    // Counts controls that went from disabled to enabled; pinning the count at 49 catches a
    // control that connecting newly enables or stops enabling.
    int switchedOn = 0;
    for (const auto& [name, enabled] : after)
        switchedOn += enabled && !before.at(name);
    EXPECT_EQ(switchedOn, 49);
}

TEST_F(Connecting, ConnectedTabOrderWalksTheGroupsAndTheGridInASerpentine) {
    registerDriver();
    TForm1& w = window();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    ASSERT_FALSE(clickAndCatchFailure(w.spoj));

    QStringList expected{"eAnsDelay", "eComSpeed", "eComTout", "btnConfigWrite"};
    // The grid rows alternate direction: even rows run lo, hi, tflt and odd rows run tflt, hi, lo,
    // so row 1 is eAD1tflt, eAD1hi, eAD1lo.
    for (int k = 0; k < 12; ++k) {
        QStringList row{QStringLiteral("eAD%1lo").arg(k), QStringLiteral("eAD%1hi").arg(k),
                        QStringLiteral("eAD%1tflt").arg(k)};
        if (k % 2)
            std::reverse(row.begin(), row.end());
        expected << row;
    }
    // The outputs are visited 0, 2, 4 and then 1, 3, 5, and the buttons lead back to
    // btnConfigRead, which closes the cycle.
    expected << QStringList{"eDA0", "eDA2",     "eDA4",      "eDA1",         "eDA3",
                            "eDA5", "btnSetDA", "btnReadAD", "btnConfigRead"};
    auto walk = [&w](int steps) {
        // Each walk starts on btnConfigRead, the last control of the cycle, so the first Tab lands
        // on eAnsDelay.
        w.btnConfigRead->setFocus(Qt::TabFocusReason);
        QStringList seen;
        for (int i = 0; i < steps; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            seen << QApplication::focusWidget()->objectName();
        }
        return seen;
    };
    EXPECT_EQ(walk(static_cast<int>(expected.size())), expected);

    w.cbFlash->setEnabled(true); // as a complete configuration read leaves it
    // Once enabled, cbFlash joins the cycle just before eDA0.
    expected.insert(expected.indexOf(u"eDA0"), QStringLiteral("cbFlash"));
    EXPECT_EQ(walk(static_cast<int>(expected.size())), expected);
}

TEST_F(Connecting, EveryFailureShowsItsMessageAndChangesNoFlag) {
    struct Case {
        const char* name;
        std::function<void(testing_support::Script&, TForm1&)> arrange;
        QString message;
        std::vector<std::string> log;
        std::size_t instancesHeld;
    };
    // Each case gives the failure arranged, the box text expected, the log, and how many instances
    // the script still counts as held: 0 when no object was kept, 1 when the window keeps the
    // instance of a setup that failed.
    const Case cases[] = {
        {"creation refused by the class",
         [](auto& s, auto&) { s.creationStatus = hresultFromBits(0x80041234); },
         "OLE error 80041234.",
         {},
         0},
        {"object without the driver interface",
         [](auto& s, auto&) { s.withoutVexlon = true; },
         "Interface not supported.",
         {"create #1", "release #1 (services up)"},
         0},
        {"SetConnection fails with a description",
         [](auto& s, auto&) {
             // The blank after the final period is not part of the text shown.
             s.failures["SetConnection"] = {E_FAIL, u"Cannot open /dev/ttyS2: no such device. "};
         },
         "Cannot open /dev/ttyS2: no such device.",
         {"create #1", "SetConnection #1 serialPort:COM3/38400/8/2"},
         1},
        {"SetAddress fails without a description",
         [](auto& s, auto&) {
             // With an empty description the box shows the platform's text for the code.
             s.failures["SetAddress"] = {E_INVALIDARG, u""};
         },
         "The parameter is incorrect.",
         {"create #1", "SetConnection #1 serialPort:COM3/38400/8/2", "SetAddress #1 1"},
         1},
        {"SetAddress fails with a message ending in a bracket",
         [](auto& s, auto&) {
             // This description ends in a bracket and is shown unchanged, while descriptions such
             // as "No answer from module 1" get a final period.
             s.failures["SetAddress"] = {E_FAIL, u"Address 0 (broadcast)"};
         },
         "Address 0 (broadcast)",
         {"create #1", "SetConnection #1 serialPort:COM3/38400/8/2", "SetAddress #1 1"},
         1},
        {"empty address, read after SetConnection",
         [](auto&, TForm1& w) { w.adresa->clear(); },
         "'' is not a valid integer value.",
         {"create #1", "SetConnection #1 serialPort:COM3/38400/8/2"},
         1},
        {"address with a trailing blank",
         [](auto&, TForm1& w) { w.adresa->setText("1 "); },
         "'1 ' is not a valid integer value.",
         {"create #1", "SetConnection #1 serialPort:COM3/38400/8/2"},
         1},
    };
    // The address is parsed only after SetConnection, which is why the address cases log
    // SetConnection but no SetAddress and keep their instance.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& script = registerDriver();
        TForm1& w = window();
        c.arrange(script, w);
        const Flags before = enabledFlags(w);

        const auto box = clickAndCatchFailure(w.spoj);

        ASSERT_TRUE(box);
        EXPECT_EQ(box->text, c.message);
        EXPECT_EQ(enabledFlags(w), before);
        EXPECT_EQ(script.log, c.log);
        EXPECT_EQ(script.references.size(), c.instancesHeld);
        // Resets the window before the registration, as TearDown does, so the next case starts
        // with a fresh script and no held instance.
        form.reset();
        driverRegistration.reset();
    }
}

TEST_F(Connecting, WithoutADriverComponentShowsThePlatformsMessage) {
    // No driver is registered, so creation fails with the platform's text for an unknown class and
    // spoj stays enabled for another try.
    TForm1& w = window();
    const auto box = clickAndCatchFailure(w.spoj);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, QStringLiteral("Invalid class string."));
    EXPECT_TRUE(w.spoj->isEnabled());
}

TEST_F(Connecting, ASecondPressReplacesTheInstanceLeftByAFailedOne) {
    auto& script = registerDriver();
    TForm1& w = window();
    w.adresa->setText(QStringLiteral("one"));
    // The address "one" fails after SetConnection, which leaves instance #1 held by the window.
    ASSERT_TRUE(clickAndCatchFailure(w.spoj));
    // The $ prefix marks hexadecimal: F7 is 247, as the SetAddress #2 247 entry shows.
    w.adresa->setText(QStringLiteral("$F7"));
    w.spojeni->clear(); // passed on as an empty text; the driver decides
    EXPECT_FALSE(clickAndCatchFailure(w.spoj));

    // #2 is created before #1 is released, and SetConnection #2 shows nothing after its name
    // because the connection text is empty.
    EXPECT_EQ(script.log,
              lines({"create #1", "SetConnection #1 serialPort:COM3/38400/8/2", "create #2",
                     "release #1 (services up)", "SetConnection #2", "SetAddress #2 247"}));
    ASSERT_EQ(script.references.size(), 1u);
    EXPECT_EQ(script.references.at(2), 1u);
    EXPECT_FALSE(w.spoj->isEnabled());
}

TEST_F(Connecting, ClosingReleasesTheDriverAfterTheControlsAndNeverConnectedCreatesNothing) {
    auto& script = registerDriver();
    {
        TForm1& w = window();
        // These notes go into the same log as the driver calls, which shows that the controls are
        // destroyed before the driver is released.
        QObject::connect(w.spojeni, &QObject::destroyed,
                         [&script] { script.note("spojeni destroyed"); });
        QObject::connect(w.eAD10, &QObject::destroyed,
                         [&script] { script.note("eAD10 destroyed"); });
        ASSERT_FALSE(clickAndCatchFailure(w.spoj));
        form.reset();
    }
    EXPECT_EQ(script.log,
              lines({"create #1", "SetConnection #1 serialPort:COM3/38400/8/2", "SetAddress #1 1",
                     "spojeni destroyed", "eAD10 destroyed", "release #1 (services up)"}));

    // A window that closes without spoj being pressed creates no driver instance.
    auto& unused = registerDriver();
    window();
    form.reset();
    EXPECT_TRUE(unused.log.empty());
}
