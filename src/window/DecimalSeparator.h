#pragma once
// Keeps the real rules' decimal separator in step with the user's locale.

#include <QObject>

namespace window {

// Reads the separator from the user's default locale.
void readDecimalSeparator();

// Reads it again whenever the watched window is told that the locale or settings changed.
class DecimalSeparatorWatcher : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace window
