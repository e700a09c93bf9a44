/*
 * Builds and shows the failure box: the caption comes from the executable's file name, and the
 * text may gain a closing full stop.
 */
#include "window/FailureDisplay.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace window {

QString applicationTitle(const QString& executablePath) {
    const QString fileName = QFileInfo(executablePath).fileName();
    // With no "." in the name, indexOf gives -1 and left(-1) keeps the whole name. "TOOL.exe"
    // becomes "Tool".
    const QString stem = fileName.left(fileName.indexOf(u'.'));
    return stem.left(1) + stem.mid(1).toLower();
}

QString failureText(const std::u16string& message) {
    QString text = QString::fromStdU16String(message);
    // Text ending in ".", "!" or ")" stays as it is, since those codes are not above "."; text
    // ending in a letter, a digit or "?" gets a stop.
    if (!text.isEmpty() && text.back().unicode() > u'.')
        text += u'.';
    return text;
}

void showFailure(const std::u16string& message) {
    QMessageBox box(QMessageBox::Critical, applicationTitle(QApplication::applicationFilePath()),
                    failureText(message), QMessageBox::Ok, QApplication::activeWindow());
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace window
