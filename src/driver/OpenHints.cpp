/*
 * Builds the text that follows the system's reason when a serial port does not open:
 * serialOpenFailure starts from strerror, adds a note on ignored COMn aliases, then one hint
 * chosen by the errno. Access errors look at the device's group and the session's groups, a
 * missing device at what a COMn name led to, and other errors list the serial devices present now.
 * Each hint begins with "; ", so hints chain onto the reason, and an empty one adds nothing.
 */
#include "driver/OpenHints.h"

#include "serial/PortAliases.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace driver {

namespace {

std::string userName() {
    const passwd* user = ::getpwuid(::geteuid());
    // With no passwd entry for the effective uid the hint shows the literal $USER, which still
    // reads as a command to type.
    return user ? user->pw_name : "$USER";
}

bool sessionHasGroup(gid_t group) {
    if (::getegid() == group)
        return true;
    // getgroups(0, nullptr) only asks for the count; a failure (-1) becomes an empty list, and a
    // failing second call leaves count at -1, so the search is skipped.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return count > 0 &&
           std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

bool groupListsUser(const group& g, const std::string& user) {
    for (char** member = g.gr_mem; member && *member; ++member)
        if (user == *member)
            return true;
    return false;
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string permissionHint(const std::string& device) {
    struct stat status {};
    if (::stat(device.c_str(), &status) != 0)
        return {};
    const group* owners = ::getgrgid(status.st_gid);
    // The group needs both read and write (060), so a device of mode 0640 fails here.
    const bool groupMayUse = (status.st_mode & 060) == 060;
    // When the group is root, unknown or lacks rw, joining a group cannot help, so the hint turns
    // to the device's mode instead.
    if (!owners || status.st_gid == 0 || !groupMayUse)
        return "; " + device + " (mode " + modeText(status.st_mode) +
               ") lets only its owner use it: on Debian serial ports belong to the group "
               "dialout with mode 0660";
    const std::string name = owners->gr_name, user = userName();
    // The session already holds the group, so the denial has some other cause and no group hint is
    // given.
    if (sessionHasGroup(status.st_gid))
        return {};
    // The group database lists the user but this session's groups do not: that membership only
    // counts from the next login.
    if (groupListsUser(*owners, user))
        return "; " + user + " is in the group " + name +
               " since this session began: log out and in again";
    return "; serial ports are for the group " + name + ": join it with 'sudo adduser " + user +
           " " + name + "', then log out and in again";
}

std::string devicesNow(const serial::SystemRoots& roots) {
    const auto ports = serial::serialPortsNow(roots);
    if (ports.empty())
        return "there are no serial devices here now";
    std::string list = "serial devices here now: ";
    for (std::size_t i = 0; i < ports.size(); ++i)
        list += (i ? ", " : "") + serial::describeSerialPort(ports[i]);
    return list;
}

std::string builtInPort(int number) {
    static const char* const ordinals[] = {"first", "second",  "third",  "fourth", "fifth",
                                           "sixth", "seventh", "eighth", "ninth"};
    // COM1 gives "first" and COM9 "ninth"; from COM10 on the number is written out.
    return number <= 9 ? std::string("the machine's own ") + ordinals[number - 1] + " serial port"
                       : "the machine's own serial port " + std::to_string(number);
}

std::string missingHint(const SerialLink& link, const serial::SystemRoots& roots) {
    int number = 0;
    const bool com = serial::isComName(link.port, &number);
    // COMn without an alias means /dev/ttyS(n-1), so COM3 expects /dev/ttyS2; any other device
    // means an alias had led the name elsewhere.
    const std::string builtIn = "/dev/ttyS" + std::to_string(number - 1);
    std::string hint;
    if (com && link.device != builtIn)
        hint = "; the alias " + link.port + " leads to " + link.device +
               ", which is not there any more";
    else if (com)
        hint = "; with no alias " + link.port + ", " + link.port + " means " + builtIn + ", " +
               builtInPort(number);
    return hint +
           "; a USB adapter is /dev/ttyUSB0, /dev/ttyACM0 or a name under /dev/serial/by-id/; " +
           devicesNow(roots);
}

// A COMn name goes past the user's aliases when their directory exists but may not be trusted.
std::string ignoredAliasesHint(const SerialLink& link) {
    if (!serial::isComName(link.port))
        return {};
    const std::string directory = serial::portAliasDirectoryPath();
    struct stat status {};
    // A missing alias directory is not reported; only one that exists and is still refused gets a
    // hint.
    if (::lstat(directory.c_str(), &status) != 0)
        return {};
    const auto aliases = serial::portAliasDirectory(false);
    if (aliases)
        return {};
    return "; the port aliases in " + directory + " were not used, since " + aliases.problem() +
           " (it must be a directory owned by " + userName() + " with mode 0700; it is " +
           (S_ISDIR(status.st_mode) ? "mode " + modeText(status.st_mode) : "not a directory") + ")";
}

} // namespace

std::string serialOpenFailure(const SerialLink& link, int error, const serial::SystemRoots& roots) {
    std::string reason = std::strerror(error);
    reason += ignoredAliasesHint(link);
    // Only one errno-specific hint is added; EACCES and EPERM both come from the device node's
    // permissions.
    if (error == EACCES || error == EPERM)
        reason += permissionHint(link.device);
    else if (error == ENOENT || error == ENOTDIR)
        reason += missingHint(link, roots);
    else if (error == ENXIO || error == ENODEV || error == EIO)
        reason += "; no serial port answers behind " + link.device + "; " + devicesNow(roots);
    else if (error == EBUSY)
        reason += "; another program holds " + link.device + " for itself: close it ('fuser -v " +
                  link.device + "' names it)";
    else
        reason += "; " + devicesNow(roots);
    return reason;
}

} // namespace driver
