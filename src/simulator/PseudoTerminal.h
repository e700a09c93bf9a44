#pragma once
// The module's RTU end: a pseudo-terminal, raw, whose slave side the simulator holds open so
// that its master never sees a hang-up, optionally published as the user's port alias COMn.
// Opened again, it is a replugged adapter: a new terminal, and the alias leads to it.

#include "com/Outcome.h"
#include "simulator/Clock.h"

#include <optional>
#include <string>

namespace simulator {

class PseudoTerminal {
public:
    PseudoTerminal() = default;
    ~PseudoTerminal(); // withdraws the alias
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // A new terminal, set to 38400 8N2 until a client sets it otherwise, in place of the one
    // open; that one stays when this fails.
    com::Outcome<void> open();
    // Publishes the terminal as `alias` (COMn), replacing what it led to before.
    com::Outcome<void> publish(const std::string& alias);

    int master() const { return master_; } // non-blocking
    const std::string& path() const { return path_; }
    const std::string& aliasPath() const { return aliasPath_; } // empty when not published

    // The speed (0 for none known) and stop bits a client set, which Linux keeps on a
    // pseudo-terminal; it forces 8 data bits and no parity on every setting, but keeps the
    // flags of odd parity and of checking it on input, so that a client's parity still reads as
    // checked odd 'O', checked even 'E', else 'N'. None when the terminal cannot be read.
    struct Kept {
        int baud;
        int stopBits;
        char parity;
    };
    std::optional<Kept> kept() const;

    // A character's time at the speed and stop bits a client set, with `dataBits` and a parity
    // bit unless `parity` is 'N'. Zero when no speed is known.
    Clock::duration characterTime(int dataBits, char parity) const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::string aliasPath_;
};

} // namespace simulator
