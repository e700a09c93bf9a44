/*
 * Turns SIGINT and SIGTERM into a flag that loops poll for as long as an InterruptWatch lives,
 * then puts the earlier handlers back.
 */
#include "vordctl/Interrupt.h"

namespace vordctl {

volatile std::sig_atomic_t interrupted = 0;

namespace {

void onInterrupt(int) {
    interrupted = 1;
}

} // namespace

InterruptWatch::InterruptWatch() {
    // Cleared so that an interrupt during an earlier watch does not end this one.
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = &onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_[0]);
    ::sigaction(SIGTERM, &action, &previous_[1]);
}

InterruptWatch::~InterruptWatch() {
    ::sigaction(SIGINT, &previous_[0], nullptr);
    ::sigaction(SIGTERM, &previous_[1], nullptr);
}

} // namespace vordctl
