/*
 * Stores the module's configuration image as a fixed-size file. encodeFlash lays out the magic,
 * the image with its signature bytes zeroed, and a CRC-32; decodeFlash checks these back before
 * returning the image. saveFlash writes the encoding through files::replaceFile. loadFlash reads
 * without blocking, refuses anything that is not a regular file, and sorts the result into Loaded,
 * Missing or Damaged. checkFlashFile and checkFlashDirectory vet a path up front, creating only
 * the XDG state directory when it is the one missing, and removeStaleTemporaries deletes leftover
 * temporaries whose process has died.
 */
#include "simulator/FlashFile.h"

#include "files/OutputFile.h"
#include "simulator/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace simulator {

namespace {

// Temporary names are the flash file's own name, this infix, then a process id;
// removeStaleTemporaries matches on that shape.
constexpr std::string_view kTemporaryInfix = ".tmp.";

// A bare name lives in "." and "/x" lives in "/", since substr(0, 0) would give an empty path.
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// $XDG_STATE_HOME/vord, else ~/.local/state/vord: where a user keeps the simulator's flash.
std::string stateDirectory() {
    // Only an absolute XDG_STATE_HOME counts, else HOME is used; with neither the result is empty,
    // which createIfStateDirectory takes as no state directory.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/')
        return std::string(state) + "/vord";
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.local/state/vord" : std::string();
}

// A lone "/" is kept as the root, while "a/b//" becomes "a/b".
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The XDG state directory is ours to create, each missing level private, as the XDG rules
// ask; any other missing directory is the user's mistake.
void createIfStateDirectory(const std::string& directory) {
    const std::string state = stateDirectory();
    // Trailing slashes are ignored, so "…/vord/" matches the state directory too.
    if (state.empty() || withoutTrailingSlashes(directory) != state)
        return;
    // Makes each level in turn, up to each slash after the first, then the whole path:
    // "/h/.local/state/vord" gives "/h", "/h/.local", "/h/.local/state", then
    // "/h/.local/state/vord". Existing levels are left as they are; any other failure stops
    // quietly and the caller's stat reports it.
    for (std::size_t slash = state.find('/', 1);; slash = state.find('/', slash + 1)) {
        const std::string level = state.substr(0, slash);
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            return;
        if (slash == std::string::npos)
            return;
    }
}

} // namespace

// Reflected CRC: each byte is XORed into the low end, then eight right shifts fold in the
// polynomial whenever a 1 bit drops out; it starts at all ones and is inverted at the end.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return ~crc;
}

std::vector<std::uint8_t> encodeFlash(const device::ConfigurationImage& image) {
    std::vector<std::uint8_t> contents(kFlashFileSize);
    std::copy(kFlashMagic.begin(), kFlashMagic.end(), contents.begin());
    const auto configuration = contents.begin() + kFlashMagic.size();
    std::copy(image.begin(), image.end(), configuration);
    // The signature bytes are stored as zero whatever the image holds, so a decoded image always
    // has them zero.
    std::fill_n(configuration + device::kFlashStoreSignatureOffset,
                device::kFlashStoreSignature.size(), 0);
    // The CRC covers magic and configuration but not itself, least significant byte first:
    // 0x12345678 is stored as 78 56 34 12.
    const std::size_t checked = kFlashFileSize - kFlashCrcLength;
    const std::uint32_t crc = crc32(std::span(contents).first(checked));
    for (std::size_t i = 0; i < kFlashCrcLength; ++i)
        contents[checked + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return contents;
}

com::Outcome<device::ConfigurationImage> decodeFlash(std::span<const std::uint8_t> contents) {
    // Size, then magic, then checksum: the first check that fails gives the reason.
    if (contents.size() != kFlashFileSize)
        return com::problem("wrong size " + std::to_string(contents.size()) + ", not " +
                            std::to_string(kFlashFileSize));
    if (!std::equal(kFlashMagic.begin(), kFlashMagic.end(), contents.begin(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }))
        return com::problem("wrong magic");
    const std::size_t checked = kFlashFileSize - kFlashCrcLength;
    std::uint32_t stored = 0;
    for (std::size_t i = 0; i < kFlashCrcLength; ++i)
        stored |= static_cast<std::uint32_t>(contents[checked + i]) << (8 * i);
    if (stored != crc32(contents.first(checked)))
        return com::problem("wrong checksum");
    device::ConfigurationImage image{};
    std::copy_n(contents.begin() + kFlashMagic.size(), image.size(), image.begin());
    return image;
}

com::Outcome<void> saveFlash(const std::string& path, const device::ConfigurationImage& image) {
    const auto contents = encodeFlash(image);
    const auto saved =
        files::replaceFile(path, {reinterpret_cast<const char*>(contents.data()), contents.size()});
    if (!saved)
        return com::problem(path + ": " + saved.problem());
    return {};
}

com::Outcome<void> checkFlashDirectory(const std::string& path) {
    // Created before the stat, so a missing state directory is not reported as missing.
    createIfStateDirectory(path);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return com::problem(failed("--flash " + path));
    if (!S_ISDIR(status.st_mode))
        return com::problem("--flash " + path + ": not a directory, as several modules need");
    return {};
}

com::Outcome<void> checkFlashFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISREG(status.st_mode))
            return {};
        const char* kind = S_ISDIR(status.st_mode)                              ? "a directory"
                           : S_ISFIFO(status.st_mode)                           ? "a FIFO"
                           : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "a device"
                           : S_ISSOCK(status.st_mode)                           ? "a socket"
                                                                                : "not a file";
        return com::problem("flash file " + path + " is " + kind + ", not a regular file");
    }
    // Only a missing path goes on to the directory check; any other stat failure is reported with
    // the system's reason.
    if (errno != ENOENT)
        return com::problem(failed("flash file " + path));
    const std::string directory = directoryOf(path);
    // A missing file is fine when its directory exists, perhaps just created as the state
    // directory.
    createIfStateDirectory(directory);
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return com::problem("flash file " + path + ": its directory " + directory +
                            " does not exist");
    return {};
}

void removeStaleTemporaries(const std::string& path) {
    const std::string directory = directoryOf(path);
    const auto slash = path.rfind('/');
    // The directory part is dropped: for "d/flash" the prefix is "flash.tmp.".
    const std::string prefix =
        (slash == std::string::npos ? path : path.substr(slash + 1)) + std::string(kTemporaryInfix);
    DIR* listing = ::opendir(directory.c_str());
    if (!listing)
        return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        char* end = nullptr;
        const long pid = std::strtol(digits.c_str(), &end, 10);
        // Only a rest of decimal digits with a positive value counts, so "flash.tmp.12x" is left
        // alone.
        if (digits.empty() || *end != '\0' || pid <= 0)
            continue;
        // Signal 0 only probes; only ESRCH, no such process, marks the file as orphaned, so one
        // owned by a live process of another user stays.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::unlinkat(::dirfd(listing), name.c_str(), 0);
    }
    ::closedir(listing);
}

FlashLoadResult loadFlash(const std::string& path, device::ConfigurationImage* image) {
    // Never blocks on a FIFO put there since the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing file is Missing; every other open failure is Damaged with the system's
        // reason.
        if (errno == ENOENT)
            return {FlashLoad::Missing, {}};
        return {FlashLoad::Damaged, failed(path)};
    }
    struct stat status {};
    // Checked on the open descriptor, so the file checked is the one read.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return {FlashLoad::Damaged, path + ": not a regular file"};
    }
    std::vector<std::uint8_t> contents;
    std::uint8_t buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Built before close so that failed() sees the read's errno, not one close may set.
            FlashLoadResult unread{FlashLoad::Damaged, failed(path)};
            ::close(fd);
            return unread;
        }
        if (n == 0)
            break;
        contents.insert(contents.end(), buffer, buffer + n);
        // A much larger file is damaged anyway; do not read all of it.
        if (contents.size() > kFlashFileSize)
            break;
    }
    ::close(fd);
    const auto decoded = decodeFlash(contents);
    // `image` is left untouched unless the contents decode whole.
    if (!decoded)
        return {FlashLoad::Damaged, path + ": " + decoded.problem()};
    *image = *decoded;
    return {FlashLoad::Loaded, {}};
}

} // namespace simulator
