#include "app/Application.h"
#include "app/CommandLine.h"

int main(int argc, char** argv) {
    // Answered before Qt starts, so that they work without a display.
    if (const auto status = app::answerCommandLine(argc, argv))
        return *status;
    return app::run(argc, argv);
}
