#pragma once
// Watches for the failure display while a test clicks a button, reads it and closes it.

#include <QMessageBox>
#include <QString>

#include <functional>
#include <optional>

class QAbstractButton;

namespace testing_support {

struct FailureBoxSeen {
    QString caption;
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    bool applicationModal;
};

// Runs `action`; if a message box comes up meanwhile, records it and presses its OK button.
std::optional<FailureBoxSeen> catchFailureBox(const std::function<void()>& action);

// A left mouse click on `button`, as the operator would do it.
std::optional<FailureBoxSeen> clickAndCatchFailure(QAbstractButton* button);

} // namespace testing_support
