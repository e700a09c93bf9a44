#include "files/Lock.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace files {

namespace {

// The longest file name kept readable; a longer key ends in a hash of the whole.
constexpr std::size_t kLongestName = 200;

struct Held {
    int fd = -1;
    int count = 0;
};

// One descriptor a key: flock is per open file, so a second open in this process would block
// on the first.
struct Registry {
    std::mutex mutex;
    std::map<std::string, Held> held;
    std::string holderName;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string ownName() {
    char name[256] = {};
    const ssize_t n = ::readlink("/proc/self/exe", name, sizeof name - 1);
    if (n <= 0)
        return "a VORD program";
    const std::string path(name, static_cast<std::size_t>(n));
    return path.substr(path.find_last_of('/') + 1);
}

std::string problemIn(const std::string& directory, const std::string& reason) {
    return "cannot keep locks in " + directory + ": " + reason;
}

// `path` a directory, made 0700 when missing; the problem, or empty.
std::string directoryMade(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat s {};
        if (::stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode))
            return {};
        return problemIn(path, "it is not a directory");
    }
    return problemIn(path, std::strerror(errno));
}

// The /tmp fallback is open to every user: it is taken only as this user's own, and no link.
std::string ownPrivateDirectory(const std::string& path) {
    if (std::string problem = directoryMade(path); !problem.empty())
        return problem;
    struct stat s {};
    if (::lstat(path.c_str(), &s) != 0)
        return problemIn(path, std::strerror(errno));
    if (!S_ISDIR(s.st_mode) || s.st_uid != ::getuid() || (s.st_mode & 077) != 0)
        return problemIn(path, "it is not this user's own, closed to others; remove it");
    return {};
}

bool ownDirectory(const std::string& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode) && s.st_uid == ::getuid();
}

// A file name for any key: what is not plain is written %XX.
std::string fileNameOf(const std::string& key) {
    static const char* hex = "0123456789ABCDEF";
    std::string name;
    for (const unsigned char c : key) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += hex[c >> 4];
            name += hex[c & 15];
        }
    }
    if (name.size() <= kLongestName && name != "." && name != "..")
        return name;
    std::uint64_t hash = 14695981039346656037ULL; // FNV-1a
    for (const unsigned char c : key)
        hash = (hash ^ c) * 1099511628211ULL;
    std::string tail = "~";
    for (int shift = 60; shift >= 0; shift -= 4)
        tail += hex[(hash >> shift) & 15];
    return name.substr(0, kLongestName) + tail;
}

// "vordctl apply, process 4242": whether that process is still there.
bool holderAlive(const std::string& words) {
    const std::size_t at = words.rfind(", process ");
    if (at == std::string::npos)
        return false;
    const long pid = std::strtol(words.c_str() + at + 10, nullptr, 10);
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::string contentOf(int fd) {
    char buffer[512];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    std::string words(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\0'))
        words.pop_back();
    return words;
}

// The holder writes its words just after it takes the lock: a reader that comes between them
// sees the words of an earlier holder, or none, for that moment.
std::string holderWords(int fd) {
    using namespace std::chrono_literals;
    std::string words;
    for (int attempt = 0; attempt < 50; ++attempt) {
        words = contentOf(fd);
        if (holderAlive(words))
            return words;
        std::this_thread::sleep_for(10ms);
    }
    return words.empty() ? "another VORD program" : words;
}

// flock on `fd`. A lock file that names this process while it holds no such lock is held by
// a copy of a descriptor it let go of, in a child forked meanwhile by another thread, which
// lets go when the child execs or ends: it is waited for, a little.
// 0, or the reason.
int lockedAfterCopies(int fd, const std::string& ours) {
    using namespace std::chrono_literals;
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        const int reason = errno;
        if (reason != EWOULDBLOCK || attempt >= 2000 || contentOf(fd) != ours)
            return reason;
        std::this_thread::sleep_for(1ms);
    }
}

} // namespace

void setHolderName(std::string name) {
    const std::lock_guard guard(registry().mutex);
    registry().holderName = std::move(name);
}

std::string holderName() {
    const std::lock_guard guard(registry().mutex);
    return registry().holderName.empty() ? ownName() : registry().holderName;
}

LocksDirectory locksDirectory() {
    std::string base;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // One that is not the user's own is another user's, left behind by su or sudo.
    if (runtime && runtime[0] == '/' && ownDirectory(runtime)) {
        base = runtime;
    } else if (const std::string user = "/run/user/" + std::to_string(::getuid());
               ownDirectory(user)) {
        base = user;
    } else {
        base = "/tmp/vord-" + std::to_string(::getuid());
        if (std::string problem = ownPrivateDirectory(base); !problem.empty())
            return {{}, problem};
        base += "/locks";
        if (std::string problem = directoryMade(base); !problem.empty())
            return {{}, problem};
        return {base, {}};
    }
    for (const char* part : {"/vord", "/locks"}) {
        base += part;
        if (std::string problem = directoryMade(base); !problem.empty())
            return {{}, problem};
    }
    return {base, {}};
}

Lock& Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::move(other.key_);
        other.key_.clear();
    }
    return *this;
}

void Lock::release() {
    if (key_.empty())
        return;
    Registry& r = registry();
    const std::lock_guard guard(r.mutex);
    const auto found = r.held.find(key_);
    // The file stays: another program may have it open to try, and a new file beside it
    // would be a second lock of the same key.
    if (found != r.held.end() && --found->second.count == 0) {
        ::close(found->second.fd);
        r.held.erase(found);
    }
    key_.clear();
}

LockTry tryLock(const std::string& key) {
    LockTry result;
    const std::string words = holderName() + ", process " + std::to_string(::getpid());
    Registry& r = registry();
    std::unique_lock guard(r.mutex);
    if (const auto found = r.held.find(key); found != r.held.end()) {
        ++found->second.count;
        result.lock = Lock(key);
        return result;
    }
    const LocksDirectory directory = locksDirectory();
    if (!directory.problem.empty()) {
        result.problem = directory.problem;
        return result;
    }
    const std::string path = directory.path + "/" + fileNameOf(key);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        result.problem = "cannot open the lock " + path + ": " + std::strerror(errno);
        return result;
    }
    if (const int reason = lockedAfterCopies(fd, words); reason != 0) {
        guard.unlock();
        if (reason == EWOULDBLOCK)
            result.holder = holderWords(fd);
        else
            result.problem = "cannot lock " + path + ": " + std::strerror(reason);
        ::close(fd);
        return result;
    }
    const std::string line = words + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
        result.problem = "cannot write the lock " + path + ": " + std::strerror(errno);
        ::close(fd);
        return result;
    }
    r.held.emplace(key, Held{fd, 1});
    result.lock = Lock(key);
    return result;
}

} // namespace files
