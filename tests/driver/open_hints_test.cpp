// A serial port that does not open: the operator's message says why and what to do next. Every
// case goes through the real driver component, as the window calls it.

#include "SimulatorProcess.h"
#include "driver_test_support.h"
#include "serial/PortAliases.h"
#include "serial/SerialPorts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <initializer_list>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using driver_tests::Driver;

// Builds the device list that the driver's missing-device messages end with, from the serial ports
// present at the moment it is called. An arrange step calls it just before the connect, so the
// expected text and the driver's text see the same devices.
std::string devicesNow() {
    const auto ports = serial::serialPortsNow();
    if (ports.empty())
        return "there are no serial devices here now";
    std::string list = "serial devices here now: ";
    for (std::size_t i = 0; i < ports.size(); ++i)
        list += (i ? ", " : "") + serial::describeSerialPort(ports[i]);
    return list;
}

// The hint expected in every message about a device that is not there, whether the device was
// named by path or through an alias.
const std::string kUsbAdapters =
    "a USB adapter is /dev/ttyUSB0, /dev/ttyACM0 or a name under /dev/serial/by-id/";

// The runtime directory, and so the alias directory, of one case.
class Runtime {
public:
    // `dir_` is built before this body runs, so its path exists when it is exported. The value is
    // overwritten if already set, so aliases that this process publishes or reads land in this
    // case's directory only.
    Runtime() { ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
    // The variable is cleared before `dir_` is destroyed, so no later code is pointed at a removed
    // directory. Descriptors kept by the case are closed only here, after the connect that needed
    // them.
    ~Runtime() {
        ::unsetenv("XDG_RUNTIME_DIR");
        for (int fd : kept_)
            ::close(fd);
    }
    // Descriptors the case holds open until it ends.
    void keep(std::initializer_list<int> fds) { kept_.insert(kept_.end(), fds); }
    // The alias directory whose mode the driver checks. The "others may write to" case opens it to
    // 0755 to make the driver pass over its aliases.
    std::string aliases() const { return dir_.file("vord-ports"); }
    const testing_support::TempDir& dir() const { return dir_; }

private:
    // Declared before `kept_` and built first, so the constructor body can already use its path.
    testing_support::TempDir dir_;
    // Descriptors passed to `keep`, each closed once when the case ends.
    std::vector<int> kept_;
};

// The message a connect gives when run as the unprivileged user `nobody`, with no groups: root
// may open any file, so a refusal needs someone else.
std::string connectAsNobody(const std::string& text) {
    // Carries the message from the child, which drops its rights, back to the parent, which keeps
    // them for the later cases.
    int out[2];
    if (::pipe(out) != 0)
        return "no pipe";
    // Only the child gives up root. A process cannot get root back, so the test's own process must
    // keep it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string message = "cannot become nobody";
        // The supplementary groups are emptied first, then the group id, then the user id. Once
        // the user id is no longer root, neither the groups nor the group id could be changed. If
        // any step fails, the fixed message is sent, and it matches no expected text.
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            Driver driver;
            // The driver is created and used only after the ids are dropped, so the open runs with
            // the rights of the unprivileged user.
            message = driver.connect(text);
        }
        // `_exit` skips the exit handlers and stream flushing that the child inherited from the
        // test process, so the child cannot report or flush a second time.
        [[maybe_unused]] const auto written = ::write(out[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string message;
    char buffer[512];
    // Reads until end of file. End of file comes only once the child's write end is closed when it
    // exits, and only because the parent closed its own copy of that end just above.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    // The child has already been reaped, so no zombie stays behind from one case to the next.
    return message;
}

} // namespace

// Each case sets up one cause of failure and compares the whole message that the driver returns
// from `connect`.
TEST(OpenHints, EachFailureSaysWhatToDoNext) {
    struct Case {
        const char* what;
        // Sets the machine up; returns the connection text and the message expected.
        std::function<std::pair<std::string, std::string>(Runtime&)> arrange;
        // The case runs through `connectAsNobody`, because root would be let through the refusal
        // the case sets up.
        bool unprivileged = false;
    };
    // Needed only by the unprivileged cases, which must fork and change their ids.
    const bool root = ::geteuid() == 0;
    // Null when the machine has no such group. The unprivileged cases are then reported as
    // failures rather than run.
    const group* dialout = ::getgrnam("dialout");
    const Case cases[] = {
        {"a COM name with no alias and no such built-in port",
         [](Runtime&) {
             // COMn without an alias means /dev/ttyS(n-1), so COM77 leads to /dev/ttyS76. That
             // device does not exist here, so the open fails with ENOENT.
             return std::pair{
                 std::string("serialPort:COM77/38400/8/2"),
                 "Cannot open COM77 (/dev/ttyS76): No such file or directory; "
                 "with no alias COM77, COM77 means /dev/ttyS76, the machine's own serial port "
                 "77; " +
                     kUsbAdapters + "; " + devicesNow()};
         }},
        {"a device path that is not there",
         [](Runtime&) {
             // A plain path goes through no alias, so the message has no alias clause: only the
             // error, the USB hint and the device list.
             return std::pair{std::string("serialPort:/dev/ttyUSB97/9600/8/1"),
                              "Cannot open /dev/ttyUSB97: No such file or "
                              "directory; " +
                                  kUsbAdapters + "; " + devicesNow()};
         }},
        {"an alias whose device has gone",
         [](Runtime& runtime) {
             // The target is never created, so the alias resolves but the open fails with ENOENT,
             // and the driver names the alias as pointing to a file that has gone.
             const auto published = serial::publishPortAlias("COM5", runtime.dir().file("gone"));
             // EXPECT rather than ASSERT, because an ASSERT macro cannot be used in a lambda that
             // returns a value.
             EXPECT_TRUE(published) << published.problem();
             const std::string gone = runtime.dir().file("gone");
             return std::pair{std::string("serialPort:COM5/38400/8/2"),
                              "Cannot open COM5 (" + gone +
                                  "): No such file or directory; the alias COM5 leads to " + gone +
                                  ", which is not there any more; " + kUsbAdapters + "; " +
                                  devicesNow()};
         }},
        {"an alias directory others may write to",
         [](Runtime& runtime) {
             // The alias would lead to /dev/null. Because the directory is then made 0755, the
             // driver must ignore it and fall back to the built-in meaning, /dev/ttyS76.
             const auto published = serial::publishPortAlias("COM77", "/dev/null");
             EXPECT_TRUE(published) << published.problem();
             ::chmod(runtime.aliases().c_str(), 0755);
             // The message names the directory's required owner: the effective user, whose name is
             // looked up here.
             return std::pair{
                 std::string("serialPort:COM77/38400/8/2"),
                 "Cannot open COM77 (/dev/ttyS76): No such file or directory; "
                 "the port aliases in " +
                     runtime.aliases() + " were not used, since " + runtime.aliases() +
                     " is not a private directory of this user (it must be a "
                     "directory owned by " +
                     std::string(::getpwuid(::geteuid())->pw_name) +
                     " with mode 0700; it is mode 0755); with no alias COM77, COM77 means "
                     "/dev/ttyS76, the machine's own serial port 77; " +
                     kUsbAdapters + "; " + devicesNow()};
         }},
        {"a port of the group dialout, for a user outside it",
         [dialout](Runtime& runtime) {
             ::chmod(runtime.dir().path().c_str(), 0755);
             // The runtime directory was opened to 0755 just above, so the unprivileged user can
             // reach the file. The refusal then comes from the file's own mode. A regular file
             // serves as the port because the open is refused before any terminal check.
             const std::string port = runtime.dir().file("ttyUSB0");
             ::close(::open(port.c_str(), O_CREAT | O_WRONLY, 0660));
             // The case runs only when `dialout` is set. The file becomes owned by root and the
             // group dialout, and the child, with no groups, is outside it.
             if (dialout) [[maybe_unused]]
                 const int changed = ::chown(port.c_str(), 0, dialout->gr_gid);
             ::chmod(port.c_str(), 0660);
             // The hint names `nobody`, since that is the user the connect runs as.
             return std::pair{"serialPort:" + port + "/9600/8/1",
                              "Cannot open " + port +
                                  ": Permission denied; serial ports are for the group dialout: "
                                  "join it with 'sudo adduser nobody dialout', then log out and "
                                  "in again"};
         },
         true},
        {"a port only its owner may use",
         [](Runtime& runtime) {
             ::chmod(runtime.dir().path().c_str(), 0755);
             // The file is created by root with mode 0600, so only root may open it, and the
             // message quotes that mode.
             const std::string port = runtime.dir().file("ttyS9");
             ::close(::open(port.c_str(), O_CREAT | O_WRONLY, 0600));
             return std::pair{"serialPort:" + port + "/9600/8/1",
                              "Cannot open " + port + ": Permission denied; " +
                                  port +
                                  " (mode 0600) lets only its owner use it: on Debian "
                                  "serial ports belong to the group dialout with mode "
                                  "0660"};
         },
         true},
        {"a port another program holds for itself",
         [](Runtime& runtime) {
             // Exclusive use binds everyone but root, so the port is nobody's own.
             const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
             ::grantpt(master);
             ::unlockpt(master);
             // The slave side of the new pseudo-terminal, the device that the driver will try to
             // open.
             const std::string port = ::ptsname(master);
             // Giving the slave to the unprivileged ids makes sure that only the exclusive hold,
             // not the file mode, can refuse the open.
             [[maybe_unused]] const int changed = ::chown(port.c_str(), 65534, 65534);
             // With TIOCEXCL set on this descriptor, further opens of the slave fail with EBUSY
             // for every process but root.
             const int holder = ::open(port.c_str(), O_RDWR | O_NOCTTY);
             ::ioctl(holder, TIOCEXCL);
             // Both descriptors must stay open through the connect. Closing the master would hang
             // up the slave, and closing the holder would release the exclusive hold.
             runtime.keep({master, holder});
             return std::pair{"serialPort:" + port + "/9600/8/1",
                              "Cannot open " + port +
                                  ": Device or resource busy; another program holds " + port +
                                  " for itself: close it ('fuser -v " + port + "' names it)"};
         },
         true},
    };
    for (const Case& c : cases) {
        // Labels each failure with the case's description.
        SCOPED_TRACE(c.what);
        // Missing preconditions are reported as failures, not skipped, so a run without them
        // cannot pass.
        if (c.unprivileged && (!root || !dialout)) {
            ADD_FAILURE() << "needs root (to become nobody) and the group dialout";
            continue;
        }
        // A fresh runtime per case, so one case's aliases, directory modes and held descriptors
        // never reach the next.
        Runtime runtime;
        // Arranging comes first: the expected text is built after the setup, when the device list
        // is taken.
        const auto [text, expected] = c.arrange(runtime);
        EXPECT_EQ(c.unprivileged ? connectAsNobody(text) : Driver().connect(text), expected);
    }
}

// The trailing `rts` field asks the driver to switch RTS for RS-485 direction. On a
// pseudo-terminal that ioctl fails with ENOTTY, and the message must say which adapter would need
// no such field.
TEST(OpenHints, RtsDirectionControlNeedsALineDriverThatDoesIt) {
    Runtime runtime;
    // The simulator gets the same runtime directory in its environment, so the COM3 alias it
    // publishes is the one this process reads.
    testing_support::SimulatorProcess module({"--alias", "COM3"},
                                             {"XDG_RUNTIME_DIR=" + runtime.dir().path()});
    ASSERT_TRUE(module.ready());
    // A pseudo-terminal has no RS-485 mode, as most USB adapters have none.
    EXPECT_EQ(Driver().connect("serialPort:COM3/38400/8/2/rts"),
              "Cannot open COM3 (" + module.announced("pty") +
                  "): its driver cannot switch RTS for RS-485 (Inappropriate ioctl for device); "
                  "an adapter that switches the direction by itself needs no rts field");
}

TEST(SerialLine, TakesEveryRateTheLineCanBeSetTo) {
    Runtime runtime;
    testing_support::SimulatorProcess module({"--alias", "COM3"},
                                             {"XDG_RUNTIME_DIR=" + runtime.dir().path()});
    ASSERT_TRUE(module.ready());
    // Each rate is paired with the termios constant it must map to, including an odd low rate
    // (134) and a very high one (4000000).
    const std::pair<int, speed_t> rates[] = {{1800, B1800}, {134, B134}, {4000000, B4000000}};
    for (const auto& [baud, speed] : rates) {
        SCOPED_TRACE(baud);
        // A new driver per rate, so each connect opens and sets the line again rather than reusing
        // a setting.
        Driver driver;
        ASSERT_EQ(driver.connect("serialPort:COM3/" + std::to_string(baud) + "/8/2"), "ok");
        // A two-byte read shows the driver and the simulator exchange frames at that rate.
        EXPECT_EQ(driver.read(1, 0, 2).size(), 2u);
        // The line itself is at that rate, read back on the other side.
        const int line = ::open(module.announced("pty").c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(line, 0);
        termios settings{};
        ASSERT_EQ(::tcgetattr(line, &settings), 0);
        EXPECT_EQ(::cfgetospeed(&settings), speed);
        ::close(line);
    }
}
