#include "files/OutputFile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

com::Problem cannotWrite(const std::string& path, const std::string& reason) {
    return com::problem("cannot write " + path + ": " + reason);
}

// What a path finally names once its symbolic links are followed, as the system would follow
// them; a dangling link gives the missing path it points at.
com::Outcome<std::string> finalPath(const std::string& path, struct stat* status, bool* exists) {
    std::string current = path;
    for (int depth = 0; depth <= 40; ++depth) {
        if (::lstat(current.c_str(), status) != 0) {
            if (errno != ENOENT)
                return com::problem(std::strerror(errno));
            *exists = false;
            return current;
        }
        if (!S_ISLNK(status->st_mode)) {
            *exists = true;
            return current;
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(current.c_str(), target, sizeof target - 1);
        if (length < 0)
            return com::problem(std::strerror(errno));
        const std::string next(target, static_cast<std::size_t>(length));
        current = next.front() == '/' ? next : directoryOf(current) + "/" + next;
    }
    return com::problem(std::strerror(ELOOP));
}

const char* refusedKind(mode_t mode) {
    if (S_ISDIR(mode))
        return "it is a directory";
    if (S_ISBLK(mode))
        return "it is a block device, which would be overwritten";
    if (S_ISSOCK(mode))
        return "it is a socket";
    return "it is not a file that can be written";
}

bool writtenInPlace(mode_t mode) {
    return S_ISFIFO(mode) || S_ISCHR(mode);
}

com::Outcome<void> writeInPlace(const std::string& path, std::string_view content) {
    // Opening a FIFO waits for its reader, as a shell's redirection does.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return com::problem(std::strerror(errno));
    const bool written = writeAll(fd, content);
    const int error = errno;
    if (::close(fd) != 0 && written && errno != EINTR)
        return com::problem(std::strerror(errno));
    if (!written)
        return com::problem(std::strerror(error));
    return {};
}

} // namespace

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

com::Outcome<void> replaceFile(const std::string& path, std::string_view content) {
    struct stat status {};
    bool exists = false;
    const auto target = finalPath(path, &status, &exists);
    if (!target)
        return com::problem(target.problem());
    if (exists && !S_ISREG(status.st_mode))
        return com::problem(refusedKind(status.st_mode));
    const std::string directory = directoryOf(*target);
    const std::string temporary = *target + ".tmp." + std::to_string(::getpid());
    // A new file is no more open than the umask allows; an existing one keeps its own mode,
    // which is set before any byte is in it.
    const mode_t mode = exists ? (status.st_mode & 07777) : 0666;
    // The bytes go to an unnamed file first, so that a write cut short, even by SIGKILL, leaves
    // nothing behind; it is named only for the rename. Where the file system has no unnamed
    // files, a named one is used (its leftovers carry the process number).
    int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, exists ? 0600 : mode);
    const bool unnamed = fd >= 0;
    if (!unnamed) {
        ::unlink(temporary.c_str()); // a leftover of an earlier process of this number
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    exists ? 0600 : mode);
    }
    if (fd < 0)
        return com::problem(std::strerror(errno));
    auto fail = [&](int error) {
        ::close(fd);
        if (!unnamed)
            ::unlink(temporary.c_str());
        return com::Outcome<void>(com::problem(std::strerror(error)));
    };
    if (exists) {
        // The owner too, where this user may give it (root writing a user's file).
        if (::getuid() == 0 && ::fchown(fd, status.st_uid, status.st_gid) != 0)
            return fail(errno);
        if (::fchmod(fd, mode) != 0)
            return fail(errno);
    }
    if (!writeAll(fd, content) || ::fsync(fd) != 0)
        return fail(errno);
    if (unnamed) {
        ::unlink(temporary.c_str());
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return fail(errno);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return com::problem(std::strerror(error));
    }
    if (::rename(temporary.c_str(), target->c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return com::problem(std::strerror(error));
    }
    // Without this the rename itself may not survive a power cut.
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return com::problem(std::strerror(errno));
    const bool synced = ::fsync(dir) == 0;
    const int error = errno;
    ::close(dir);
    if (!synced)
        return com::problem(std::strerror(error));
    return {};
}

com::Outcome<void> writeOutput(const std::string& path, std::string_view content,
                               std::ostream& standardOutput) {
    if (path == "-") {
        standardOutput << content << std::flush;
        if (!standardOutput)
            return cannotWrite("standard output", std::strerror(errno ? errno : EIO));
        return {};
    }
    if (path.empty())
        return cannotWrite("''", "no file name");
    struct stat status {};
    const bool inPlace = ::stat(path.c_str(), &status) == 0 && writtenInPlace(status.st_mode);
    if (const auto written = inPlace ? writeInPlace(path, content) : replaceFile(path, content);
        !written)
        return cannotWrite(path, written.problem());
    return {};
}

com::Outcome<int> openForAppending(const std::string& path) {
    if (path == "-")
        return STDOUT_FILENO;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
        !writtenInPlace(status.st_mode))
        return cannotWrite(path, refusedKind(status.st_mode));
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return cannotWrite(path, std::strerror(errno));
    return fd;
}

} // namespace files
