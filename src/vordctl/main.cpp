/*
 * Passes the arguments after the program name to run, together with both standard streams and
 * whether standard error is a terminal.
 */
#include "vordctl/Program.h"

#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const int status = vordctl::run(arguments, std::cout, std::cerr, ::isatty(STDERR_FILENO));
    std::cout.flush();
    // If writing standard output failed, for example to a closed pipe, the status becomes 1.
    return std::cout.fail() ? 1 : status;
}
