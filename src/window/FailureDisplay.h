#pragma once
// The one place where the program shows a message: the box for a failure.

#include <QString>

#include <string>

namespace window {

// The executable's file name cut before its first ".", all but the first character lower case.
QString applicationTitle(const QString& executablePath);

// The message as shown: a "." is added when the last character's code is above that of ".".
QString failureText(const std::u16string& message);

// A modal box for the whole program: the text, one OK button, the stop icon, captioned with
// the application title. Returns when the operator has closed it.
void showFailure(const std::u16string& message);

} // namespace window
