#pragma once
// The main window: its controls, their states and the five button handlers.

#include "device/ConfigurationImage.h"
#include "device/ModuleClient.h"

#include <QWidget>

#include <array>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The controls, named as the operator's manual and the tests know them; the window owns them.
    QLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6, *Label7, *Label8, *Label9,
        *Label10, *Label11, *Label12, *Label13, *Label14, *Label15, *Label16, *Label17, *Label18,
        *Label19, *Label20, *Label21, *Label22, *Label23, *Label24, *Label25, *Label26;
    QLineEdit *spojeni, *adresa;
    QPushButton* spoj;
    QGroupBox *GroupBox1, *GroupBox2, *GroupBox3;
    QPushButton *btnConfigRead, *btnConfigWrite;
    QLineEdit *eAnsDelay, *eComSpeed, *eComTout;
    QCheckBox* cbFlash;
    QLineEdit *eAD0lo, *eAD1lo, *eAD2lo, *eAD3lo, *eAD4lo, *eAD5lo, *eAD6lo, *eAD7lo, *eAD8lo,
        *eAD9lo, *eAD10lo, *eAD11lo;
    QLineEdit *eAD0hi, *eAD1hi, *eAD2hi, *eAD3hi, *eAD4hi, *eAD5hi, *eAD6hi, *eAD7hi, *eAD8hi,
        *eAD9hi, *eAD10hi, *eAD11hi;
    QLineEdit *eAD0tflt, *eAD1tflt, *eAD2tflt, *eAD3tflt, *eAD4tflt, *eAD5tflt, *eAD6tflt,
        *eAD7tflt, *eAD8tflt, *eAD9tflt, *eAD10tflt, *eAD11tflt;
    QLineEdit *eDA0, *eDA1, *eDA2, *eDA3, *eDA4, *eDA5;
    QPushButton* btnSetDA;
    QPushButton* btnReadAD;
    // In the order they are created.
    QLineEdit *eAD0, *eAD1, *eAD3, *eAD2, *eAD5, *eAD4, *eAD7, *eAD6, *eAD9, *eAD8, *eAD11, *eAD10;

    void spojClick(QObject* sender);
    void btnConfigReadClick(QObject* sender);
    void btnConfigWriteClick(QObject* sender);
    void btnReadADClick(QObject* sender);
    void btnSetDAClick(QObject* sender);

private:
    void createControls();
    void arrangeTabOrder();
    void connectHandlers();
    // At the designed screen point, moved only as far as the screen needs.
    void placeOnScreen();
    QLineEdit* configurationEdit(const device::ConfigurationField& field) const;
    // Runs a handler as the event loop would: a failure ends it and goes to the failure display.
    template <class Handler> void guarded(Handler&& handler);

    // Holds the one reference to the driver; members die after the controls (see the
    // destructor).
    device::ModuleClient driver;
};

// The one main window of the program, while it exists.
extern TForm1* Form1;
