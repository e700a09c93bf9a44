/*
 * Writes and reads the on-disk journal of an apply. journalText turns a JournalRecord into TOML,
 * and parseJournal/readJournal read it back, checking each key's type and every module's before
 * bytes. makeJournalDirectory claims a fresh directory under the journals root, or links a given
 * one from there. unfinishedJournals scans that root for a cabinet's journals whose steps log has
 * neither "done" nor "undone", using journalState to replay steps.log into per-tag sets.
 * WriteProtocol appends step lines under one mutex while its own thread batches fdatasync calls,
 * and the appended_/synced_ counters let a durable append wait for its own line.
 */
#include "commission/Journal.h"

#include "device/Blocks.h"
#include "files/OutputFile.h"
#include "files/WholeFile.h"
#include "plan/Cabinet.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace commission {

namespace {

// A TOML basic string.
std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
    // Each byte becomes two uppercase hex digits, with single spaces between them: {0x0A, 0xFF}
    // gives "0A FF", and an empty vector gives an empty string.
    std::string text;
    for (const std::uint8_t byte : bytes) {
        char pair[4];
        // Four chars hold the two digits and the terminator.
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += (text.empty() ? "" : " ") + std::string(pair);
    }
    return text;
}

// The inverse of hexBytes: whitespace-separated tokens that must each be exactly two hex digits,
// so "0a ff" gives {0x0A, 0xFF} and "0AF" gives nullopt; empty text gives an empty vector, which
// parseJournal then rejects by its length.
std::optional<std::vector<std::uint8_t>> bytesOfHex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::istringstream in{std::string(text)};
    for (std::string pair; in >> pair;) {
        if (pair.size() != 2 || !std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return std::nullopt;
        // Both characters were checked as hex digits, so stoi in base 16 cannot throw here.
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(pair, nullptr, 16)));
    }
    return bytes;
}

com::Outcome<std::string> readWhole(const std::string& path) {
    auto content = files::readWhole(path);
    if (!content)
        return com::problem("cannot read " + path + ": " + content.problem());
    return content;
}

// Each missing directory of `path` made 0700, as the state directory's own rule asks.
com::Outcome<void> makeDirectories(const std::string& path) {
    // Each pass cuts the path at the next slash after `at`. For "/a/b": find('/', 1) is 2, so "/a"
    // is made; then find('/', 3) is npos, so "/a/b" is made and `at` becomes npos, ending the
    // loop. A trailing slash yields one extra prefix, which just hits EEXIST.
    std::string prefix;
    std::size_t at = 0;
    while (at != std::string::npos) {
        const auto slash = path.find('/', at + 1);
        prefix = path.substr(0, slash);
        at = slash;
        if (prefix.empty())
            continue;
        // EEXIST is accepted for parents that already exist; mkdir leaves an existing directory's
        // mode as it is.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return com::problem("cannot make " + prefix + ": " + std::strerror(errno));
    }
    // EEXIST also covers a plain file of that name, so the final stat makes sure the whole path
    // really is a directory.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return com::problem("cannot make " + path + ": it is not a directory");
    return {};
}

} // namespace

// Keys come in a fixed order, booleans as TOML literals, and before_bytes as a quoted hex string;
// parseJournal reads back exactly these keys.
std::string journalText(const JournalRecord& record) {
    std::string text = "# What vordctl apply found and did; apply --resume and undo read it "
                       "(docs/apply.md).\n";
    text += "cabinet = " + plan::tomlString(record.cabinet) + "\n";
    text += "when = " + plan::tomlString(record.when) + "\n";
    text += std::string("flash = ") + (record.flash ? "true" : "false") + "\n";
    text +=
        std::string("allow_line_change = ") + (record.allowLineChange ? "true" : "false") + "\n";
    for (const JournalModule& m : record.modules) {
        text += "\n[[modules]]\n";
        text += "tag = " + plan::tomlString(m.tag) + "\n";
        text += "bus = " + plan::tomlString(m.bus) + "\n";
        text += "connection = " + plan::tomlString(m.connection) + "\n";
        text += "address = " + std::to_string(m.address) + "\n";
        text += "before = " + plan::tomlString(m.before) + "\n";
        text += "target = " + plan::tomlString(m.target) + "\n";
        text += std::string("differs = ") + (m.differs ? "true" : "false") + "\n";
        text += std::string("line_change = ") + (m.lineChange ? "true" : "false") + "\n";
        text += "before_bytes = " + plan::tomlString(hexBytes(m.beforeBytes)) + "\n";
    }
    return text;
}

com::Outcome<JournalRecord> parseJournal(std::string_view content, const std::string& path) {
    toml::table table;
    try {
        // Parse errors are reported as "PATH:LINE: description", using the line where the bad
        // source begins.
        table = toml::parse(content, path);
    } catch (const toml::parse_error& error) {
        return com::problem(path + ":" + std::to_string(error.source().begin.line) + ": " +
                            std::string(error.description()));
    }
    JournalRecord record;
    std::string missing;
    // Reads `key` as the type of its destination, so a wrong type counts as missing. Only the
    // first missing key is kept, so the message names one key, and each field that is missing
    // keeps its default.
    const auto need = [&](const toml::node_view<toml::node>& node, const char* key, auto& into) {
        using Type = std::remove_reference_t<decltype(into)>;
        if (const auto value = node[key].template value<Type>())
            into = *value;
        else if (missing.empty())
            missing = key;
    };
    const auto top = toml::node_view<toml::node>(table);
    need(top, "cabinet", record.cabinet);
    need(top, "when", record.when);
    need(top, "flash", record.flash);
    need(top, "allow_line_change", record.allowLineChange);
    // `modules` must be an array; an empty one is accepted and gives no modules.
    toml::array* modules = table["modules"].as_array();
    if (!modules && missing.empty())
        missing = "modules";
    for (std::size_t i = 0; modules && i < modules->size(); ++i) {
        const auto module = toml::node_view<toml::node>(modules->get(i));
        JournalModule m;
        std::string bytes;
        // TOML integers are 64-bit, so the address is read as int64_t and narrowed to int below.
        std::int64_t address = 0;
        need(module, "tag", m.tag);
        need(module, "bus", m.bus);
        need(module, "connection", m.connection);
        need(module, "address", address);
        need(module, "before", m.before);
        need(module, "target", m.target);
        need(module, "differs", m.differs);
        need(module, "line_change", m.lineChange);
        need(module, "before_bytes", bytes);
        m.address = static_cast<int>(address);
        const auto parsed = bytesOfHex(bytes);
        // The length is checked only while nothing is missing, so a missing key is reported ahead
        // of bad bytes. A missing before_bytes leaves `bytes` empty, which yields an empty vector
        // here.
        if (missing.empty() && (!parsed || parsed->size() != static_cast<std::size_t>(
                                                                 device::kConfigurationReadLength)))
            return com::problem(path + ": module " + m.tag + ": before_bytes is not " +
                                std::to_string(device::kConfigurationReadLength) + " bytes in hex");
        if (parsed)
            m.beforeBytes = *parsed;
        record.modules.push_back(std::move(m));
    }
    // The missing-key check waits until after the loop so that the first gap, at top level or in
    // any module, is the one named.
    if (!missing.empty())
        return com::problem(path + ": '" + missing + "' is missing or of another type");
    return record;
}

com::Outcome<JournalRecord> readJournal(const std::string& directory) {
    const std::string path = directory + "/" + std::string(kJournalFile);
    // A missing or unreadable journal.toml ends up with the note that such a directory holds no
    // journal.
    const auto content = readWhole(path);
    if (!content)
        return com::problem(content.problem() + "; a journal holds it, and a directory without "
                                                "it holds none (no module was written for it)");
    return parseJournal(*content, path);
}

std::string moduleFileName(std::size_t index, const std::string& tag) {
    char number[16];
    // Index 0 becomes "01-", and numbers keep at least two digits; with tag "pump A/1" the name is
    // "01-pump_A_1.conf".
    std::snprintf(number, sizeof number, "%02zu-", index + 1);
    std::string name = number;
    for (const char c : tag)
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'
                    ? c
                    : '_';
    return name + ".conf";
}

std::string journalsRoot() {
    // XDG_STATE_HOME counts only when it is absolute. Otherwise a non-empty HOME is used, then the
    // password entry's home. If both fail, home stays empty and the result is
    // "/.local/state/vord/journals".
    const char* state = std::getenv("XDG_STATE_HOME");
    // The base directory rules ignore a relative path.
    if (state && state[0] == '/')
        return std::string(state) + "/vord/journals";
    std::string home;
    if (const char* variable = std::getenv("HOME"); variable && *variable)
        home = variable;
    else if (const passwd* user = ::getpwuid(::getuid()))
        home = user->pw_dir;
    return home + "/.local/state/vord/journals";
}

std::string givenJournalProblem(const std::string& given) {
    // The error_code overloads make failures return false rather than throw; an empty result means
    // `given` may be used.
    std::error_code error;
    if (!std::filesystem::exists(given, error))
        return {};
    if (!std::filesystem::is_directory(given, error))
        return given + " is not a directory";
    if (!std::filesystem::is_empty(given, error))
        return given + " is not empty; a journal takes a new or empty directory";
    return {};
}

com::Outcome<std::string> makeJournalDirectory(const std::string& given, const std::string& root,
                                               const std::string& stem, const std::string& stamp,
                                               bool* created) {
    *created = false;
    // A given directory is made only if absent, and *created says so. A link named
    // ROOT/STEM-STAMP, then STEM-STAMP-2 and so on on EEXIST, points at it, but `given` itself is
    // returned.
    if (!given.empty()) {
        std::error_code error;
        if (!std::filesystem::exists(given, error)) {
            if (const auto made = makeDirectories(given); !made)
                return com::problem(made.problem());
            *created = true;
        }
        // A link to it among the others, so that the next apply of the cabinet finds it
        // unfinished wherever it lies.
        if (const auto made = makeDirectories(root); !made)
            return com::problem(made.problem());
        // An absolute target keeps the link valid whatever the working directory.
        const auto target = std::filesystem::absolute(given, error);
        for (int n = 1;; ++n) {
            const std::string link =
                root + "/" + stem + "-" + stamp + (n == 1 ? "" : "-" + std::to_string(n));
            if (::symlink(target.c_str(), link.c_str()) == 0) {
                // On disk before the first write, as the journal itself is.
                const int parent = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                // Syncing the root directory makes the new link entry itself durable.
                const bool synced = parent >= 0 && ::fsync(parent) == 0;
                // errno is taken before close can change it; when open failed, it holds open's
                // reason.
                const std::string reason = std::strerror(errno);
                if (parent >= 0)
                    ::close(parent);
                if (!synced)
                    return com::problem("cannot sync " + root + ": " + reason);
                return given;
            }
            if (errno != EEXIST)
                return com::problem("cannot link " + link +
                                    " to the journal: " + std::strerror(errno));
        }
    }
    // mkdir is the claim on a name: on EEXIST the next suffix is tried, so ROOT/rack-S taken leads
    // to ROOT/rack-S-2, and two runs never share one directory.
    if (const auto made = makeDirectories(root); !made)
        return com::problem(made.problem());
    for (int n = 1;; ++n) {
        const std::string path =
            root + "/" + stem + "-" + stamp + (n == 1 ? "" : "-" + std::to_string(n));
        if (::mkdir(path.c_str(), 0700) == 0) {
            *created = true;
            return path;
        }
        if (errno != EEXIST)
            return com::problem("cannot make " + path + ": " + std::strerror(errno));
    }
}

JournalState journalState(std::string_view steps, const std::vector<std::string>& tags) {
    enum class Kind { Writing, Written, Verified, Undone };
    // Maps each exact step text to its kind and to a pointer into `tags`, valid only during this
    // call; std::less<> allows lookup by string_view without copying the line.
    std::map<std::string, std::pair<Kind, const std::string*>, std::less<>> meaning;
    for (const std::string& tag : tags) {
        meaning["writing " + tag] = {Kind::Writing, &tag};
        meaning["written " + tag] = {Kind::Written, &tag};
        meaning["verified " + tag] = {Kind::Verified, &tag};
        meaning["undone " + tag] = {Kind::Undone, &tag};
    }
    JournalState state;
    while (!steps.empty()) {
        const auto end = steps.find('\n');
        // A last line with no newline is dropped, as are lines for unknown tags and "failed"
        // lines.
        if (end == std::string_view::npos)
            break; // cut short: the step it names did not complete
        const std::string_view line = steps.substr(0, end);
        steps.remove_prefix(end + 1);
        if (line == "done") {
            state.done = true;
            continue;
        }
        if (line == "undone") {
            state.undoneAll = true;
            continue;
        }
        const auto found = meaning.find(line);
        if (found == meaning.end())
            continue;
        const std::string& tag = *found->second.second;
        switch (found->second.first) {
        case Kind::Writing:
            state.writing.insert(tag);
            break;
        case Kind::Written:
            state.written.insert(tag);
            break;
        // Verified and undone exclude each other and the later line wins, so "verified A", then
        // "undone A" leaves A only in undone; writing and written are never removed.
        case Kind::Verified:
            state.verified.insert(tag);
            state.undone.erase(tag);
            break;
        case Kind::Undone:
            state.undone.insert(tag);
            state.verified.erase(tag);
            break;
        }
    }
    return state;
}

com::Outcome<JournalState> readJournalState(const std::string& directory,
                                            const JournalRecord& record) {
    const std::string path = directory + "/" + std::string(kStepsFile);
    std::string steps;
    // A missing steps.log reads as an empty log, meaning no step yet; an unreadable one is an
    // error.
    if (::access(path.c_str(), F_OK) == 0) {
        auto content = readWhole(path);
        if (!content)
            return com::problem(content.problem());
        steps = std::move(*content);
    }
    std::vector<std::string> tags;
    for (const auto& m : record.modules)
        tags.push_back(m.tag);
    return journalState(steps, tags);
}

std::vector<std::string> unfinishedJournals(const std::string& root, const std::string& cabinet) {
    std::vector<std::string> found;
    std::error_code error;
    // The error_code form makes a missing root give an empty list rather than throw.
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        if (!entry.is_directory(error))
            continue;
        // A journal kept elsewhere is linked from here; it is named where it lies.
        const auto real = std::filesystem::canonical(entry.path(), error);
        const std::string directory = error ? entry.path().string() : real.string();
        if (std::find(found.begin(), found.end(), directory) != found.end())
            continue;
        const auto record = readJournal(directory);
        // Unreadable journals and those of other cabinets are skipped, but a journal whose steps
        // cannot be read counts as unfinished.
        if (!record || record->cabinet != cabinet)
            continue;
        const auto state = readJournalState(directory, *record);
        if (!state || !state->finished())
            found.push_back(directory);
    }
    std::sort(found.begin(), found.end());
    return found;
}

files::LockTry holdCabinet(const std::string& cabinet) {
    // The lock is keyed by the text "cabinet " followed by the path, so the path must be given the
    // same way each time.
    return files::tryLock("cabinet " + cabinet);
}

com::Outcome<std::unique_ptr<WriteProtocol>> WriteProtocol::open(const std::string& directory) {
    const std::string path = directory + "/" + std::string(kStepsFile);
    const auto opened = files::openForAppending(path);
    if (!opened)
        return com::problem(opened.problem());
    const int fd = *opened;
    // A non-blocking exclusive flock: EWOULDBLOCK means another process holds this log. On every
    // failure path the fd is closed before returning.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        ::close(fd);
        if (reason == EWOULDBLOCK)
            return com::problem("the journal " + directory + " is in use by another vordctl");
        return com::problem("cannot lock " + path + ": " + std::strerror(reason));
    }
    // The log's own name must outlast a power cut as its lines do.
    const int parent = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = parent >= 0 && ::fsync(parent) == 0;
    const int reason = errno;
    if (parent >= 0)
        ::close(parent);
    if (!synced) {
        ::close(fd);
        return com::problem("cannot sync " + directory + ": " + std::strerror(reason));
    }
    // The constructor is private, so the object is made with new rather than make_unique.
    return std::unique_ptr<WriteProtocol>(new WriteProtocol(fd, path));
}

WriteProtocol::WriteProtocol(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), flusher_([this] { flushLoop(); }) {}

WriteProtocol::~WriteProtocol() {
    {
        const std::lock_guard lock(mutex_);
        // closing_ is set under the mutex so flushLoop cannot miss it between its check and its
        // wait.
        closing_ = true;
    }
    changed_.notify_all();
    // flushLoop returns only once everything appended is synced, or after a failure, so the fd is
    // closed only after the last sync.
    flusher_.join();
    ::close(fd_);
}

com::Outcome<void> WriteProtocol::append(const std::string& line, bool durable) {
    // Writing under the mutex keeps lines from different threads from interleaving. After the
    // first failure, every call returns that same reason.
    std::unique_lock lock(mutex_);
    if (!failure_.empty())
        return com::problem(failure_);
    // One write of the whole line: a crash leaves it whole or without its newline.
    if (!files::writeAll(fd_, line + "\n")) {
        failure_ = "cannot write " + path_ + ": " + std::strerror(errno);
        changed_.notify_all();
        return com::problem(failure_);
    }
    const long mine = ++appended_;
    changed_.notify_all();
    if (!durable)
        return {};
    changed_.wait(lock, [&] { return synced_ >= mine || !failure_.empty(); });
    // A wake caused by failure fails only if this line was not yet covered by a sync.
    if (synced_ < mine)
        return com::problem(failure_);
    return {};
}

com::Outcome<void> WriteProtocol::writing(const std::string& tag) {
    return append("writing " + tag, true);
}

void WriteProtocol::written(const std::string& tag) {
    (void)append("written " + tag, false);
}

void WriteProtocol::verified(const std::string& tag) {
    (void)append("verified " + tag, false);
}

void WriteProtocol::failed(const std::string& tag, const std::string& why) {
    // Bytes below 0x20, newlines included, become spaces so the reason cannot split into further
    // step lines.
    std::string line = why;
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    (void)append("failed " + tag + ": " + line, false);
}

void WriteProtocol::undone(const std::string& tag) {
    (void)append("undone " + tag, false);
}

com::Outcome<void> WriteProtocol::done() {
    // journalState takes "done" and "undone" only as whole lines, apart from "undone TAG".
    return append("done", true);
}

com::Outcome<void> WriteProtocol::undoneAll() {
    return append("undone", true);
}

void WriteProtocol::flushLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock,
                      [this] { return appended_ > synced_ || closing_ || !failure_.empty(); });
        if (!failure_.empty() || (closing_ && appended_ == synced_))
            return;
        // The count is taken before unlocking; lines appended during the sync have higher numbers
        // and wait for the next round.
        const long upTo = appended_;
        lock.unlock();
        // Every line appended meanwhile waits for the next sync; one sync serves them all.
        const bool synced = ::fdatasync(fd_) == 0;
        const int reason = errno;
        lock.lock();
        if (!synced)
            failure_ = "cannot sync " + path_ + ": " + std::strerror(reason);
        else
            synced_ = upTo;
        changed_.notify_all();
    }
}

} // namespace commission
