// The window on a denser screen than the designed 96 pixels per inch. Each case runs once per
// bench screen named in CMakeLists.txt (144 and 192 pixels per inch), each with window frames.

#include "DesignedLayout.h"
#include "window/Main.h"
#include "window/Scaling.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using window_tests::ControlRow;
using window_tests::Kind;
using window_tests::kLayout;

} // namespace

TEST(Density, EveryControlAndTheClientAreaScaleByTheFontsTextHeight) {
    TForm1 form;
    const int dpi = form.logicalDpiY();
    ASSERT_GT(dpi, window::kDesignedDpi) << "the bench screen's density did not reach the window";
    EXPECT_EQ(form.devicePixelRatio(), 1); // no second scaling of Qt's own
    EXPECT_EQ(form.font().pixelSize(), window::fontPixelsForDpi(dpi));
    const int textHeight = QFontMetrics(form.font()).height();
    ASSERT_NE(textHeight, window::kDesignedTextHeight);
    auto scaled = [&](int designed) { return window::scaledLength(designed, textHeight); };

    EXPECT_EQ(form.size(), QSize(scaled(314), scaled(603)));
    // The rule tracks the density: the client area grows with it, within a few per cent.
    EXPECT_NEAR(form.height() / 603.0, dpi / 96.0, 0.06 * dpi / 96.0);
    for (const ControlRow& row : kLayout) {
        SCOPED_TRACE(row.name);
        auto* w = form.findChild<QWidget*>(QString::fromLatin1(row.name));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->pos(), QPoint(scaled(row.left), scaled(row.top)));
        if (row.kind == Kind::Label) {
            EXPECT_EQ(w->size(), w->sizeHint()); // labels size themselves to the larger font
        } else {
            EXPECT_EQ(w->size(), QSize(scaled(row.width), scaled(row.height)));
        }
        EXPECT_EQ(w->font(), form.font());
    }
}

TEST(Density, TheWindowStaysOnTheScreenNearItsDesignedPoint) {
    TForm1 form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QRect outer = form.frameGeometry();
    const QRect available = form.screen()->availableGeometry();
    ASSERT_GT(outer.height(), form.height()) << "the bench screen gives windows a frame";
    SCOPED_TRACE("outer " + std::to_string(outer.x()) + "," + std::to_string(outer.y()) + " " +
                 std::to_string(outer.width()) + "x" + std::to_string(outer.height()));

    // Along each axis: the designed coordinate where the window fits, else moved just enough
    // for its far edge to meet the screen's, and never past the screen's near edge.
    const auto along = [](int designed, int start, int length, int first, int size) {
        if (length > size)
            EXPECT_EQ(start, first);
        else if (designed + length <= first + size)
            EXPECT_EQ(start, designed);
        else
            EXPECT_EQ(start + length, first + size);
    };
    along(window::kDesignedPosition.x(), outer.x(), outer.width(), available.x(),
          available.width());
    along(window::kDesignedPosition.y(), outer.y(), outer.height(), available.y(),
          available.height());
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) // listing the cases needs no screen
        qputenv("QT_QPA_PLATFORM", "offscreen");
    window::leaveDensityScalingToTheLayout(); // as the program does, before the application object
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
