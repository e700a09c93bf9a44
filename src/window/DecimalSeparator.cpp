/*
 * Gives the locale's decimal point to the text rules on demand, and again on each locale change
 * the filter sees.
 */
#include "window/DecimalSeparator.h"

#include "text/DecimalSeparator.h"

#include <QEvent>
#include <QLocale>

namespace window {

void readDecimalSeparator() {
    text::setDecimalSeparator(text::separatorFromLocale(QLocale().decimalPoint().toStdU16String()));
}

bool DecimalSeparatorWatcher::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::LocaleChange)
        readDecimalSeparator();
    // The event is passed on, so the watched object still handles it.
    return QObject::eventFilter(watched, event);
}

} // namespace window
