#pragma once
// Serial port names of the form COMn: the user's own aliases first, then the system's ports.
//
// An alias is a symbolic link named COMn in a private per-user directory: the user's runtime
// directory ($XDG_RUNTIME_DIR/vord-ports), else /tmp/vord-ports-<uid>. The directory is used
// only when it is a real directory (not a link) owned by the user with no access for others.
//
// An alias that leads to a pseudo-terminal lives only as long as the program that published it:
// the publisher holds a lock beside the link for as long as it serves. Once it has died,
// the pseudo-terminal's number may be given to another program's terminal, so such a stale
// alias is refused and removed by whoever finds it. The lock, COMn.TARGET.lock, names the target
// too, so that a second publisher of the name need not wait for the first.

#include "com/Outcome.h"

#include <optional>
#include <string>
#include <vector>

namespace serial {

// Where the alias directory is, whether or not it exists or may be used.
std::string portAliasDirectoryPath();

// The alias directory, created with mode 0700 when it is missing; the problem when it cannot be
// made or read, or fails the owner and type checks.
com::Outcome<std::string> portAliasDirectory(bool create);

// "COM3" (or "com3": the name is taken in any case) to the device it names: the alias's target
// when there is one, else /dev/ttyS2. Anything that is not COMn (n from 1) is returned unchanged.
std::string resolvePortName(const std::string& port);

// For a COMn whose alias leads to a pseudo-terminal that its publisher no longer holds: removes
// the alias and gives the reason it must not be opened. Nothing for any other port.
std::optional<std::string> staleAliasProblem(const std::string& port);

// Publishes `target` as COMn for this user; an earlier alias of that name is replaced. The
// process holds the alias's lock from now until it ends. Gives the link's path.
com::Outcome<std::string> publishPortAlias(const std::string& name, const std::string& target);

// Removes the alias at `link` if it still leads to `target`, and gives up its lock.
void withdrawPortAlias(const std::string& link, const std::string& target);

// COMn in any case, n from 1; `number` gets n.
bool isComName(const std::string& port, int* number = nullptr);

struct PortAlias {
    std::string name;   // "COM3"
    std::string target; // where the link points, as written
    bool stale = false; // a pseudo-terminal whose publisher has ended
};

// The user's aliases in number order; none when the directory is missing or not private, and
// then `passedOver`, when given, says why (empty for a directory that does not exist).
std::vector<PortAlias> portAliases(std::string* passedOver = nullptr);

} // namespace serial
