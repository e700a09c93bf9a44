/*
 * Tests the failure-reporting helpers: failureText's full-stop rule, applicationTitle's derivation
 * of a title from an executable path, and showFailure's message box. The box test raises the
 * failure from a button's click handler, and testing_support::clickAndCatchFailure clicks and
 * records the box's caption, text, icon, buttons and modality so they can be compared.
 */
#include "FailureBox.h"
#include "window/FailureDisplay.h"

#include <QApplication>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

// The cases show a full stop added after letters, including non-ASCII ones, and after digits, but
// not after punctuation, a closing bracket, a blank, a newline or an empty message.
TEST(FailureDisplay, AppendsAFullStopOnlyAfterACharacterAboveIt) {
    const std::pair<std::u16string, QString> cases[] = {
        {u"'x' is not a valid integer value", "'x' is not a valid integer value."},
        {u"Floating point overflow", "Floating point overflow."},
        {u"Done.", "Done."},
        {u"Address 0 (broadcast)", "Address 0 (broadcast)"},
        {u"Stop!", "Stop!"},
        {u"a-", "a-"},
        {u"a,", "a,"},
        {u"ends in a blank ", "ends in a blank "},
        {u"line\n", "line\n"},
        {u"value 7", "value 7."},
        {u"Připojit", "Připojit."},
        {u"", ""},
    };
    for (const auto& [message, shown] : cases)
        EXPECT_EQ(window::failureText(message), shown);
}

// The title is the base name up to its first dot; an all-capital name keeps only its first letter
// capital, while a lower-case name stays as it is.
TEST(FailureDisplay, TitleFollowsTheExecutablesName) {
    EXPECT_EQ(window::applicationTitle("C:/Tools/TOOL.EXE"), QStringLiteral("Tool"));
    EXPECT_EQ(window::applicationTitle("/opt/io.panel.exe"), QStringLiteral("io"));
    EXPECT_EQ(window::applicationTitle("/usr/bin/vord"), QStringLiteral("vord"));
    EXPECT_EQ(window::applicationTitle("/usr/bin/VORD"), QStringLiteral("Vord"));
}

TEST(FailureDisplay, IsAModalStopBoxWithOneOkCaptionedWithTheTitle) {
    QWidget main;
    main.setWindowTitle(QStringLiteral("VORD - Vexlon"));
    auto* button = new QPushButton(QStringLiteral("go"), &main);
    QObject::connect(button, &QPushButton::clicked,
                     [] { window::showFailure(u"Module 1 did not answer"); });
    main.show();

    // ASSERT_TRUE below stops the test before any field is read when no box was caught.
    const auto box = testing_support::clickAndCatchFailure(button);

    ASSERT_TRUE(box);
    EXPECT_EQ(box->caption, window::applicationTitle(QApplication::applicationFilePath()));
    EXPECT_EQ(box->caption, QStringLiteral("window_test")); // this program's own name
    // The full stop is the one failureText appends to the raw message.
    EXPECT_EQ(box->text, QStringLiteral("Module 1 did not answer."));
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    EXPECT_EQ(box->buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_TRUE(box->applicationModal);
}
