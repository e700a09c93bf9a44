#include "trend/Options.h"
#include "trend/Program.h"

int main(int argc, char** argv) {
    trend::Options options;
    // Answered before Qt starts, so that they work without a display.
    if (const auto status = trend::answerCommandLine(argc, argv, options))
        return *status;
    int status = 0;
    auto buses = trend::busesOf(options, status);
    if (!buses)
        return status;
    return trend::run(argc, argv, std::move(*buses), options.span);
}
