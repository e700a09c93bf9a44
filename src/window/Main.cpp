/*
 * Builds the main window by hand, with fixed-size controls at designed positions scaled to the
 * font's text height. It sets the tab order and wires five buttons through a wrapper that turns
 * exceptions into a failure box. Tables of member pointers let loops reach the numbered edits and
 * labels by channel. At first only the link, address and connect controls are usable; a successful
 * connect locks those and enables the rest, except cbFlash, which waits for a successful
 * configuration read. The handlers move text between the edits and the driver, and configuration
 * fields find their edit through configurationEdit.
 */
#include "window/Main.h"

#include "device/ConfigurationImage.h"
#include "device/ModuleClient.h"
#include "text/DecimalSeparator.h"
#include "text/Failure.h"
#include "text/Integer.h"
#include "window/DecimalSeparator.h"
#include "window/FailureDisplay.h"
#include "window/Icon.h"
#include "window/Scaling.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <exception>
#include <initializer_list>
#include <limits>
#include <vector>

// The destructor clears this only when it points at the window being destroyed.
TForm1* Form1 = nullptr;

namespace {

using EditMember = QLineEdit* TForm1::*;

// Index k in each of these tables is channel k, so field.channel and a loop counter pick the same
// edit.
constexpr std::array<EditMember, 12> kLoEdits{&TForm1::eAD0lo, &TForm1::eAD1lo,  &TForm1::eAD2lo,
                                              &TForm1::eAD3lo, &TForm1::eAD4lo,  &TForm1::eAD5lo,
                                              &TForm1::eAD6lo, &TForm1::eAD7lo,  &TForm1::eAD8lo,
                                              &TForm1::eAD9lo, &TForm1::eAD10lo, &TForm1::eAD11lo};
constexpr std::array<EditMember, 12> kHiEdits{&TForm1::eAD0hi, &TForm1::eAD1hi,  &TForm1::eAD2hi,
                                              &TForm1::eAD3hi, &TForm1::eAD4hi,  &TForm1::eAD5hi,
                                              &TForm1::eAD6hi, &TForm1::eAD7hi,  &TForm1::eAD8hi,
                                              &TForm1::eAD9hi, &TForm1::eAD10hi, &TForm1::eAD11hi};
constexpr std::array<EditMember, 12> kTfltEdits{
    &TForm1::eAD0tflt, &TForm1::eAD1tflt, &TForm1::eAD2tflt,  &TForm1::eAD3tflt,
    &TForm1::eAD4tflt, &TForm1::eAD5tflt, &TForm1::eAD6tflt,  &TForm1::eAD7tflt,
    &TForm1::eAD8tflt, &TForm1::eAD9tflt, &TForm1::eAD10tflt, &TForm1::eAD11tflt};
constexpr std::array<EditMember, 6> kOutputEdits{&TForm1::eDA0, &TForm1::eDA1, &TForm1::eDA2,
                                                 &TForm1::eDA3, &TForm1::eDA4, &TForm1::eDA5};
constexpr std::array<EditMember, 12> kInputEdits{
    &TForm1::eAD0, &TForm1::eAD1, &TForm1::eAD2, &TForm1::eAD3, &TForm1::eAD4,  &TForm1::eAD5,
    &TForm1::eAD6, &TForm1::eAD7, &TForm1::eAD8, &TForm1::eAD9, &TForm1::eAD10, &TForm1::eAD11};
// The display edits are created in this order, which is also their tab order.
constexpr std::array<int, 12> kInputCreationOrder{0, 1, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10};
// Unlike the edits, these are indexed in creation order, 3 * column + row. So Label22 goes with
// DA2 and Label24 with DA1.
constexpr std::array<QLabel * TForm1::*, 6> kOutputLabels{&TForm1::Label21, &TForm1::Label22,
                                                          &TForm1::Label23, &TForm1::Label24,
                                                          &TForm1::Label25, &TForm1::Label26};
constexpr std::array<QLabel * TForm1::*, 12> kRowLabels{
    &TForm1::Label6,  &TForm1::Label7,  &TForm1::Label8,  &TForm1::Label9,
    &TForm1::Label10, &TForm1::Label11, &TForm1::Label12, &TForm1::Label13,
    &TForm1::Label14, &TForm1::Label15, &TForm1::Label16, &TForm1::Label17};

// The face of the layout: text height 13 at 11 pixels, and widths close to the designed ones.
QFont windowFont(int dpi) {
    QFont font(QStringLiteral("DejaVu Sans Condensed"));
    // A second family serves when the condensed face is missing.
    font.setFamilies({QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
    // The size is set in pixels derived from the DPI, not in points, so the layout's measure
    // follows fontPixelsForDpi.
    font.setPixelSize(window::fontPixelsForDpi(dpi));
    return font;
}

// Places controls at their designed positions, scaled to the font in use.
class Placer {
public:
    explicit Placer(int textHeight) : textHeight_(textHeight) {}

    // Turns a designed length into pixels for this text height through scaledLength.
    int operator()(int designed) const { return window::scaledLength(designed, textHeight_); }

    template <class Control>
    Control* place(Control* control, const QString& name, int left, int top, int width, int height,
                   bool enabled = true) const {
        control->setObjectName(name);
        // Position and size go through the same scaling, so gaps keep their proportions.
        control->setGeometry((*this)(left), (*this)(top), (*this)(width), (*this)(height));
        control->setEnabled(enabled);
        return control;
    }

    // Labels size themselves to their caption.
    QLabel* label(QWidget* parent, const QString& name, int left, int top,
                  const QString& caption) const {
        // adjustSize then replaces the width of 0 and the height with the caption's own size, so
        // only the scaled position survives from placement.
        auto* l = place(new QLabel(caption, parent), name, left, top, 0, 13);
        l->adjustSize();
        return l;
    }

    QLineEdit* edit(QWidget* parent, const QString& name, int left, int top, int width,
                    bool enabled, const QString& text = {}) const {
        auto* e = place(new QLineEdit(text, parent), name, left, top, width, 21, enabled);
        e->setMaxLength(std::numeric_limits<int>::max()); // no limit: a long text is never cut
        return e;
    }

    QPushButton* button(QWidget* parent, const QString& name, int left, int top, int width,
                        const QString& caption, bool enabled) const {
        auto* b = place(new QPushButton(caption, parent), name, left, top, width, 25, enabled);
        b->setAutoDefault(false);
        return b;
    }

private:
    int textHeight_;
};

} // namespace

// Controls are created before the tab order is set and before the buttons are connected, since
// both need the controls. The fixed size uses the same font-based scale, and the native window is
// created before placing so that frame margins may be known.
TForm1::TForm1(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      // A read answered without bytes shows nothing and tells nothing.
      driver({.failWithoutBytes = false, .nameRefusedField = false, .failureMessage = {}}) {
    setWindowTitle(QStringLiteral("VORD - Vexlon"));
    setWindowIcon(window::programIcon());
    setFont(windowFont(logicalDpiY()));
    QPalette background = palette();
    // The window background takes the palette's button colour.
    background.setColor(QPalette::Window, background.color(QPalette::Button));
    setPalette(background);
    setAutoFillBackground(true);

    // The watcher is a child of the window, so the window deletes it.
    installEventFilter(new window::DecimalSeparatorWatcher(this));
    createControls();
    arrangeTabOrder();
    connectHandlers();

    const Placer scaled(QFontMetrics(font()).height());
    // The designed 314 × 603 area, scaled and fixed so it cannot be resized.
    setFixedSize(scaled(314), scaled(603));
    create(); // the native window exists from the start
    placeOnScreen();
}

void TForm1::placeOnScreen() {
    // Uses the screen that holds the designed point, else the primary screen. With no screen at
    // all, the window goes to the designed point unchanged.
    QScreen* screen = QGuiApplication::screenAt(window::kDesignedPosition);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // The frame counts where the platform knows it before the window is mapped.
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    // fitOnScreen gets the outer size, client area plus frame, so the whole frame is kept inside
    // the available area.
    move(screen ? window::fitOnScreen(window::kDesignedPosition, size().grownBy(frame),
                                      screen->availableGeometry())
                : window::kDesignedPosition);
}

TForm1::~TForm1() {
    // The controls and the native window go first; `driver` releases the component after this body
    // as the window object's last step, before the base class would destroy the children.
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    destroy();
    // Clears Form1 only while it still names this window, so a pointer to another window is left
    // alone.
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::createControls() {
    // Placement uses the text height of the window's own font, which the constructor sets before
    // this call.
    const Placer p(QFontMetrics(font()).height());

    Label1 = p.label(this, "Label1", 16, 16, QStringLiteral("Spojení:"));
    spojeni =
        p.edit(this, "spojeni", 56, 16, 161, true, QStringLiteral("serialPort:COM3/38400/8/2"));
    Label2 = p.label(this, "Label2", 16, 48, QStringLiteral("Adresa:"));
    adresa = p.edit(this, "adresa", 56, 48, 89, true, QStringLiteral("1"));
    spoj = p.button(this, "spoj", 152, 48, 75, QStringLiteral("Připojit"), true);
    // Each group box is created before its contents, and the contents are placed in the box's
    // coordinates.
    GroupBox1 = p.place(new QGroupBox(QStringLiteral("Konfigurace [BLOK 1]"), this), "GroupBox1",
                        16, 80, 217, 401);
    GroupBox3 =
        p.place(new QGroupBox(QStringLiteral("Výstupy"), this), "GroupBox3", 16, 488, 289, 105);
    GroupBox2 =
        p.place(new QGroupBox(QStringLiteral("Vstupy"), this), "GroupBox2", 240, 136, 65, 345);

    QWidget* config = GroupBox1;
    btnConfigRead = p.button(config, "btnConfigRead", 152, 16, 49, QStringLiteral("Načti"), false);
    Label3 = p.label(config, "Label3", 16, 24, QStringLiteral("ansdelay:"));
    // Configuration edits start disabled; spojClick enables them.
    eAnsDelay = p.edit(config, "eAnsDelay", 64, 22, 81, false);
    Label4 = p.label(config, "Label4", 8, 48, QStringLiteral("comspeed:"));
    eComSpeed = p.edit(config, "eComSpeed", 64, 46, 81, false);
    Label5 = p.label(config, "Label5", 16, 72, QStringLiteral("comtout:"));
    eComTout = p.edit(config, "eComTout", 64, 69, 81, false);
    btnConfigWrite =
        p.button(config, "btnConfigWrite", 152, 40, 49, QStringLiteral("Zapiš"), false);
    cbFlash =
        p.place(new QCheckBox(QStringLiteral("Flash"), config), "cbFlash", 152, 72, 97, 17, false);
    Label18 = p.label(config, "Label18", 56, 96, QStringLiteral("lo"));
    Label19 = p.label(config, "Label19", 112, 96, QStringLiteral("hi"));
    Label20 = p.label(config, "Label20", 168, 96, QStringLiteral("tflt"));
    // Each channel row sits 24 units below the previous one. Labels start at 112 and edits two
    // units higher, at 110; channel 11's edits sit at 374.
    for (int k = 0; k < 12; ++k) {
        const QString channel = QStringLiteral("AD%1").arg(k);
        // 6 + k gives the names Label6 to Label17, in kRowLabels' order.
        this->*kRowLabels[k] =
            p.label(config, QStringLiteral("Label%1").arg(6 + k), 8, 112 + 24 * k, channel + u':');
        this->*kLoEdits[k] =
            p.edit(config, QStringLiteral("e%1lo").arg(channel), 40, 110 + 24 * k, 49, false);
        this->*kHiEdits[k] =
            p.edit(config, QStringLiteral("e%1hi").arg(channel), 96, 110 + 24 * k, 49, false);
        this->*kTfltEdits[k] =
            p.edit(config, QStringLiteral("e%1tflt").arg(channel), 152, 110 + 24 * k, 49, false);
    }

    QWidget* outputs = GroupBox3;
    // Left column (even outputs) first, then the right one (odd outputs).
    for (int column = 0; column < 2; ++column) {
        for (int row = 0; row < 3; ++row) {
            // Column 0 gives DA0, DA2 and DA4; column 1 gives DA1, DA3 and DA5.
            const int k = 2 * row + column;
            const QString name = QStringLiteral("DA%1").arg(k);
            this->*kOutputLabels[3 * column + row] =
                p.label(outputs, QStringLiteral("Label%1").arg(21 + 3 * column + row),
                        column == 0 ? 16 : 104, 20 + 24 * row, name + u':');
            this->*kOutputEdits[k] =
                p.edit(outputs, u'e' + name, column == 0 ? 46 : 134, 17 + 24 * row, 49, false);
        }
    }
    btnSetDA = p.button(outputs, "btnSetDA", 200, 40, 75, QStringLiteral("Nastav DA"), false);

    QWidget* inputs = GroupBox2;
    btnReadAD = p.button(inputs, "btnReadAD", 8, 24, 49, QStringLiteral("Načti"), false);
    // Edits are created in kInputCreationOrder, but each sits at its own channel's row, 54 + 24k,
    // so on screen they still run from 0 to 11.
    for (int k : kInputCreationOrder)
        this->*kInputEdits[k] =
            p.edit(inputs, QStringLiteral("eAD%1").arg(k), 8, 54 + 24 * k, 49, false);
}

// Each setTabOrder call links one pair, and chaining consecutive pairs fixes the whole sequence,
// starting with the link controls and the configuration buttons.
void TForm1::arrangeTabOrder() {
    std::vector<QWidget*> order{spojeni,   adresa,    spoj,     btnConfigRead,
                                eAnsDelay, eComSpeed, eComTout, btnConfigWrite};
    // The grid runs in a serpentine: even rows lo, hi, tflt; odd rows tflt, hi, lo.
    for (int k = 0; k < 12; ++k) {
        const std::array<QLineEdit*, 3> row{this->*kLoEdits[k], this->*kHiEdits[k],
                                            this->*kTfltEdits[k]};
        // Row 0 adds lo, hi, tflt and row 1 adds tflt, hi, lo, so focus steps across a row and
        // comes back along the next.
        if (k % 2 == 0)
            order.insert(order.end(), row.begin(), row.end());
        else
            order.insert(order.end(), row.rbegin(), row.rend());
    }
    order.push_back(cbFlash);
    // The outputs' left column first, then the right one, matching their creation order.
    for (int k : {0, 2, 4, 1, 3, 5})
        order.push_back(this->*kOutputEdits[k]);
    order.push_back(btnSetDA);
    order.push_back(btnReadAD);
    // The inputs follow their creation order, so eAD1 comes before eAD3, and eAD3 before eAD2.
    for (int k : kInputCreationOrder)
        order.push_back(this->*kInputEdits[k]);
    for (std::size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

// text::Failure is caught first so its message is shown as written. Other standard exceptions show
// what(), decoded from the local 8-bit encoding. Any other exception type passes out of this
// function.
template <class Handler> void TForm1::guarded(Handler&& handler) {
    try {
        handler();
    } catch (const text::Failure& failure) {
        window::showFailure(failure.message());
    } catch (const std::exception& failure) {
        window::showFailure(QString::fromLocal8Bit(failure.what()).toStdU16String());
    }
}

void TForm1::connectHandlers() {
    using Handler = void (TForm1::*)(QObject*);
    // Each button calls a member that takes the sender.
    const std::pair<QPushButton*, Handler> handlers[] = {
        {spoj, &TForm1::spojClick},
        {btnConfigRead, &TForm1::btnConfigReadClick},
        {btnConfigWrite, &TForm1::btnConfigWriteClick},
        {btnReadAD, &TForm1::btnReadADClick},
        {btnSetDA, &TForm1::btnSetDAClick},
    };
    for (const auto& [button, handler] : handlers)
        connect(button, &QPushButton::clicked, this, [this, button = button, handler = handler] {
            guarded([&] { (this->*handler)(button); });
        });
}

// The three single fields map to their own edits. Per-channel kinds go through .at, which throws
// std::out_of_range for a channel outside 0 to 11 instead of reading past the table.
QLineEdit* TForm1::configurationEdit(const device::ConfigurationField& field) const {
    switch (field.kind) {
    case device::FieldKind::AnsDelay:
        return eAnsDelay;
    case device::FieldKind::ComSpeed:
        return eComSpeed;
    case device::FieldKind::ComTout:
        return eComTout;
    case device::FieldKind::Lo:
        return this->*kLoEdits.at(field.channel);
    case device::FieldKind::Hi:
        return this->*kHiEdits.at(field.channel);
    case device::FieldKind::Tflt:
        return this->*kTfltEdits.at(field.channel);
    }
    // Reached only for a kind that the switch does not list.
    return nullptr;
}

void TForm1::spojClick(QObject* /*sender*/) {
    // The address goes in as a function rather than a number, so the address edit is read and
    // parsed only when the driver calls it.
    driver.connect(spojeni->text().toStdU16String(),
                   [this] { return text::integerFromText(adresa->text().toStdU16String()); });

    // Runs only after connect has returned. If connect throws, this is skipped and every control
    // keeps its state.
    for (QWidget* control : {static_cast<QWidget*>(spoj), static_cast<QWidget*>(spojeni),
                             static_cast<QWidget*>(adresa)})
        control->setEnabled(false);
    // cbFlash is not in this list; it stays disabled until a configuration read succeeds.
    std::vector<QWidget*> usable{eAnsDelay, eComSpeed, eComTout, btnConfigRead, btnConfigWrite};
    for (const auto& column : {kLoEdits, kHiEdits, kTfltEdits})
        for (EditMember edit : column)
            usable.push_back(this->*edit);
    for (EditMember edit : kOutputEdits)
        usable.push_back(this->*edit);
    usable.push_back(btnSetDA);
    usable.push_back(btnReadAD);
    for (QWidget* control : usable)
        control->setEnabled(true);
}

namespace {

std::u16string textOf(const QLineEdit* edit) {
    return edit->text().toStdU16String();
}

QString shown(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

} // namespace

void TForm1::btnConfigReadClick(QObject* /*sender*/) {
    // The driver gets the current separator and hands back each field with its text; the callback
    // puts the text in that field's edit.
    const auto read = driver.readConfiguration(
        text::decimalSeparator(),
        [this](const device::ConfigurationField& field, const std::u16string& text) {
            configurationEdit(field)->setText(shown(text));
        });
    // Only a read that reports success enables cbFlash, so the flash store can be asked for only
    // after such a read.
    if (read)
        cbFlash->setEnabled(true);
}

void TForm1::btnConfigWriteClick(QObject* /*sender*/) {
    // The driver asks for each field's text by callback, and also gets the flash box's state and
    // the current separator.
    driver.writeTexts(
        [this](const device::ConfigurationField& field) {
            return textOf(configurationEdit(field));
        },
        cbFlash->isChecked(), text::decimalSeparator());
}

void TForm1::btnReadADClick(QObject* /*sender*/) {
    // k indexes kInputEdits by channel, and the value is shown as integerToText renders it.
    driver.readInputs([this](LONG k, std::int32_t value) {
        (this->*kInputEdits[k])->setText(shown(text::integerToText(value)));
    });
}

void TForm1::btnSetDAClick(QObject* /*sender*/) {
    driver.setOutputs([this](LONG k) {
        // The output's text is parsed as an integer, then narrowed by signedByteNarrowing, for
        // whichever index the driver asks.
        return text::signedByteNarrowing(text::integerFromText(textOf(this->*kOutputEdits[k])));
    });
}
