#pragma once
// Serial port names of the form COMn: the user's own aliases first, then the system's ports.
//
// An alias is a symbolic link named COMn in a private per-user directory: the user's runtime
// directory ($XDG_RUNTIME_DIR/vord-ports), else /tmp/vord-ports-<uid>. The directory is used
// only when it is a real directory (not a link) owned by the user with no access for others.

#include <optional>
#include <string>
#include <vector>

namespace driver {

// Where the alias directory is, whether or not it exists or may be used.
std::string portAliasDirectoryPath();

// The alias directory, created with mode 0700 when it is missing; nothing when it exists but
// fails the owner and type checks (the reason goes to `problem`).
std::optional<std::string> portAliasDirectory(bool create, std::string* problem = nullptr);

// "COM3" to the device it names: the alias's target when there is one, else /dev/ttyS2.
// Anything that is not COMn (n from 1) is returned unchanged.
std::string resolvePortName(const std::string& port);

// Publishes `target` as COMn for this user; an earlier alias of that name is replaced.
// Returns the link's path, or an empty string with the reason in `problem`.
std::string publishPortAlias(const std::string& name, const std::string& target,
                             std::string* problem);

bool isComName(const std::string& port, int* number = nullptr);

struct PortAlias {
    std::string name;   // "COM3"
    std::string target; // where the link points, as written
};

// The user's aliases in number order; none when the directory is missing or not private.
std::vector<PortAlias> portAliases();

} // namespace driver
