// Where `read -o PATH` puts its file, for every kind of thing PATH can name: the one rule that
// every file a VORD program writes follows.

#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using testing_support::readText;
using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

// lstat is the default, so a symbolic link is inspected itself; follow picks stat and the link's
// target. On failure the zeroed struct is returned after the expectation is recorded.
struct stat statusOf(const std::string& path, bool follow = false) {
    struct stat status {};
    EXPECT_EQ(follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The header line for module 1 and the last line are enough to tell a full configuration from the
// "old\n" the cases plant.
bool isConfiguration(const std::string& text) {
    return text.starts_with("# vordctl configuration of module 1\n") &&
           text.ends_with("AD11.tflt = 10\n");
}

} // namespace

TEST(OutputTarget, EachKindOfPathIsWrittenByTheOneRule) {
    // Port 0 is asked for, and the port actually taken is read back through tcpPort().
    SimulatorProcess simulator({"--tcp", "0", "--address", "1"});
    ASSERT_TRUE(simulator.ready());
    const std::string connection = "tcp:127.0.0.1:" + std::to_string(simulator.tcpPort());
    TempDir directory;
    // The umask is fixed at 022 so the new-file mode is known, 0666 less 022 being 0644; the
    // previous value is put back after the loop.
    const mode_t umask = ::umask(022);

    struct Case {
        std::string name;
        std::string path;
        std::function<void()> prepare;
        int status;
        std::string err; // whole, after "vordctl read: "; empty when it must be empty
        std::function<void(const std::string& out)> check;
    };
    const std::string fresh = directory.file("new.conf");
    const std::string kept = directory.file("kept.conf");
    const std::string linked = directory.file("linked.conf");
    const std::string target = directory.file("target.conf");
    const std::string fifo = directory.file("fifo");
    const std::string socketPath = directory.file("socket");
    // These are filled in by the cases' prepare steps: fromFifo by the reader thread, listening
    // with the socket's descriptor.
    std::string fromFifo;
    std::thread reader;
    int listening = -1;

    // Cases run in order in the one directory, each prepare just before its run and each check
    // just after.
    const Case cases[] = {
        {"a new path gets 0666 less the umask", fresh, [] {}, 0, "",
         [&](const std::string& out) {
             EXPECT_EQ(out, "");
             EXPECT_TRUE(isConfiguration(readText(fresh)));
             // The 07777 mask drops the file-type bits and leaves permissions: 0666 & ~022 = 0644.
             EXPECT_EQ(statusOf(fresh).st_mode & 07777, 0644u);
         }},
        {"a 0600 file with a second name keeps its mode and is replaced whole", kept,
         [&] {
             writeText(kept, "old\n");
             ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
             // The hard link is a second name, which lets a rename be told from a write into the
             // existing file.
             ASSERT_EQ(::link(kept.c_str(), directory.file("hard.conf").c_str()), 0);
         },
         0, "",
         [&](const std::string&) {
             EXPECT_TRUE(isConfiguration(readText(kept)));
             EXPECT_EQ(statusOf(kept).st_mode & 07777, 0600u);
             EXPECT_TRUE(S_ISREG(statusOf(kept).st_mode));
             // A rename, not a write into the old file: its other name still holds the old.
             EXPECT_EQ(readText(directory.file("hard.conf")), "old\n");
         }},
        {"a symbolic link keeps being a link; its target is replaced", linked,
         [&] {
             writeText(target, "old\n");
             ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
             // A relative target resolves against the link's own directory, so the link points at
             // target.conf.
             ASSERT_EQ(::symlink("target.conf", linked.c_str()), 0);
         },
         0, "",
         [&](const std::string&) {
             EXPECT_TRUE(S_ISLNK(statusOf(linked).st_mode));
             EXPECT_TRUE(isConfiguration(readText(target)));
             // The target keeps its 0640 mode rather than being given 0644.
             EXPECT_EQ(statusOf(target).st_mode & 07777, 0640u);
         }},
        {"a FIFO is written into, for its reader, and stays a FIFO", fifo,
         [&] {
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             // The reader opens the FIFO on its own thread, because opening a FIFO blocks until
             // both a reader and a writer are there.
             reader = std::thread([&] { fromFifo = readText(fifo); });
         },
         0, "",
         [&](const std::string&) {
             // The thread is joined before fromFifo is read, so the whole text is in.
             reader.join();
             EXPECT_TRUE(isConfiguration(fromFifo));
             EXPECT_TRUE(S_ISFIFO(statusOf(fifo).st_mode));
         }},
        {"/dev/null stays the device", "/dev/null", [] {}, 0, "",
         [&](const std::string&) {
             EXPECT_TRUE(S_ISCHR(statusOf("/dev/null").st_mode));
             // The device's permission bits stay 0666, so it was neither replaced nor changed in
             // mode.
             EXPECT_EQ(statusOf("/dev/null").st_mode & 0666, 0666u);
         }},
        {"a directory is refused", directory.path(), [] {}, 1,
         "cannot write " + directory.path() + ": it is a directory", [](const std::string&) {}},
        {"a socket is refused", socketPath,
         [&] {
             listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // At most one byte less than sun_path is copied, so the zeroed structure keeps a
             // terminating null.
             socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
             // Binding creates the socket file at socketPath.
             ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         },
         1, "cannot write " + socketPath + ": it is a socket",
         [&](const std::string&) {
             // The refused socket is left as it was.
             EXPECT_TRUE(S_ISSOCK(statusOf(socketPath).st_mode));
             ::close(listening);
         }},
        {"- is standard output", "-", [] {}, 0, "",
         [&](const std::string& out) {
             EXPECT_TRUE(isConfiguration(out));
             // "-" means standard output, so no file named "-" appears in the working directory.
             EXPECT_FALSE(std::ifstream("-").good());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const auto read = runVordctl({"-c", connection, "read", "-o", c.path});
        EXPECT_EQ(read.status, c.status);
        // An empty err field means stderr must be empty; otherwise the whole of stderr is the
        // prefix, the text and a newline.
        EXPECT_EQ(read.err, c.err.empty() ? "" : "vordctl read: " + c.err + "\n");
        c.check(read.out);
    }
    ::umask(umask);
}

TEST(OutputTarget, ANewFileIsNoMoreOpenThanTheUmaskAllows) {
    SimulatorProcess simulator({"--tcp", "0", "--address", "1"});
    ASSERT_TRUE(simulator.ready());
    TempDir directory;
    // With umask 077, 0666 less it is 0600; it is restored before the ASSERT below can return
    // early.
    const mode_t umask = ::umask(077);
    const std::string path = directory.file("private.conf");
    const auto read = runVordctl(
        {"-c", "tcp:127.0.0.1:" + std::to_string(simulator.tcpPort()), "read", "-o", path});
    ::umask(umask);
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(statusOf(path).st_mode & 07777, 0600u);
}
