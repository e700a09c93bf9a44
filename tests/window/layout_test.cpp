/*
 * Checks that TForm1 builds every control, window property and tab stop as designed, and pins the
 * rounding of the DPI scaling helpers and fitOnScreen. The control test walks the kLayout table
 * row by row, using isKind to confirm a widget's class before textOf casts it to read its caption.
 * tabWalk drives keyboard focus with real Tab presses, so the tab-order test first makes the
 * window active and focuses a starting edit. The scaling tests are pure arithmetic, each
 * expectation carrying the unrounded value it comes from.
 */
#include "DesignedLayout.h"
#include "window/Main.h"
#include "window/Scaling.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <limits>

namespace {

using window_tests::ControlRow;
using window_tests::Kind;
using window_tests::kLayout;

// The static_casts rely on isKind having confirmed the class first, as EveryControlAsDesigned does
// with ASSERT_TRUE; a group box contributes its title.
QString textOf(QWidget* w, Kind kind) {
    switch (kind) {
    case Kind::Label:
        return static_cast<QLabel*>(w)->text();
    case Kind::Edit:
        return static_cast<QLineEdit*>(w)->text();
    case Kind::Button:
    case Kind::Check:
        return static_cast<QAbstractButton*>(w)->text();
    case Kind::Group:
        return static_cast<QGroupBox*>(w)->title();
    }
    return {};
}

// qobject_cast yields null on a mismatch, so a QCheckBox fails Kind::Button because that case
// demands a QPushButton.
bool isKind(QWidget* w, Kind kind) {
    switch (kind) {
    case Kind::Label:
        return qobject_cast<QLabel*>(w);
    case Kind::Edit:
        return qobject_cast<QLineEdit*>(w);
    case Kind::Button:
        return qobject_cast<QPushButton*>(w);
    case Kind::Check:
        return qobject_cast<QCheckBox*>(w);
    case Kind::Group:
        return qobject_cast<QGroupBox*>(w);
    }
    return false;
}

// Each step sends Tab to whatever holds focus and records the new focus owner's objectName, or
// "(none)" if focus was lost.
QStringList tabWalk(int steps) {
    QStringList seen;
    for (int i = 0; i < steps; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        seen << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                             : QStringLiteral("(none)"));
    }
    return seen;
}

} // namespace

TEST(Layout, EveryControlAsDesigned) {
    TForm1 form;
    int named = 0;
    for (QWidget* w : form.findChildren<QWidget*>())
        named += !w->objectName().isEmpty() && !w->objectName().startsWith(u"qt_");
    EXPECT_EQ(named, 94);

    for (const ControlRow& row : kLayout) {
        SCOPED_TRACE(row.name);
        auto* w = form.findChild<QWidget*>(QString::fromLatin1(row.name));
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(isKind(w, row.kind));
        const QString parent = QString::fromLatin1(row.parent);
        // A parent column of "window" means the form itself rather than a named child.
        EXPECT_EQ(w->parentWidget(),
                  parent == u"window" ? &form : form.findChild<QWidget*>(parent));
        EXPECT_EQ(w->x(), row.left);
        EXPECT_EQ(w->y(), row.top);
        // Labels size to their caption, so height must match exactly while width may differ by up
        // to 6 pixels with the font's glyph widths.
        if (row.kind == Kind::Label) {
            EXPECT_EQ(w->size(), w->sizeHint()); // sized to its caption
            EXPECT_EQ(w->height(), row.height);
            EXPECT_NEAR(w->width(), row.width, 6); // the face's widths stay near the design
        } else {
            EXPECT_EQ(w->width(), row.width);
            EXPECT_EQ(w->height(), row.height);
        }
        EXPECT_EQ(textOf(w, row.kind), QString::fromUtf16(row.text));
        EXPECT_EQ(w->isEnabled(), row.enabled);
        if (row.kind == Kind::Edit) {
            // Edits must have no practical length limit, a frame and be editable.
            EXPECT_EQ(static_cast<QLineEdit*>(w)->maxLength(), std::numeric_limits<int>::max());
            EXPECT_TRUE(static_cast<QLineEdit*>(w)->hasFrame());
            EXPECT_FALSE(static_cast<QLineEdit*>(w)->isReadOnly());
        }
        EXPECT_EQ(w->font(), form.font());
    }
    EXPECT_FALSE(form.cbFlash->isChecked());
}

TEST(Layout, DisplayEditsAreCreatedInTheirOwnOrder) {
    TForm1 form;
    QStringList created;
    // children() lists children in the order they were parented, so this pins the creation order
    // of btnReadAD and the eAD edits, which is not numeric.
    for (QObject* child : form.GroupBox2->children())
        if (auto* w = qobject_cast<QWidget*>(child))
            created << w->objectName();
    EXPECT_EQ(created, QStringList({"btnReadAD", "eAD0", "eAD1", "eAD3", "eAD2", "eAD5", "eAD4",
                                    "eAD7", "eAD6", "eAD9", "eAD8", "eAD11", "eAD10"}));
}

TEST(Window, HasItsDesignedProperties) {
    TForm1 form;
    EXPECT_EQ(form.windowTitle(), QStringLiteral("VORD - Vexlon"));
    EXPECT_EQ(form.size(), QSize(314, 603));
    // Equal minimum and maximum sizes make the window non-resizable.
    EXPECT_EQ(form.minimumSize(), form.maximumSize()); // cannot be resized
    EXPECT_EQ(form.pos(), QPoint(271, 210));
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));
    EXPECT_TRUE(form.autoFillBackground());
    EXPECT_EQ(form.font().pixelSize(), 11);
    // The 11-pixel font gives a 13-pixel line height, the base under which scaledLength leaves
    // lengths unchanged.
    EXPECT_EQ(QFontMetrics(form.font()).height(), 13);
    const QList<QSize> sizes = form.windowIcon().availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    // White star in the middle, dark blue in the corner.
    const QImage icon = form.windowIcon().pixmap(QSize(32, 32)).toImage();
    EXPECT_EQ(icon.pixelColor(16, 16), QColor(Qt::white));
    EXPECT_EQ(icon.pixelColor(1, 1), QColor(0, 0, 128));
}

TEST(Window, MinimiseAndRestoreKeepTextsAndFlags) {
    TForm1 form;
    form.show();
    // The text and enabled states are checked after a minimise and restore; spoj is enabled and
    // btnConfigRead disabled.
    form.spojeni->setText(QStringLiteral("tcp:127.0.0.1:1502"));
    form.showMinimized();
    form.showNormal();
    EXPECT_EQ(form.spojeni->text(), QStringLiteral("tcp:127.0.0.1:1502"));
    EXPECT_TRUE(form.spoj->isEnabled());
    EXPECT_FALSE(form.btnConfigRead->isEnabled());
    EXPECT_EQ(form.size(), QSize(314, 603));
}

TEST(TabOrder, BeforeConnectingCyclesTheConnectionControls) {
    TForm1 form;
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.spojeni->setFocus();
    // Starting in spojeni, four Tabs return to adresa, so only three controls are in the cycle.
    EXPECT_EQ(tabWalk(4), QStringList({"adresa", "spoj", "spojeni", "adresa"}));
    EXPECT_EQ(form.adresa->selectedText(), QStringLiteral("1")); // Tab selects an edit's text
}

TEST(LayoutScaling, FontFollowsTheDensityAndTheLayoutFollowsTheFont) {
    // The size is 11 at 96 dpi, scaled by dpi/96 and rounded half up: 11*144/96 = 16.5 gives 17.
    EXPECT_EQ(window::fontPixelsForDpi(96), 11);
    EXPECT_EQ(window::fontPixelsForDpi(120), 14); // 13.75
    EXPECT_EQ(window::fontPixelsForDpi(144), 17); // 16.5 rounds up
    // scaledLength scales a length by fontHeight/13, e.g. 314*20/13 = 483.08 gives 483.
    EXPECT_EQ(window::scaledLength(314, 13), 314);
    EXPECT_EQ(window::scaledLength(314, 20), 483); // 483.08
    EXPECT_EQ(window::scaledLength(13, 20), 20);
    EXPECT_EQ(window::scaledLength(603, 16), 742); // 742.15
    EXPECT_EQ(window::mulDiv(-3, 1, 2), -2);       // halves away from zero
}

// The window stays at kDesignedPosition (271,210) unless it would cross the available area's right
// or bottom edge; it then moves left or up just enough, but never past the area's top-left. For
// example, a 1100x960 window on 1280x1024 goes to (1280-1100, 1024-960) = (180,64), while one 1232
// tall stops at the top, 0 or 32 below a panel.
TEST(LayoutScaling, TheWindowMovesFromItsDesignedPointOnlyAsFarAsTheScreenNeeds) {
    const QRect screen(0, 0, 1280, 1024);
    const QRect belowAPanel(0, 32, 1280, 992);
    struct Case {
        const char* what;
        QSize outer;
        QRect available;
        QPoint expected;
    } cases[] = {
        {"fits as designed", {316, 629}, screen, {271, 210}},
        {"reaches the bottom edge exactly", {316, 814}, screen, {271, 210}},
        {"too tall by one", {316, 815}, screen, {271, 209}},
        {"too wide and too tall", {1100, 960}, screen, {180, 64}},
        {"taller than the screen", {632, 1232}, screen, {271, 0}},
        {"wider than the screen", {1300, 629}, screen, {0, 210}},
        {"screen starts right of the point", {316, 629}, QRect(400, 300, 1280, 1024), {400, 300}},
        {"taller than the space below a panel", {632, 1232}, belowAPanel, {271, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(window::fitOnScreen(window::kDesignedPosition, c.outer, c.available), c.expected);
    }
}
