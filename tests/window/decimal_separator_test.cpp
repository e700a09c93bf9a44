/*
 * Checks that the shared decimal separator changes only when it is read again from the default
 * locale, either by readDecimalSeparator directly or by the window when it receives a LocaleChange
 * event. At the end the original locale is put back and read again, so later tests see the
 * separator they started with.
 */
#include "text/DecimalSeparator.h"
#include "window/DecimalSeparator.h"
#include "window/Main.h"

#include <QApplication>
#include <QEvent>
#include <QLocale>

#include <gtest/gtest.h>

TEST(DecimalSeparator, FollowsTheUsersLocaleWhenTheWindowHearsOfAChange) {
    const QLocale original;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    window::readDecimalSeparator();
    EXPECT_EQ(text::decimalSeparator(), u'.');
    {
        TForm1 form;
        QLocale::setDefault(QLocale(QLocale::Czech, QLocale::Czechia));
        EXPECT_EQ(text::decimalSeparator(), u'.'); // nothing announced yet
        QEvent change(QEvent::LocaleChange);
        QApplication::sendEvent(qApp, &change); // the toolkit passes it on to the window
        EXPECT_EQ(text::decimalSeparator(), u',');
    }
    QLocale::setDefault(original);
    window::readDecimalSeparator();
}
