#include "serial/PortAliases.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace serial {

namespace {

// The alias's own name: COMn in capitals, however it was typed.
std::string canonicalName(const std::string& port) {
    return "COM" + port.substr(3);
}

// The publisher's lock names the target too: a second publisher of the name takes over the alias
// without waiting for the first, and a lock held for one terminal says nothing of another.
std::string lockPathOf(const std::string& link, const std::string& target) {
    std::string flat = target;
    std::replace(flat.begin(), flat.end(), '/', '%');
    return link + "." + flat + ".lock";
}

// UNIX 98 pseudo-terminal slaves have the majors 136 to 143; a name under /dev/pts/ counts even
// while no terminal has that number.
bool isPseudoTerminal(const std::string& device) {
    if (device.starts_with("/dev/pts/"))
        return true;
    struct stat status {};
    return ::stat(device.c_str(), &status) == 0 && S_ISCHR(status.st_mode) &&
           major(status.st_rdev) >= 136 && major(status.st_rdev) <= 143;
}

// Whether the publisher of the alias at `link` to `target` still holds its lock. A missing lock
// file is a publisher that never took one, or one long gone.
bool publisherAlive(const std::string& link, const std::string& target) {
    const int fd = ::open(lockPathOf(link, target).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // gives up the shared lock, if it was taken
    return held;
}

std::optional<std::string> aliasTarget(const std::string& directory, const std::string& link) {
    struct stat status {};
    if (::lstat(link.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return std::nullopt;
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return std::nullopt;
    // A relative target is relative to the link's own directory, as the system reads it.
    if (target[0] != '/')
        return directory + "/" + std::string(target, static_cast<std::size_t>(length));
    return std::string(target, static_cast<std::size_t>(length));
}

bool isStale(const std::string& link, const std::string& device) {
    return isPseudoTerminal(device) && !publisherAlive(link, device);
}

struct HeldLock {
    std::string path;
    int fd = -1;
};

// The lock this process holds for each alias it published, until it withdraws the alias or ends.
std::map<std::string, HeldLock>& heldLocks() {
    static std::map<std::string, HeldLock> locks;
    return locks;
}

void release(const std::string& link) {
    const auto held = heldLocks().find(link);
    if (held == heldLocks().end())
        return;
    ::unlink(held->second.path.c_str());
    ::close(held->second.fd);
    heldLocks().erase(held);
}

} // namespace

bool isComName(const std::string& port, int* number) {
    if (port.size() < 4 || ::strncasecmp(port.c_str(), "COM", 3) != 0)
        return false;
    int n = 0;
    for (std::size_t i = 3; i < port.size(); ++i) {
        if (port[i] < '0' || port[i] > '9' || n > 100000)
            return false;
        n = n * 10 + (port[i] - '0');
    }
    if (n < 1 || port[3] == '0')
        return false;
    if (number)
        *number = n;
    return true;
}

std::string portAliasDirectoryPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime ? std::string(runtime) + "/vord-ports"
                               : "/tmp/vord-ports-" + std::to_string(::getuid());
}

com::Outcome<std::string> portAliasDirectory(bool create) {
    const std::string directory = portAliasDirectoryPath();
    if (create && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return com::problem("cannot create " + directory + ": " + std::strerror(errno));
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0)
        return com::problem(directory + ": " + std::strerror(errno));
    // Anyone else could plant links here otherwise.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 0077))
        return com::problem(directory + " is not a private directory of this user");
    return directory;
}

std::string resolvePortName(const std::string& port) {
    int number = 0;
    if (!isComName(port, &number))
        return port;
    if (const auto directory = portAliasDirectory(false))
        if (const auto target = aliasTarget(*directory, *directory + "/" + canonicalName(port)))
            return *target;
    return "/dev/ttyS" + std::to_string(number - 1);
}

std::optional<std::string> staleAliasProblem(const std::string& port) {
    if (!isComName(port))
        return std::nullopt;
    const auto directory = portAliasDirectory(false);
    if (!directory)
        return std::nullopt;
    const std::string name = canonicalName(port);
    const std::string link = *directory + "/" + name;
    const auto target = aliasTarget(*directory, link);
    if (!target || !isStale(link, *target))
        return std::nullopt;
    // Only the link found stale goes: a publisher may have put a new one in its place.
    if (aliasTarget(*directory, link) == target) {
        ::unlink(link.c_str());
        ::unlink(lockPathOf(link, *target).c_str());
    }
    const std::string lock = lockPathOf(name, *target);
    return name + " is a stale alias of " + *target +
           ": the program that published that pseudo-terminal has ended, and its number may "
           "now be another program's terminal; the alias is removed. A program that serves a "
           "pseudo-terminal publishes it by holding a lock on " +
           lock + " beside the alias for as long as it serves (PORT ALIASES in vordctl(1))";
}

com::Outcome<std::string> publishPortAlias(const std::string& name, const std::string& target) {
    if (!isComName(name))
        return com::problem("an alias is named COMn, with n from 1");
    const auto directory = portAliasDirectory(true);
    if (!directory)
        return directory;
    const std::string link = *directory + "/" + canonicalName(name);
    // The lock is taken before the link appears, so that no one finds the new alias stale.
    const std::string device = target.front() == '/' ? target : *directory + "/" + target;
    const std::string lockPath = lockPathOf(link, device);
    const auto held = heldLocks().find(link);
    if (held == heldLocks().end() || held->second.path != lockPath) {
        release(link);
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Waits only while another program checks an alias of this very terminal.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            auto refused = com::problem("cannot lock " + lockPath + ": " + std::strerror(errno));
            if (fd >= 0)
                ::close(fd);
            return refused;
        }
        heldLocks()[link] = {lockPath, fd};
    }
    const std::string temporary = link + ".new." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0 ||
        ::rename(temporary.c_str(), link.c_str()) != 0) {
        auto refused = com::problem("cannot publish " + link + ": " + std::strerror(errno));
        ::unlink(temporary.c_str());
        return refused;
    }
    return link;
}

void withdrawPortAlias(const std::string& link, const std::string& target) {
    // Leave the link alone if another publisher has taken the name since.
    char written[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), written, sizeof written - 1);
    if (length > 0 && std::string(written, static_cast<std::size_t>(length)) == target)
        ::unlink(link.c_str());
    release(link);
}

std::vector<PortAlias> portAliases(std::string* passedOver) {
    std::vector<PortAlias> aliases;
    const auto directory = portAliasDirectory(false);
    if (!directory) {
        if (passedOver && !directory.problem().ends_with(std::strerror(ENOENT)))
            *passedOver = directory.problem();
        return aliases;
    }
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
        if (length < 0)
            continue;
        PortAlias alias{entry->d_name, std::string(target, length)};
        if (const auto device = aliasTarget(*directory, path))
            alias.stale = isStale(path, *device);
        numbered.push_back({number, std::move(alias)});
    }
    ::closedir(listing);
    std::sort(numbered.begin(), numbered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [number, alias] : numbered)
        aliases.push_back(std::move(alias));
    return aliases;
}

} // namespace serial
