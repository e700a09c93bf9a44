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

enum class Kind { Label, Edit, Button, Group, Check };

struct ControlRow {
    const char* name;
    const char* parent;
    Kind kind;
    int left, top, width, height;
    const char16_t* text;
    bool enabled;
};

// The designed layout; label widths are those at the designed font (labels size themselves).
const ControlRow kLayout[] = {
    {"Label1", "window", Kind::Label, 16, 16, 39, 13, u"Spojení:", true},
    {"spojeni", "window", Kind::Edit, 56, 16, 161, 21, u"serialPort:COM3/38400/8/2", true},
    {"Label2", "window", Kind::Label, 16, 48, 36, 13, u"Adresa:", true},
    {"adresa", "window", Kind::Edit, 56, 48, 89, 21, u"1", true},
    {"spoj", "window", Kind::Button, 152, 48, 75, 25, u"Připojit", true},
    {"GroupBox1", "window", Kind::Group, 16, 80, 217, 401, u"Konfigurace [BLOK 1]", true},
    {"GroupBox3", "window", Kind::Group, 16, 488, 289, 105, u"Výstupy", true},
    {"GroupBox2", "window", Kind::Group, 240, 136, 65, 345, u"Vstupy", true},
    {"btnConfigRead", "GroupBox1", Kind::Button, 152, 16, 49, 25, u"Načti", false},
    {"Label3", "GroupBox1", Kind::Label, 16, 24, 45, 13, u"ansdelay:", true},
    {"eAnsDelay", "GroupBox1", Kind::Edit, 64, 22, 81, 21, u"", false},
    {"Label4", "GroupBox1", Kind::Label, 8, 48, 52, 13, u"comspeed:", true},
    {"eComSpeed", "GroupBox1", Kind::Edit, 64, 46, 81, 21, u"", false},
    {"Label5", "GroupBox1", Kind::Label, 16, 72, 41, 13, u"comtout:", true},
    {"eComTout", "GroupBox1", Kind::Edit, 64, 69, 81, 21, u"", false},
    {"btnConfigWrite", "GroupBox1", Kind::Button, 152, 40, 49, 25, u"Zapiš", false},
    {"cbFlash", "GroupBox1", Kind::Check, 152, 72, 97, 17, u"Flash", false},
    {"Label18", "GroupBox1", Kind::Label, 56, 96, 8, 13, u"lo", true},
    {"Label19", "GroupBox1", Kind::Label, 112, 96, 8, 13, u"hi", true},
    {"Label20", "GroupBox1", Kind::Label, 168, 96, 11, 13, u"tflt", true},
    {"Label6", "GroupBox1", Kind::Label, 8, 112, 24, 13, u"AD0:", true},
    {"eAD0lo", "GroupBox1", Kind::Edit, 40, 110, 49, 21, u"", false},
    {"eAD0hi", "GroupBox1", Kind::Edit, 96, 110, 49, 21, u"", false},
    {"eAD0tflt", "GroupBox1", Kind::Edit, 152, 110, 49, 21, u"", false},
    {"Label7", "GroupBox1", Kind::Label, 8, 136, 24, 13, u"AD1:", true},
    {"eAD1lo", "GroupBox1", Kind::Edit, 40, 134, 49, 21, u"", false},
    {"eAD1hi", "GroupBox1", Kind::Edit, 96, 134, 49, 21, u"", false},
    {"eAD1tflt", "GroupBox1", Kind::Edit, 152, 134, 49, 21, u"", false},
    {"Label8", "GroupBox1", Kind::Label, 8, 160, 24, 13, u"AD2:", true},
    {"eAD2lo", "GroupBox1", Kind::Edit, 40, 158, 49, 21, u"", false},
    {"eAD2hi", "GroupBox1", Kind::Edit, 96, 158, 49, 21, u"", false},
    {"eAD2tflt", "GroupBox1", Kind::Edit, 152, 158, 49, 21, u"", false},
    {"Label9", "GroupBox1", Kind::Label, 8, 184, 24, 13, u"AD3:", true},
    {"eAD3lo", "GroupBox1", Kind::Edit, 40, 182, 49, 21, u"", false},
    {"eAD3hi", "GroupBox1", Kind::Edit, 96, 182, 49, 21, u"", false},
    {"eAD3tflt", "GroupBox1", Kind::Edit, 152, 182, 49, 21, u"", false},
    {"Label10", "GroupBox1", Kind::Label, 8, 208, 24, 13, u"AD4:", true},
    {"eAD4lo", "GroupBox1", Kind::Edit, 40, 206, 49, 21, u"", false},
    {"eAD4hi", "GroupBox1", Kind::Edit, 96, 206, 49, 21, u"", false},
    {"eAD4tflt", "GroupBox1", Kind::Edit, 152, 206, 49, 21, u"", false},
    {"Label11", "GroupBox1", Kind::Label, 8, 232, 24, 13, u"AD5:", true},
    {"eAD5lo", "GroupBox1", Kind::Edit, 40, 230, 49, 21, u"", false},
    {"eAD5hi", "GroupBox1", Kind::Edit, 96, 230, 49, 21, u"", false},
    {"eAD5tflt", "GroupBox1", Kind::Edit, 152, 230, 49, 21, u"", false},
    {"Label12", "GroupBox1", Kind::Label, 8, 256, 24, 13, u"AD6:", true},
    {"eAD6lo", "GroupBox1", Kind::Edit, 40, 254, 49, 21, u"", false},
    {"eAD6hi", "GroupBox1", Kind::Edit, 96, 254, 49, 21, u"", false},
    {"eAD6tflt", "GroupBox1", Kind::Edit, 152, 254, 49, 21, u"", false},
    {"Label13", "GroupBox1", Kind::Label, 8, 280, 24, 13, u"AD7:", true},
    {"eAD7lo", "GroupBox1", Kind::Edit, 40, 278, 49, 21, u"", false},
    {"eAD7hi", "GroupBox1", Kind::Edit, 96, 278, 49, 21, u"", false},
    {"eAD7tflt", "GroupBox1", Kind::Edit, 152, 278, 49, 21, u"", false},
    {"Label14", "GroupBox1", Kind::Label, 8, 304, 24, 13, u"AD8:", true},
    {"eAD8lo", "GroupBox1", Kind::Edit, 40, 302, 49, 21, u"", false},
    {"eAD8hi", "GroupBox1", Kind::Edit, 96, 302, 49, 21, u"", false},
    {"eAD8tflt", "GroupBox1", Kind::Edit, 152, 302, 49, 21, u"", false},
    {"Label15", "GroupBox1", Kind::Label, 8, 328, 24, 13, u"AD9:", true},
    {"eAD9lo", "GroupBox1", Kind::Edit, 40, 326, 49, 21, u"", false},
    {"eAD9hi", "GroupBox1", Kind::Edit, 96, 326, 49, 21, u"", false},
    {"eAD9tflt", "GroupBox1", Kind::Edit, 152, 326, 49, 21, u"", false},
    {"Label16", "GroupBox1", Kind::Label, 8, 352, 30, 13, u"AD10:", true},
    {"eAD10lo", "GroupBox1", Kind::Edit, 40, 350, 49, 21, u"", false},
    {"eAD10hi", "GroupBox1", Kind::Edit, 96, 350, 49, 21, u"", false},
    {"eAD10tflt", "GroupBox1", Kind::Edit, 152, 350, 49, 21, u"", false},
    {"Label17", "GroupBox1", Kind::Label, 8, 376, 30, 13, u"AD11:", true},
    {"eAD11lo", "GroupBox1", Kind::Edit, 40, 374, 49, 21, u"", false},
    {"eAD11hi", "GroupBox1", Kind::Edit, 96, 374, 49, 21, u"", false},
    {"eAD11tflt", "GroupBox1", Kind::Edit, 152, 374, 49, 21, u"", false},
    {"Label21", "GroupBox3", Kind::Label, 16, 20, 24, 13, u"DA0:", true},
    {"eDA0", "GroupBox3", Kind::Edit, 46, 17, 49, 21, u"", false},
    {"Label24", "GroupBox3", Kind::Label, 104, 20, 24, 13, u"DA1:", true},
    {"eDA1", "GroupBox3", Kind::Edit, 134, 17, 49, 21, u"", false},
    {"Label22", "GroupBox3", Kind::Label, 16, 44, 24, 13, u"DA2:", true},
    {"eDA2", "GroupBox3", Kind::Edit, 46, 41, 49, 21, u"", false},
    {"Label25", "GroupBox3", Kind::Label, 104, 44, 24, 13, u"DA3:", true},
    {"eDA3", "GroupBox3", Kind::Edit, 134, 41, 49, 21, u"", false},
    {"Label23", "GroupBox3", Kind::Label, 16, 68, 24, 13, u"DA4:", true},
    {"eDA4", "GroupBox3", Kind::Edit, 46, 65, 49, 21, u"", false},
    {"Label26", "GroupBox3", Kind::Label, 104, 68, 24, 13, u"DA5:", true},
    {"eDA5", "GroupBox3", Kind::Edit, 134, 65, 49, 21, u"", false},
    {"btnSetDA", "GroupBox3", Kind::Button, 200, 40, 75, 25, u"Nastav DA", false},
    {"btnReadAD", "GroupBox2", Kind::Button, 8, 24, 49, 25, u"Načti", false},
    {"eAD0", "GroupBox2", Kind::Edit, 8, 54, 49, 21, u"", false},
    {"eAD1", "GroupBox2", Kind::Edit, 8, 78, 49, 21, u"", false},
    {"eAD2", "GroupBox2", Kind::Edit, 8, 102, 49, 21, u"", false},
    {"eAD3", "GroupBox2", Kind::Edit, 8, 126, 49, 21, u"", false},
    {"eAD4", "GroupBox2", Kind::Edit, 8, 150, 49, 21, u"", false},
    {"eAD5", "GroupBox2", Kind::Edit, 8, 174, 49, 21, u"", false},
    {"eAD6", "GroupBox2", Kind::Edit, 8, 198, 49, 21, u"", false},
    {"eAD7", "GroupBox2", Kind::Edit, 8, 222, 49, 21, u"", false},
    {"eAD8", "GroupBox2", Kind::Edit, 8, 246, 49, 21, u"", false},
    {"eAD9", "GroupBox2", Kind::Edit, 8, 270, 49, 21, u"", false},
    {"eAD10", "GroupBox2", Kind::Edit, 8, 294, 49, 21, u"", false},
    {"eAD11", "GroupBox2", Kind::Edit, 8, 318, 49, 21, u"", false},
};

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
        EXPECT_EQ(w->parentWidget(),
                  parent == u"window" ? &form : form.findChild<QWidget*>(parent));
        EXPECT_EQ(w->x(), row.left);
        EXPECT_EQ(w->y(), row.top);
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
    EXPECT_EQ(tabWalk(4), QStringList({"adresa", "spoj", "spojeni", "adresa"}));
    EXPECT_EQ(form.adresa->selectedText(), QStringLiteral("1")); // Tab selects an edit's text
}

TEST(LayoutScaling, FontFollowsTheDensityAndTheLayoutFollowsTheFont) {
    EXPECT_EQ(window::fontPixelsForDpi(96), 11);
    EXPECT_EQ(window::fontPixelsForDpi(120), 14); // 13.75
    EXPECT_EQ(window::fontPixelsForDpi(144), 17); // 16.5 rounds up
    EXPECT_EQ(window::scaledLength(314, 13), 314);
    EXPECT_EQ(window::scaledLength(314, 20), 483); // 483.08
    EXPECT_EQ(window::scaledLength(13, 20), 20);
    EXPECT_EQ(window::scaledLength(603, 16), 742); // 742.15
    EXPECT_EQ(window::mulDiv(-3, 1, 2), -2);       // halves away from zero
}
