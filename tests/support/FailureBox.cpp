/*
 * Catches a message box that comes up while a test action runs, by polling the active modal widget
 * on a timer, so the test can read the box and go on without anyone closing it.
 */
#include "FailureBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QTimer>

namespace testing_support {

std::optional<FailureBoxSeen> catchFailureBox(const std::function<void()>& action) {
    std::optional<FailureBoxSeen> seen;
    QTimer watcher;
    watcher.setInterval(5);
    // The timer fires only while an event loop runs, such as a modal box's exec. Only the first
    // box is recorded, then closed through OK, or rejected if it has no OK button.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || seen)
            return;
        seen = FailureBoxSeen{box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                              box->windowModality() == Qt::ApplicationModal};
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    });
    watcher.start();
    action();
    watcher.stop();
    return seen;
}

std::optional<FailureBoxSeen> clickAndCatchFailure(QAbstractButton* button) {
    return catchFailureBox([button] { QTest::mouseClick(button, Qt::LeftButton); });
}

} // namespace testing_support
