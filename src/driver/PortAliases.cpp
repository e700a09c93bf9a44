/*
 * Maps COMn port names to devices through per-user symbolic links, falling back to /dev/ttyS(n-1).
 * isComName gates every entry point, portAliasDirectory checks the directory before any link in it
 * is read or written, and the links publishPortAlias writes are the ones resolvePortName and
 * portAliases read back.
 */
#include "driver/PortAliases.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace driver {

bool isComName(const std::string& port, int* number) {
    if (port.size() < 4 || port.compare(0, 3, "COM") != 0)
        return false;
    int n = 0;
    for (std::size_t i = 3; i < port.size(); ++i) {
        // Refusing once n passes 100000 keeps n * 10 + 9 far below INT_MAX, so a long digit string
        // is rejected instead of overflowing.
        if (port[i] < '0' || port[i] > '9' || n > 100000)
            return false;
        n = n * 10 + (port[i] - '0');
    }
    // Leading zeros are refused, so COM0 and COM03 are not names, while COM12 yields 12.
    if (n < 1 || port[3] == '0')
        return false;
    if (number)
        *number = n;
    return true;
}

std::string portAliasDirectoryPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty XDG_RUNTIME_DIR counts as unset; the /tmp path carries the uid so that users do not
    // share one directory.
    return runtime && *runtime ? std::string(runtime) + "/vord-ports"
                               : "/tmp/vord-ports-" + std::to_string(::getuid());
}

std::optional<std::string> portAliasDirectory(bool create, std::string* problem) {
    const std::string directory = portAliasDirectoryPath();
    // EEXIST is accepted because the checks below judge an existing directory just as they judge a
    // new one.
    if (create && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        if (problem)
            *problem = "cannot create " + directory + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    // lstat rather than stat, so a symbolic link in the directory's place fails the S_ISDIR test
    // instead of being followed.
    if (::lstat(directory.c_str(), &status) != 0) {
        if (problem)
            *problem = directory + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Anyone else could plant links here otherwise.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 0077)) {
        if (problem)
            *problem = directory + " is not a private directory of this user";
        return std::nullopt;
    }
    return directory;
}

std::string resolvePortName(const std::string& port) {
    int number = 0;
    if (!isComName(port, &number))
        return port;
    if (const auto directory = portAliasDirectory(false)) {
        const std::string link = *directory + "/" + port;
        struct stat status {};
        if (::lstat(link.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            char target[PATH_MAX];
            // readlink writes no terminating zero, so the target is built from the returned
            // length.
            const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            // A relative target is relative to the link's own directory, as the system reads it.
            if (length > 0 && target[0] != '/')
                return *directory + "/" + std::string(target, static_cast<std::size_t>(length));
            if (length > 0)
                return std::string(target, static_cast<std::size_t>(length));
        }
    }
    // With no usable directory, no alias link or an unreadable one, COM1 becomes /dev/ttyS0.
    return "/dev/ttyS" + std::to_string(number - 1);
}

std::string publishPortAlias(const std::string& name, const std::string& target,
                             std::string* problem) {
    // `problem` is written without a null check here and below, so callers must pass one.
    if (!isComName(name)) {
        *problem = "an alias is named COMn, with n from 1";
        return {};
    }
    const auto directory = portAliasDirectory(true, problem);
    if (!directory)
        return {};
    const std::string link = *directory + "/" + name;
    // The pid in the temporary name keeps processes apart; renaming it over the link replaces an
    // earlier alias in one step, so readers see either the old target or the new one.
    const std::string temporary = link + ".new." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0 ||
        ::rename(temporary.c_str(), link.c_str()) != 0) {
        *problem = "cannot publish " + link + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return {};
    }
    return link;
}

std::vector<PortAlias> portAliases() {
    std::vector<PortAlias> aliases;
    const auto directory = portAliasDirectory(false);
    if (!directory)
        return aliases;
    DIR* listing = ::opendir(directory->c_str());
    if (!listing)
        return aliases;
    std::vector<std::pair<int, PortAlias>> numbered;
    while (const dirent* entry = ::readdir(listing)) {
        int number = 0;
        if (!isComName(entry->d_name, &number))
            continue;
        char target[PATH_MAX];
        const std::string path = *directory + "/" + entry->d_name;
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
        // Entries that are not symbolic links make readlink fail and are skipped.
        if (length < 0)
            continue;
        numbered.push_back({number, {entry->d_name, std::string(target, length)}});
    }
    ::closedir(listing);
    // Sorting by number, not by name, puts COM2 before COM10.
    std::sort(numbered.begin(), numbered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [number, alias] : numbered)
        aliases.push_back(std::move(alias));
    return aliases;
}

} // namespace driver
