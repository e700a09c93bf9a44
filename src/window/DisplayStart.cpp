/*
 * Holds back Qt's log messages in a process-wide list while a display connection is tried. The
 * constructor installs onMessage and keeps the previous handler. A fatal message prints one line
 * naming the program and exits with status 1; any other message is stored with a copy of its
 * context. The destructor restores the previous handler and replays the stored messages to it in
 * order.
 */
#include "window/DisplayStart.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace window {

namespace {

struct Context {
    const char* file;
    int line;
    const char* function;
    const char* category;
};
struct Held {
    QtMsgType type;
    Context context;
    QString message;
};

// Qt's handler is a plain function: what it needs lives here, for one start at a time.
std::vector<Held>& held() {
    static std::vector<Held> messages;
    return messages;
}
QtMessageHandler previous = nullptr;
const char* programName = "";

} // namespace

DisplayStart::DisplayStart(const char* program) {
    programName = program;
    previous = qInstallMessageHandler(&DisplayStart::onMessage);
}

DisplayStart::~DisplayStart() {
    qInstallMessageHandler(previous);
    // With no previous handler the held messages are dropped. Either way the list is emptied
    // afterwards, so the next start begins with nothing held.
    for (const auto& [type, context, message] : previous ? held() : std::vector<Held>{})
        previous(type,
                 QMessageLogContext(context.file, context.line, context.function, context.category),
                 message);
    held().clear();
}

void DisplayStart::onMessage(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
    if (type == QtFatalMsg) {
        const std::string program = programName;
        const std::string line = program +
                                 ": no display was found; run it without one as "
                                 "'xvfb-run " +
                                 program + "', or set DISPLAY to a display you may use\n";
        std::fputs(line.c_str(), stderr);
        // _Exit ends the process without running destructors or atexit handlers.
        std::_Exit(1);
    }
    held().push_back(
        {type, {context.file, context.line, context.function, context.category}, message});
}

} // namespace window
