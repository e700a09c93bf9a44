#pragma once
// While an application connects to its display, Qt's complaints are held back: when no display
// can be had, Qt ends the process with a fatal message that blames the installation, and one line
// that says what to do is worth more. Held messages of a start that works are passed on.
//
//   std::optional<window::DisplayStart> start(std::in_place, "vord");
//   QApplication application(argc, argv);
//   start.reset();

#include <QString>
#include <QtGlobal>

#include <vector>

namespace window {

class DisplayStart {
public:
    // `program` names the program in the one line, and must outlive the object.
    explicit DisplayStart(const char* program);
    ~DisplayStart();
    DisplayStart(const DisplayStart&) = delete;
    DisplayStart& operator=(const DisplayStart&) = delete;

private:
    static void onMessage(QtMsgType type, const QMessageLogContext& context,
                          const QString& message);
};

} // namespace window
