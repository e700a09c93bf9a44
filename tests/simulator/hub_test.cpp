// The simulator's pseudo-terminals as adapters on one RS-485 pair (--hub, --echo, --chunk), end
// to end: the real simulator, clients on its terminals, and its report of what each wrote.

#include "SimulatorProcess.h"
#include "modbus/Frame.h"
#include "simulator/LineSetting.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using simulator::LineSetting;
using testing_support::SimulatorProcess;

namespace {

using Bytes = std::vector<std::uint8_t>;

// 38400 baud, 8 data bits, 2 stop bits and no parity: the setting each Endpoint uses unless it is
// given another.
constexpr LineSetting kBus{38400, 8, 2, 'N'};

// Appends the CRC-16 low byte first, then the high byte, so every frame built here is 2 bytes
// longer.
Bytes sealed(Bytes frame) {
    const auto crc = modbus::crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// Unit 1, the first two output registers, and the module's answer: they are zero at the start.
const Bytes kRequest = sealed({1, 0x03, 0x0B, 0xB8, 0x00, 0x02});
// Unit 1, function 3, a byte count of 4, four zero bytes and the CRC: 9 bytes, which is the
// "modules" count expected below. kRequest is 8 bytes.
const Bytes kAnswer = sealed({1, 0x03, 0x04, 0, 0, 0, 0});

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A client's end of one of the simulator's terminals, set as the driver sets a line.
class Endpoint {
public:
    // Non-blocking, so every read goes through poll and a silent terminal cannot hang the test.
    explicit Endpoint(const std::string& path, const LineSetting& line = kBus)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        termios settings{};
        // When opening or reading the settings fails, set_ stays false and open() reports the
        // endpoint as unusable.
        if (fd_ < 0 || ::tcgetattr(fd_, &settings) != 0)
            return;
        ::cfmakeraw(&settings);
        ::cfsetspeed(&settings, line.baud == 1200 ? B1200 : line.baud == 9600 ? B9600 : B38400);
        // The stop-bit and parity flags are cleared first, so only the requested ones are set. Any
        // parity letter other than 'N' or 'O' gives even parity.
        settings.c_cflag = (settings.c_cflag & ~(CSTOPB | PARENB | PARODD)) |
                           (line.stopBits == 2 ? CSTOPB : 0) |
                           (line.parity == 'N'   ? 0
                            : line.parity == 'O' ? PARENB | PARODD
                                                 : PARENB);
        // Input parity checking is turned on only when the line has parity.
        settings.c_iflag = line.parity == 'N' ? 0 : INPCK;
        set_ = ::tcsetattr(fd_, TCSANOW, &settings) == 0;
    }
    ~Endpoint() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    bool open() const { return fd_ >= 0 && set_; }
    bool write(const Bytes& bytes) const {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // What one read takes once the terminal is readable within `timeout`; empty when it is not.
    Bytes readOnce(std::chrono::milliseconds timeout) const {
        pollfd watched{fd_, POLLIN, 0};
        // poll returns 1 only when the terminal is readable; a timeout (0) or an error (-1) gives
        // an empty result.
        if (::poll(&watched, 1, static_cast<int>(timeout.count())) != 1)
            return {};
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        // On a non-blocking descriptor a failed read (-1) or end of input (0) also gives an empty
        // result.
        return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
    }
    // `count` bytes, or fewer when no more come within a few seconds.
    Bytes read(std::size_t count) const {
        Bytes got;
        while (got.size() < count) {
            // Each wait lasts up to 5 s, so a stalled sender ends the loop. The last read may
            // bring more than `count` bytes.
            const Bytes more = readOnce(std::chrono::seconds(5));
            if (more.empty())
                break;
            got.insert(got.end(), more.begin(), more.end());
        }
        return got;
    }
    // Nothing more is waiting: what the simulator sent has all been read.
    bool drained() const { return readOnce(std::chrono::milliseconds(0)).empty(); }

private:
    int fd_;
    bool set_ = false;
};

// Endpoint 0 is the simulator's main terminal; each other endpoint is found through its "endpoint
// N" announcement.
std::string endpointPath(const SimulatorProcess& process, int endpoint) {
    return endpoint == 0 ? process.pty()
                         : process.announced("endpoint " + std::to_string(endpoint));
}

// errno still holds the failure from open or tcsetattr, so the message names it.
#define ASSERT_OPEN(endpoint) ASSERT_TRUE((endpoint).open()) << std::strerror(errno)

} // namespace

TEST(Hub, EveryEndpointHearsTheOthersAndTheAnswersAndTheCountsAreExact) {
    testing_support::TempDir runtime;
    SimulatorProcess process({"--hub", "2", "--alias", "COM5", "--alias", "COM6"},
                             {"XDG_RUNTIME_DIR=" + runtime.path()});
    ASSERT_TRUE(process.ready()) << process.errors();
    // The first alias is given to endpoint 0 and the second to endpoint 1; endpoint 2 gets none,
    // so its announcement is empty.
    ASSERT_EQ(process.announced("alias"), runtime.path() + "/vord-ports/COM5");
    const std::string second = process.announced("endpoint 1 alias");
    ASSERT_EQ(second, runtime.path() + "/vord-ports/COM6");
    EXPECT_EQ(std::filesystem::read_symlink(second), endpointPath(process, 1));
    EXPECT_EQ(process.announced("endpoint 2 alias"), "");
    const Endpoint writer(endpointPath(process, 0));
    const Endpoint listener(endpointPath(process, 1));
    const Endpoint other(endpointPath(process, 2));
    ASSERT_OPEN(writer);
    ASSERT_OPEN(listener);
    ASSERT_OPEN(other);

    ASSERT_TRUE(writer.write(kRequest));
    // Without --echo, a writer hears only the answer, while the other endpoints hear both the
    // request and the answer.
    EXPECT_EQ(writer.read(kAnswer.size()), kAnswer); // its own request does not come back
    EXPECT_EQ(listener.read(kRequest.size() + kAnswer.size()), joined(kRequest, kAnswer));
    EXPECT_EQ(other.read(kRequest.size() + kAnswer.size()), joined(kRequest, kAnswer));
    // A request no module takes reaches the other endpoints alone.
    const Bytes unanswered = sealed({9, 0x03, 0x0B, 0xB8, 0x00, 0x02});
    ASSERT_TRUE(other.write(unanswered));
    EXPECT_EQ(writer.read(unanswered.size()), unanswered);
    EXPECT_EQ(listener.read(unanswered.size()), unanswered);
    EXPECT_TRUE(writer.drained() && listener.drained() && other.drained());

    const auto counts = process.stopAndCountWrites(SIGTERM);
    // The request and the unanswered request are 8 bytes each, and the single answer is 9 bytes;
    // endpoint 1 only listened.
    EXPECT_EQ(counts,
              (std::map<std::string, long>{
                  {"endpoint 0", 8}, {"endpoint 1", 0}, {"endpoint 2", 8}, {"modules", 9}}));
    // Stopping the simulator removes its alias links.
    EXPECT_FALSE(std::filesystem::is_symlink(second));
}

TEST(Hub, TwoWritersAtOnceAreGarbledForEveryoneAndNoModuleAnswers) {
    SimulatorProcess process({"--hub", "2"});
    ASSERT_TRUE(process.ready()) << process.errors();
    // At 1200 baud each burst is on the line for two seconds: the two overlap.
    constexpr LineSetting kSlow{1200, 8, 2, 'N'};
    const Endpoint first(endpointPath(process, 0), kSlow);
    const Endpoint second(endpointPath(process, 1), kSlow);
    const Endpoint listener(endpointPath(process, 2), kSlow);
    ASSERT_OPEN(first);
    ASSERT_OPEN(second);
    ASSERT_OPEN(listener);
    Bytes requests;
    for (int i = 0; i < 28; ++i)
        requests = joined(requests, kRequest);

    ASSERT_TRUE(first.write(requests));
    ASSERT_TRUE(second.write(requests));
    // The listener gets as many characters as were sent, but no intact request among them.
    const Bytes heard = listener.read(2 * requests.size());
    ASSERT_EQ(heard.size(), 2 * requests.size());
    EXPECT_EQ(std::search(heard.begin(), heard.end(), kRequest.begin(), kRequest.end()),
              heard.end());
    // What the first writer hears back is not the clean stream of requests.
    EXPECT_NE(first.read(requests.size()), requests);

    const auto counts = process.stopAndCountWrites(SIGTERM);
    EXPECT_EQ(counts.at("endpoint 0"), static_cast<long>(requests.size()));
    EXPECT_EQ(counts.at("endpoint 1"), static_cast<long>(requests.size()));
    // No frame survived the collision, so no module wrote anything.
    EXPECT_EQ(counts.at("modules"), 0);
}

TEST(Hub, EchoGivesAWriterItsOwnBytesBeforeTheAnswer) {
    SimulatorProcess process({"--echo", "--trace"});
    ASSERT_TRUE(process.ready()) << process.errors();
    EXPECT_EQ(process.announced("endpoint 1"), ""); // --echo alone adds no endpoint
    const Endpoint writer(process.pty());
    ASSERT_OPEN(writer);
    ASSERT_TRUE(writer.write(kRequest));
    EXPECT_EQ(writer.read(kRequest.size() + kAnswer.size()), joined(kRequest, kAnswer));
    // The trace names who wrote each burst.
    std::vector<std::string> bursts;
    // Reads trace lines until two " wrote " lines are found, or until no line comes for 5 s. Each
    // kept line loses its first word, up to the first space.
    for (auto line = process.nextLine(std::chrono::seconds(5)); line && bursts.size() < 2;
         line = bursts.size() < 2 ? process.nextLine(std::chrono::seconds(5)) : std::nullopt)
        if (line->find(" wrote ") != std::string::npos)
            bursts.push_back(line->substr(line->find(' ') + 1));
    // The last two bytes of each burst are the CRC that sealed() appends.
    EXPECT_EQ(bursts, (std::vector<std::string>{"endpoint 0 wrote 01 03 0B B8 00 02 46 0A",
                                                "modules wrote 01 03 04 00 00 00 00 FA 33"}));
    // --echo adds no endpoint, so only endpoint 0 and the modules appear in the counts.
    EXPECT_EQ(process.stopAndCountWrites(SIGTERM),
              (std::map<std::string, long>{{"endpoint 0", 8}, {"modules", 9}}));
}

// --hub 1 gives a writer and a reader.
TEST(Hub, ChunkHoldsWhatArrivesAndLetsItOutInBursts) {
    // Pieces written 10 ms apart fall into one or two periods of 3 s; each read takes a burst.
    SimulatorProcess process({"--hub", "1", "--chunk", "3000"});
    ASSERT_TRUE(process.ready()) << process.errors();
    const Endpoint writer(endpointPath(process, 0));
    const Endpoint reader(endpointPath(process, 1));
    ASSERT_OPEN(writer);
    ASSERT_OPEN(reader);
    Bytes written;
    Bytes got;
    int reads = 0;
    const auto take = [&](const Bytes& more) {
        reads += more.empty() ? 0 : 1;
        got = joined(got, more);
    };
    // Ten 2-byte pieces, each followed by a read of up to 10 ms, so roughly 100 ms of writing
    // falls inside one or two 3 s periods.
    for (std::uint8_t piece = 0; piece < 10; ++piece) {
        const Bytes bytes{0xF0, piece};
        ASSERT_TRUE(writer.write(bytes));
        written = joined(written, bytes);
        take(reader.readOnce(std::chrono::milliseconds(10)));
    }
    // Each wait lasts up to 10 s, which is longer than a 3 s period, so a held burst is always
    // waited for.
    while (got.size() < written.size()) {
        const Bytes more = reader.readOnce(std::chrono::seconds(10));
        ASSERT_FALSE(more.empty()) << got.size() << " of " << written.size() << " bytes came";
        take(more);
    }
    EXPECT_EQ(got, written);
    // All 20 bytes arrive in at most two non-empty reads, one for each burst.
    EXPECT_LE(reads, 2);
}

TEST(Hub, AReaderAtAnotherRateOrParityReadsNoise) {
    SimulatorProcess process({"--hub", "3"});
    ASSERT_TRUE(process.ready()) << process.errors();
    const Endpoint writer(endpointPath(process, 0));
    ASSERT_OPEN(writer);
    const struct {
        LineSetting line;
        bool clean;
    } readers[] = {
        {{9600, 8, 2, 'N'}, false},
        {{38400, 8, 2, 'E'}, false},
        {{38400, 8, 1, 'N'}, true}, // a receiver checks the first stop bit alone
    };
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    for (std::size_t k = 0; k < std::size(readers); ++k) {
        endpoints.push_back(std::make_unique<Endpoint>(
            endpointPath(process, static_cast<int>(k) + 1), readers[k].line));
        ASSERT_OPEN(*endpoints.back());
    }
    ASSERT_TRUE(writer.write(kRequest));
    EXPECT_EQ(writer.read(kAnswer.size()), kAnswer);
    const Bytes clean = joined(kRequest, kAnswer);
    for (std::size_t k = 0; k < std::size(readers); ++k) {
        SCOPED_TRACE(device::settingText(readers[k].line));
        const Bytes heard = endpoints[k]->read(clean.size());
        // Even a mismatched reader gets one character for each one sent, so only the values
        // differ.
        ASSERT_EQ(heard.size(), clean.size());
        if (readers[k].clean) {
            EXPECT_EQ(heard, clean);
        } else {
            // A garbled first byte reads above the highest bus address.
            EXPECT_GT(heard[0], modbus::kHighestBusAddress); // no unit id starts it
            EXPECT_EQ(std::search(heard.begin(), heard.end(), kRequest.begin(), kRequest.end()),
                      heard.end());
        }
    }
}

TEST(Hub, AForeignMastersRequestsAndTheAnswersReachEveryEndpoint) {
    // The simulator polls unit 1 as a foreign master, so the listener writes nothing and only
    // hears the traffic.
    SimulatorProcess process({"--poll", "read 2@1 every 50ms"});
    ASSERT_TRUE(process.ready()) << process.errors();
    const Endpoint listener(process.pty());
    ASSERT_OPEN(listener);
    // A request and its answer, whole, the first that comes after the listener opened.
    const auto fits = [](const Bytes& frame) {
        const auto crc = modbus::crc16(std::span(frame).first(frame.size() - 2));
        return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == crc >> 8;
    };
    // The read has room for two request-and-answer pairs with up to 48 data bytes each, so one
    // whole pair follows the first match.
    const Bytes heard = listener.read(2 * (8 + 5 + 48));
    const auto start =
        std::search(heard.begin(), heard.end(), kRequest.begin(), kRequest.begin() + 2);
    ASSERT_GE(heard.end() - start, 8) << "no request to unit 1 heard";
    const Bytes request(start, start + 8);
    EXPECT_TRUE(fits(request));
    // The register count is big-endian in bytes 4 and 5 of the request. The answer is 5 + 2 *
    // count bytes: unit, function, byte count, data and two CRC bytes.
    const int count = request[4] << 8 | request[5];
    ASSERT_GE(heard.end() - start, 8 + 5 + 2 * count) << "no whole answer heard";
    const Bytes answer(start + 8, start + 8 + 5 + 2 * count);
    EXPECT_EQ(answer[0], 1);
    EXPECT_EQ(answer[2], 2 * count);
    EXPECT_TRUE(fits(answer));

    const auto counts = process.stopAndCountWrites(SIGTERM);
    EXPECT_EQ(counts.at("endpoint 0"), 0);
    EXPECT_GT(counts.at("poller"), 0);
    // The poller writes only 8-byte requests, so its byte total is a multiple of 8.
    EXPECT_EQ(counts.at("poller") % 8, 0);
    EXPECT_GT(counts.at("modules"), 0);
    // Its summary read back: a request of 8 bytes each, each settled but the one in flight.
    EXPECT_EQ(counts.at("poller"), 8 * counts.at("poller requests"));
    const long settled = counts.at("poller answers") + counts.at("poller no answers") +
                         counts.at("poller exceptions");
    // At most one request, the one in flight when the simulator stopped, may lack an answer, a
    // no-answer or an exception.
    EXPECT_GE(counts.at("poller requests") - settled, 0);
    EXPECT_LE(counts.at("poller requests") - settled, 1);
}

TEST(Hub, EchoDamageChangesEveryNthEchoOfAWriterAndNothingTheOthersHear) {
    // --echo-damage 2 damages every second echo of a writer, so of three requests only the second
    // echo is changed.
    SimulatorProcess process({"--hub", "1", "--echo", "--echo-damage", "2"});
    ASSERT_TRUE(process.ready()) << process.errors();
    const Endpoint writer(process.pty());
    const Endpoint listener(endpointPath(process, 1));
    ASSERT_OPEN(writer);
    ASSERT_OPEN(listener);
    Bytes damaged = kRequest;
    // The damaged echo differs from the request only in its last byte, which has every bit
    // flipped.
    damaged.back() ^= 0xFF;
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("request " + std::to_string(n));
        ASSERT_TRUE(writer.write(kRequest));
        // The modules heard the request as it was sent and answer it every time.
        EXPECT_EQ(writer.read(kRequest.size() + kAnswer.size()),
                  joined(n == 2 ? damaged : kRequest, kAnswer));
        EXPECT_EQ(listener.read(kRequest.size() + kAnswer.size()), joined(kRequest, kAnswer));
    }
    const auto report = process.stopAndReport(SIGTERM);
    // Only endpoint 0 wrote anything, so endpoint 1 has no echoes, damaged or not.
    EXPECT_EQ(report.echoes, (std::map<std::string, long>{{"endpoint 0 echoes", 3},
                                                          {"endpoint 0 damaged echoes", 1},
                                                          {"endpoint 1 echoes", 0},
                                                          {"endpoint 1 damaged echoes", 0}}));
    // All three requests reached unit 1 intact and were answered, including the one whose echo was
    // damaged.
    EXPECT_EQ(report.unit(1, "requests"), 3);
    EXPECT_EQ(report.unit(1, "answers"), 3);
}
