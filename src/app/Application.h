#pragma once

namespace app {

// Start-up, the event loop and shutdown, in that order; the exit code.
int run(int argc, char** argv);

} // namespace app
