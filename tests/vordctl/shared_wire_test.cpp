// The shared RS-485 line end to end, with the simulator's own counts of what each talker wrote as
// the referee: a listener on a hub endpoint decodes the foreign master's exchanges and writes
// nothing; every job that sends finds the polled line and sends nothing; a killed apply's late
// answer is waited out by the next one.

#include "ChildProcess.h"
#include "SimulatorProcess.h"
#include "TextFiles.h"
#include "VordctlRun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::readText;
using testing_support::runVordctl;
using testing_support::SimulatorProcess;
using testing_support::Spawn;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

const std::vector<int> kUnits = {3, 7};
const std::string kPolled = "read 2@3,7 every 50ms";

// One exchange line of `vordctl listen --json`, the parts the tests compare.
struct Heard {
    int unit = -1;
    bool request = false;  // its request was heard
    bool answered = false; // a good answer, no exception
    std::string block;
    std::string values; // "AD0=0 AD1=1 ..."
};

std::optional<Heard> heardOf(const std::string& line) {
    if (line.find("{\"type\": \"exchange\"") != 0)
        return std::nullopt;
    Heard heard;
    std::smatch match;
    if (std::regex_search(line, match, std::regex(R"rx("unit": (\d+))rx")))
        heard.unit = std::stoi(match[1]);
    if (std::regex_search(line, match, std::regex(R"rx("block": "([a-z]+)")rx")))
        heard.block = match[1];
    heard.answered = line.find("\"result\": \"answer\"") != std::string::npos;
    heard.request = line.find("\"request\": \"\"") == std::string::npos;
    const auto open = line.find("\"values\": {");
    const auto close = line.find('}', open);
    const std::string values = line.substr(open, close - open);
    const std::regex value(R"rx("(\w+)": "([^"]*)")rx");
    for (auto it = std::sregex_iterator(values.begin(), values.end(), value);
         it != std::sregex_iterator(); ++it)
        heard.values += (heard.values.empty() ? "" : " ") + (*it)[1].str() + "=" + (*it)[2].str();
    return heard;
}

std::vector<Heard> heardIn(const std::string& out) {
    std::vector<Heard> all;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (const auto heard = heardOf(line))
            all.push_back(*heard);
    return all;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find("\n" + from + "\n");
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at + 1, from.size(), to);
}

// Modules 3 and 7 on a shared line of three endpoints (0 for the jobs, 1 for a listener, 2 for
// stray bytes), served over TCP as well so that the test sees the modules off the line.
class SharedWire : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_STATE_HOME", directory.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    void start(const std::vector<std::string>& more) {
        std::vector<std::string> arguments = {"--hub", "2", "--tcp", "0", "--address", "3,7"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        bus.emplace(arguments);
        ASSERT_TRUE(bus->ready()) << bus->errors();
    }
    std::string endpoint(int k) const {
        return k == 0 ? bus->pty() : bus->announced("endpoint " + std::to_string(k));
    }
    std::string serial(const std::string& setting = "38400/8/2") const {
        return "serialPort:" + endpoint(0) + "/" + setting;
    }
    std::string tcp() const { return "tcp:127.0.0.1:" + std::to_string(bus->tcpPort()); }

    // A configuration read from module 3, and a cabinet of modules 3 and 7 on endpoint 0 that
    // gives both `fields` (the file as read when empty); with `units` none, the bus alone.
    std::string cabinet(const std::string& setting = "38400/8/2",
                        const std::function<std::string(std::string)>& fields = {},
                        const std::vector<int>& units = kUnits) {
        const std::string read = directory.file("read.conf");
        EXPECT_EQ(runVordctl({"-c", tcp(), "-a", "3", "read", "-o", read}).status, 0);
        writeText(configuration, fields ? fields(readText(read)) : readText(read));
        std::string text =
            "name = \"shared\"\n[buses.line-1]\nconnection = \"" + serial(setting) + "\"\n";
        for (const int unit : units)
            text += "[[modules]]\ntag = \"X" + std::to_string(unit) +
                    "\"\nbus = \"line-1\"\naddress = " + std::to_string(unit) +
                    "\nconfiguration = \"" + configuration + "\"\n";
        const std::string path = directory.file("cabinet.toml");
        writeText(path, text);
        return path;
    }

    TempDir directory;
    std::string configuration = directory.file("module.conf");
    std::optional<SimulatorProcess> bus;
};

TEST_F(SharedWire, AListenerDecodesEveryPolledUnitsInputsAndWritesNothing) {
    start({"--poll", kPolled});
    ASSERT_EQ(runVordctl({"-c", tcp(), "-a", "7", "outputs", "1", "2", "3", "4", "5", "6"}).status,
              0);
    std::map<int, std::string> inputs; // as the module gives them off the line
    for (const int unit : kUnits) {
        const auto ran = runVordctl({"-c", tcp(), "-a", std::to_string(unit), "inputs"});
        ASSERT_EQ(ran.status, 0) << ran.err;
        inputs[unit] = std::regex_replace(ran.out, std::regex(" = "), "=");
        inputs[unit] = std::regex_replace(inputs[unit], std::regex("\n(.)"), " $1");
        inputs[unit].pop_back();
    }
    ASSERT_NE(inputs[3], inputs[7]);

    const auto ran = runVordctl({"listen", endpoint(1), "--seconds", "3", "--json"});
    const auto writes = bus->stopAndCountWrites(SIGTERM);
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::map<int, int> decoded;
    for (const Heard& h : heardIn(ran.out)) {
        if (!h.answered || !h.request) // an answer alone, if listening began after its request
            continue;
        SCOPED_TRACE(h.unit);
        EXPECT_EQ(h.block, "inputs");
        EXPECT_EQ(h.values, inputs[h.unit]);
        ++decoded[h.unit];
    }
    for (const int unit : kUnits)
        EXPECT_GE(decoded[unit], 25) << "unit " << unit << "\n" << ran.out;
    EXPECT_EQ(writes.at("endpoint 1"), 0);
    EXPECT_GT(writes.at("poller"), 0);
}

// A stray byte that overlaps a frame on the wire garbles it for everyone; one that falls between
// frames, in the same chunk as them, must cost the listener nothing.
TEST_F(SharedWire, StrayBytesInChunksCostTheListenerNoFrameThePollerGotAnswered) {
    start({"--chunk", "20", "--poll", kPolled});
    Spawn spawn;
    spawn.arguments = {VORDCTL_EXECUTABLE, "listen", endpoint(1), "--json"};
    spawn.readOutput = true;
    Child listener(spawn);
    ASSERT_TRUE(listener.started());
    std::vector<std::string> lines;
    const auto exchanges = [&](std::size_t n) {
        for (std::size_t heard = 0; heard < n;) {
            const auto line = listener.outputLine(10s);
            if (!line)
                return false;
            lines.push_back(*line);
            heard += heardOf(*line) ? 1 : 0;
        }
        return true;
    };
    ASSERT_TRUE(exchanges(1)); // it listens

    const int stray = ::open(endpoint(2).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(stray, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(stray, &raw), 0);
    ::cfmakeraw(&raw);
    raw.c_cflag |= CSTOPB;
    ::cfsetspeed(&raw, B38400);
    ASSERT_EQ(::tcsetattr(stray, TCSANOW, &raw), 0);
    constexpr int kStrayBytes = 4;
    for (int k = 0; k < kStrayBytes; ++k) {
        // About a second of traffic between two stray bytes.
        ASSERT_TRUE(exchanges(20));
        const std::uint8_t byte = 0x5A;
        ASSERT_EQ(::write(stray, &byte, 1), 1);
    }
    ASSERT_TRUE(exchanges(20));
    const auto writes = bus->stopAndCountWrites(SIGTERM);
    while (const auto line = listener.outputLine(10s))
        lines.push_back(*line);
    listener.finish(SIGTERM);
    ::close(stray);

    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    long requests = 0, answers = 0, answersAlone = 0;
    for (const Heard& h : heardIn(out)) {
        requests += h.request ? 1 : 0;
        answers += h.answered ? 1 : 0;
        answersAlone += h.answered && !h.request ? 1 : 0;
    }
    EXPECT_EQ(writes.at("endpoint 1"), 0);
    EXPECT_EQ(writes.at("endpoint 2"), kStrayBytes);
    // The poller's requests the listener did not hear came before it listened or after it
    // stopped; every other good answer it decoded (but the last, which may still have been held
    // in the listener's chunk when the simulator ended), and none that the poller did not get.
    const long unheard = writes.at("poller requests") - requests;
    EXPECT_GE(answers, writes.at("poller answers") - unheard - 1) << out;
    EXPECT_LE(answers, writes.at("poller answers")) << out;
    // Only an answer whose request came before listening began goes alone.
    EXPECT_LE(answersAlone, 1) << out;
}

TEST_F(SharedWire, DetectNamesTheSettingOfAPolledBusAndItsUnits) {
    start({"--line", "9600/8/1/O", "--poll", kPolled});
    const auto ran =
        runVordctl({"listen", endpoint(1), "--detect", "--settings", "9600", "--dwell", "800"});
    const auto writes = bus->stopAndCountWrites(SIGTERM);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "9600/8/1/O (stop bits 1 or 2): units 3, 7 polled\n") << ran.err;
    EXPECT_EQ(writes.at("endpoint 1"), 0);
}

// Each job that sends on endpoint 0: against the polled line it sends nothing and says who
// polls (status 1); against the same bus with nobody polling it goes ahead (status 0).
TEST_F(SharedWire, EveryJobThatSendsLeavesAPolledLineAloneAndGoesAheadOnAQuietOne) {
    struct Job {
        std::string name;
        std::function<std::vector<std::string>()> arguments;
        // Whether it is run on the quiet line too: a sweep of every address is too long here.
        bool quietToo = true;
    };
    const std::string page = directory.file("record.html");
    const std::vector<Job> jobs = {
        {"find",
         [&] {
             return std::vector<std::string>{"find", "--listen",   "300",
                                             "-c",   serial(),     "--units",
                                             "3-7",  "--settings", "38400/8/2"};
         }},
        {"scan",
         [&] {
             return std::vector<std::string>{"scan",   "--listen", "300", "--timeout", "300", "-c",
                                             serial(), "--from",   "3",   "--to",      "7"};
         }},
        {"audit",
         [&] {
             return std::vector<std::string>{"audit", "--listen", "300", cabinet()};
         }},
        {"audit --scan of a bus without modules",
         [&] {
             return std::vector<std::string>{"audit", "--scan", "--listen", "300",
                                             cabinet("38400/8/2", {}, {})};
         },
         false},
        {"apply",
         [&] {
             return std::vector<std::string>{"apply", "--listen", "300", cabinet()};
         }},
        {"record",
         [&] {
             return std::vector<std::string>{"record", "--listen", "300",       cabinet(),
                                             "-o",     page,       "--seconds", "1"};
         }},
        {"clone",
         [&] {
             cabinet(); // for its configuration file
             return std::vector<std::string>{"clone",  "--listen",    "300", "-c",
                                             serial(), configuration, "3",   "7"};
         }},
    };
    for (const Job& job : jobs) {
        for (const bool polled : {true, false}) {
            if (!polled && !job.quietToo)
                continue;
            SCOPED_TRACE(job.name + (polled ? " on a polled line" : " on a quiet line"));
            std::filesystem::remove(page);
            start(polled ? std::vector<std::string>{"--poll", kPolled}
                         : std::vector<std::string>{});
            const auto ran = runVordctl(job.arguments());
            const auto writes = bus->stopAndCountWrites(SIGTERM);
            if (polled) {
                EXPECT_EQ(ran.status, 1) << ran.err << ran.out;
                EXPECT_NE(
                    ran.err.find("another master is polling units 3, 7 on " + endpoint(0) + " ("),
                    std::string::npos)
                    << ran.err << ran.out;
                EXPECT_NE(ran.err.find(" requests in 300 ms); nothing was sent; stop it, or watch "
                                       "the bus with 'vordctl listen'"),
                          std::string::npos)
                    << ran.err;
                EXPECT_EQ(writes.at("endpoint 0"), 0);
                EXPECT_FALSE(std::filesystem::exists(page));
            } else {
                EXPECT_EQ(ran.status, 0) << ran.err << ran.out;
                EXPECT_GT(writes.at("endpoint 0"), 0);
            }
        }
    }
}

// An apply killed with its write on the line leaves the modules' late answer to it; the
// resume's default window hears it out as no master's, then finishes (with --listen 0 it meets
// that answer and fails).
TEST_F(SharedWire, AResumeRightAfterAnApplyKilledMidWriteWaitsOutItsLateAnswer) {
    start({"--trace"});
    const std::string plan = cabinet("9600/8/2", [](std::string text) {
        return replaced(text, "comtout = 1000", "comtout = 500");
    });
    Spawn spawn;
    spawn.arguments = {VORDCTL_EXECUTABLE, "apply", plan};
    spawn.environment = {"XDG_STATE_HOME=" + directory.path()};
    Child apply(spawn);
    ASSERT_TRUE(apply.started());
    const std::regex write(R"(endpoint 0 wrote 0[37] 10 )");
    bool writing = false;
    while (!writing)
        if (const auto line = bus->nextLine(10s))
            writing = std::regex_search(*line, write);
        else
            break;
    ASSERT_TRUE(writing) << bus->errors();
    ::kill(apply.pid(), SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(apply.finish()));

    std::string journal;
    for (const auto& entry : std::filesystem::directory_iterator(directory.file("vord/journals")))
        journal = entry.path().string();
    ASSERT_FALSE(journal.empty());
    ::unsetenv("VORD_LISTEN");
    const auto resume = runVordctl({"apply", "--resume", journal});
    ::setenv("VORD_LISTEN", "0", 1);
    EXPECT_EQ(resume.status, 0) << resume.err << resume.out;
    const auto audit = runVordctl({"audit", plan});
    EXPECT_EQ(audit.status, 0) << audit.err << audit.out;
}

} // namespace
