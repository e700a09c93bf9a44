// The locks between programs, with another process that tries them or holds them.

#include "files/Lock.h"

#include "ChildProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using testing_support::Child;
using testing_support::runToEnd;
using testing_support::Spawn;
using testing_support::TempDir;

namespace {

using namespace std::chrono_literals;

// What another process finds when it tries `key`.
std::string triedElsewhere(const std::string& key) {
    // Runs lock_probe with only the key; it prints "free" (and lets the lock go), "held by ...",
    // or "problem: ...".
    const auto ran = runToEnd({LOCK_PROBE, key});
    EXPECT_EQ(ran.exitStatus, 0) << ran.err;
    // Drops the newline that the probe's std::endl adds.
    return ran.out.empty() ? ran.out : ran.out.substr(0, ran.out.size() - 1);
}

// Points XDG_RUNTIME_DIR at a fresh temporary directory for each test and names this process's
// holder "lock test".
class Locks : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", directory.path().c_str(), 1);
        files::setHolderName("lock test");
    }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

    // What a probe prints while this process holds the key: the holder name and this process's id.
    const std::string ours = "held by lock test, process " + std::to_string(::getpid());
    TempDir directory;
};

// Taking the same key twice in one process succeeds both times, and other processes see it as free
// only after both locks are released.
TEST_F(Locks, AKeyHeldTwiceInOneProcessGoesWithTheLastRelease) {
    files::LockTry first = files::tryLock("serial /dev/ttyUSB0");
    files::LockTry second = files::tryLock("serial /dev/ttyUSB0");
    ASSERT_TRUE(first.lock.held()) << first.holder << first.problem;
    ASSERT_TRUE(second.lock.held()) << second.holder << second.problem;
    EXPECT_EQ(triedElsewhere("serial /dev/ttyUSB0"), ours);
    first.lock.release();
    EXPECT_EQ(triedElsewhere("serial /dev/ttyUSB0"), ours);
    second.lock.release();
    EXPECT_EQ(triedElsewhere("serial /dev/ttyUSB0"), "free");
    // Taken again once let go, and by a move the lock goes along.
    files::Lock moved = std::move(files::tryLock("serial /dev/ttyUSB0").lock);
    EXPECT_EQ(triedElsewhere("serial /dev/ttyUSB0"), ours);
}

TEST_F(Locks, AnotherProcessHoldingIsNamedAndLetsGoWhenKilled) {
    Spawn spawn;
    // A key and a holder name make the probe hold the lock until it is killed.
    spawn.arguments = {LOCK_PROBE, "cabinet /srv/cabinet.toml", "vordctl apply"};
    spawn.readOutput = true;
    Child holder(spawn);
    // Waiting for "free" ensures the child holds the lock before this process tries it; 30 s is
    // the upper bound.
    ASSERT_EQ(holder.outputLine(30s), "free");
    const files::LockTry refused = files::tryLock("cabinet /srv/cabinet.toml");
    EXPECT_FALSE(refused.lock.held());
    EXPECT_EQ(refused.holder, "vordctl apply, process " + std::to_string(holder.pid()));
    // SIGKILL gives the child no chance to clean up, yet the key becomes free again.
    holder.finish(SIGKILL);
    EXPECT_TRUE(files::tryLock("cabinet /srv/cabinet.toml").lock.held());
}

// Each pair differs only by a suffix, an escaped slash, a port digit, a character after 300
// others, or one dot, and each key must still be a lock of its own.
TEST_F(Locks, KeysThatLookAlikeAreLocksApart) {
    const std::string longKey(300, 'k');
    const struct {
        std::string held;
        std::string other;
    } cases[] = {
        {"serial /dev/pts/1", "serial /dev/pts/10"},
        {"cabinet /a/b", "cabinet /a%2Fb"},
        {"tcp 127.0.0.1:502 unit 1", "tcp 127.0.0.1:5021 unit 1"},
        {longKey + "x", longKey + "y"},
        {".", ".."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held + " and " + c.other);
        files::LockTry held = files::tryLock(c.held);
        ASSERT_TRUE(held.lock.held()) << held.problem;
        EXPECT_EQ(triedElsewhere(c.other), "free");
        EXPECT_EQ(triedElsewhere(c.held), ours);
    }
}

TEST_F(Locks, TheyLiveInTheRuntimeDirectoryClosedToOthers) {
    const files::LocksDirectory where = files::locksDirectory();
    // The locks go under the runtime directory, at vord/locks, with permissions 0700.
    EXPECT_EQ(where.path, directory.path() + "/vord/locks");
    struct stat s {};
    ASSERT_EQ(::stat(where.path.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0700u);
    // One that is no directory of this user's (left behind by su) is passed over.
    const std::string file = directory.file("plain");
    // Points XDG_RUNTIME_DIR at a plain file instead of a directory; it must be passed over
    // without any problem being reported.
    ASSERT_EQ(::close(::creat(file.c_str(), 0600)), 0);
    ::setenv("XDG_RUNTIME_DIR", file.c_str(), 1);
    EXPECT_FALSE(files::locksDirectory().path.starts_with(file));
    EXPECT_TRUE(files::locksDirectory().problem.empty()) << files::locksDirectory().problem;
    // A place that cannot take them is said, and no lock is pretended.
    ::setenv("XDG_RUNTIME_DIR", directory.path().c_str(), 1);
    const std::string locks = directory.file("vord/locks");
    // Replaces the locks directory with a file: tryLock then holds no lock and reports the
    // problem.
    ASSERT_EQ(::rmdir(locks.c_str()), 0);
    ASSERT_EQ(::close(::creat(locks.c_str(), 0600)), 0);
    const files::LockTry tried = files::tryLock("serial /dev/ttyUSB0");
    EXPECT_FALSE(tried.lock.held());
    EXPECT_EQ(tried.problem, "cannot keep locks in " + locks + ": it is not a directory");
}

} // namespace
