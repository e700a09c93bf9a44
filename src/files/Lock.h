#pragma once
// Locks that keep two VORD programs off one thing at once (a serial line, a unit behind a TCP
// gateway, a cabinet): a file per key in the user's runtime directory, held with flock, so that
// a holder killed in the middle lets go with its descriptors. The file holds the holder's words
// ("vordctl apply, process 4242") for the one that finds it held.
//
// Within one process a key may be held several times: a job and the driver under it both hold
// the line, and neither blocks the other. The key is let go when the last holder releases it.

#include <string>
#include <utility>

namespace files {

// How the locks this process takes name it: "vordctl apply", "vord-trend", "vord". Set once
// at start, before the first lock; until then the program's own name.
void setHolderName(std::string name);
std::string holderName();

// $XDG_RUNTIME_DIR/vord/locks, else /run/user/UID/vord/locks, each where that directory is the
// user's own, else /tmp/vord-UID/locks; made 0700 where missing, and the /tmp one refused unless it is the user's
// own and closed to others. The problem: "cannot keep locks in DIR: reason".
struct LocksDirectory {
    std::string path;
    std::string problem;
};
LocksDirectory locksDirectory();

struct LockTry;
// Takes the lock of `key` (any text: a device's path, "tcp 127.0.0.1:1502 unit 3") without
// waiting.
LockTry tryLock(const std::string& key);

class Lock {
public:
    Lock() = default;
    ~Lock() { release(); }
    Lock(Lock&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool held() const { return !key_.empty(); }
    void release();

private:
    friend LockTry tryLock(const std::string& key);
    explicit Lock(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

struct LockTry {
    Lock lock;           // held, unless one of the others is set
    std::string holder;  // another process holds it: "vordctl apply, process 4242"
    std::string problem; // it could not be tried: "cannot keep locks in DIR: reason"
};

} // namespace files
