// What record and audit show while they work: a line a bus on standard error when it is a
// terminal (the real program with its standard error on a pseudo-terminal), nothing at all when
// it is not.

#include "PseudoTerminalPair.h"
#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::PseudoTerminalPair;
using testing_support::SimulatorProcess;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

// The outcome of one run; status stays -1 unless the child exited normally, as the WIFEXITED check
// below decides.
struct Shown {
    int status = -1;
    std::string err; // what reached standard error
};

// vordctl with its standard error on `terminal`'s slave, or on a file when there is none.
Shown runWithStandardError(const std::vector<std::string>& arguments, const TempDir& directory,
                           bool onTerminal) {
    // Opened on both paths, but its master is only polled when onTerminal is set, because the poll
    // condition short-circuits on it.
    PseudoTerminalPair terminal;
    const std::string file = directory.file("stderr");
    std::vector<std::string> texts{VORDCTL_EXECUTABLE};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    // The pointers point into texts, which must outlive execv; the trailing null ends the list as
    // execv requires.
    std::vector<char*> argv;
    for (auto& t : texts)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // O_NOCTTY keeps the slave from becoming the child's controlling terminal; in the file
        // case, O_TRUNC drops whatever an earlier run left there.
        const int err = onTerminal ? ::open(terminal.slave().c_str(), O_RDWR | O_NOCTTY)
                                   : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_RDWR);
        // Only standard error is kept, with standard output and input on /dev/null; any failed
        // open or dup2 ends the child with 127 before exec.
        if (err < 0 || null < 0 || ::dup2(err, 2) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 0) < 0)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Shown shown;
    int status = 0;
    // On a terminal, each pass waits up to 100 ms for output and drains it before asking whether
    // the child ended. Once it has, one more pass reads what is left, and then the loop stops.
    for (bool ended = false;;) {
        pollfd ready{terminal.master(), POLLIN, 0};
        if (onTerminal && ::poll(&ready, 1, 100) > 0 && (ready.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = ::read(terminal.master(), buffer, sizeof buffer);
            if (n > 0) {
                shown.err.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
        }
        if (ended)
            break;
        // WNOHANG on a terminal lets the loop keep reading the master while the child runs, where
        // a blocking wait would leave its output unread. For a file the wait blocks, since nothing
        // needs draining.
        if (::waitpid(pid, &status, onTerminal ? WNOHANG : 0) == pid)
            ended = true; // what it wrote last is read once more
    }
    // A child ended by a signal gives -1.
    shown.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!onTerminal)
        shown.err = testing_support::readText(file);
    return shown;
}

TEST(Progress, RecordAndAuditShowALineABusOnlyOnATerminal) {
    SimulatorProcess bus({"--address", "1,2"});
    ASSERT_TRUE(bus.ready());
    const TempDir directory;
    const std::string connection = "serialPort:" + bus.pty() + "/38400/8/2";
    const std::string golden = directory.file("golden.conf");
    // golden.conf is read off the bus first, and the cabinet names it bare, beside cabinet.toml in
    // the same directory.
    ASSERT_EQ(testing_support::runVordctl({"-c", connection, "read", "-o", golden}).status, 0);
    const std::string cabinet = directory.file("cabinet.toml");
    writeText(cabinet, "name = \"c\"\n[buses.line-1]\nconnection = \"" + connection +
                           "\"\n[[modules]]\ntag = \"X1\"\nbus = \"line-1\"\naddress = 1\n"
                           "configuration = \"golden.conf\"\n[[modules]]\ntag = \"X2\"\n"
                           "bus = \"line-1\"\naddress = 2\nconfiguration = \"golden.conf\"\n");
    const struct {
        std::vector<std::string> arguments;
        std::string line; // one of the lines drawn
    } cases[] = {
        {{"record", cabinet, "-o", directory.file("r.html"), "--seconds", "0.5"},
         "line-1: X2, module 2 of 2\033[K\n"},
        {{"audit", cabinet, "--scan", "--timeout", "20"},
         "line-1: looking for modules the cabinet does not name, address "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const Shown onTerminal = runWithStandardError(c.arguments, directory, true);
        EXPECT_EQ(onTerminal.status, 0) << onTerminal.err;
        // The terminal turns each line's end into \r\n.
        std::string err = onTerminal.err;
        // Erasing the one character at at drops the \r, and the next search starts at the \n that
        // moved there, so "\r\n\r\n" loses both carriage returns.
        for (auto at = err.find("\r\n"); at != std::string::npos; at = err.find("\r\n", at))
            err.erase(at, 1);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        // \033[J clears from the cursor to the end of the screen, so the last thing written wipes
        // the progress lines.
        EXPECT_TRUE(err.ends_with("\033[J")) << "the lines are cleared at the end: " << err;

        const Shown onFile = runWithStandardError(c.arguments, directory, false);
        EXPECT_EQ(onFile.status, 0);
        // Off a terminal the run must still succeed but write nothing at all to standard error.
        EXPECT_EQ(onFile.err, "");
    }
}

} // namespace
