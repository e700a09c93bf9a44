// Serving a request allocates nothing, traced or not: the server runs in this process, on a
// thread whose allocations are counted.

#include "SimulatorProcess.h"
#include "simulator/Server.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <streambuf>
#include <thread>
#include <unistd.h>

namespace {

// Atomic, since the serving thread increments it while the test thread reads it.
std::atomic<long> counted{0};
// Set only on the serving thread, so allocations by the test thread (the client, gtest) are not
// counted.
thread_local bool counting = false;

// What the server prints, kept so that the test can read its port.
class Captured : public std::streambuf {
public:
    // Waits up to 5 s for `text` and returns everything captured so far, even if it timed out.
    std::string waitFor(const std::string& text) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5),
                          [&] { return text_.find(text) != std::string::npos; });
        return text_;
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        {
            const std::lock_guard lock(mutex_);
            text_.append(s, static_cast<std::size_t>(n));
        }
        // Notified after the lock is released, so woken waiters do not block on it.
        changed_.notify_all();
        return n;
    }
    // Single characters arrive here and go through xsputn. EOF is accepted as a no-op.
    int overflow(int c) override {
        const char one = static_cast<char>(c);
        return c == EOF ? 0 : (xsputn(&one, 1), c);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

} // namespace

// Replaced as a pair, so that a sanitizer sees malloc freed by free. Not inlined, so that
// the compiler does not take free() for a mismatch where the library deletes.
__attribute__((noinline)) void* operator new(std::size_t size) {
    // Every sized new counts while the thread's flag is set, including those made inside standard
    // containers and strings.
    if (counting)
        ++counted;
    // A zero size is raised to 1, so malloc still returns a usable, distinct pointer.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Both deletes go to free, matching new's malloc.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

// A server on a thread of its own whose allocations are counted, from open() until stopped.
class Served {
public:
    Served(const simulator::Options& options, std::vector<simulator::Module>& modules)
        : out_(&captured_), server_(options, modules, out_) {
        // If the pipe or open() fails, no thread is started and ready() is false. A pipe failure
        // leaves problem() empty.
        if (::pipe(stop_) != 0)
            return;
        const auto opened = server_.open();
        if (!opened) {
            problem_ = opened.problem();
            return;
        }
        serving_ = std::thread([this] {
            // Counting starts just before run, so allocations in open() and in the constructor are
            // not counted.
            counting = true;
            const auto served = server_.run(stop_[0]);
            counting = false;
            EXPECT_TRUE(served) << served.problem();
        });
        // Waits for the server to print "ready" and keeps that text for its ports.
        printed_ = captured_.waitFor("ready");
    }
    ~Served() {
        if (serving_.joinable()) {
            // Writing a byte to the pipe's write end is what makes run return, so join does not
            // hang.
            EXPECT_EQ(::write(stop_[1], "x", 1), 1);
            serving_.join();
        }
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    bool ready() const { return serving_.joinable(); }
    const std::string& problem() const { return problem_; }
    // What the server printed up to "ready": its ports.
    const std::string& printed() const { return printed_; }

private:
    Captured captured_;
    std::ostream out_;
    simulator::Server server_;
    int stop_[2] = {-1, -1};
    std::thread serving_;
    std::string problem_, printed_;
};

// Allocations over 200 exchanges, after 20 that may grow the buffers to their size.
long allocationsOver(const std::function<bool()>& exchange) {
    for (int i = 0; i < 20; ++i)
        if (!exchange())
            return -1;
    // Only the 200 exchanges after the warm-up are measured.
    const long before = counted;
    for (int i = 0; i < 200; ++i)
        if (!exchange())
            return -1;
    // -1 means an exchange failed, which keeps a failure apart from any count.
    return counted - before;
}

TEST(Serving, AllocatesNothingForARequestTracedOrNot) {
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "traced" : "not traced");
        simulator::Options options;
        options.pty = false;
        // The listening port is read from what the server prints, not from the option.
        options.tcpPort = 0;
        options.trace = traced;
        std::vector<simulator::Module> modules(1);
        const Served served(options, modules);
        ASSERT_TRUE(served.ready()) << served.problem();
        const std::string& printed = served.printed();
        // The port is the number after the last ':' in the printed text.
        const int port = std::atoi(printed.c_str() + printed.rfind(':') + 1);
        const auto client = testing_support::connectTcp(port);
        ASSERT_TRUE(client);
        const auto exchange = [&client] {
            std::uint16_t values[65];
            const std::uint16_t outputs[3] = {0x0102, 0x0304, 0x0506};
            // The last read of 1060..1069 must fail (-1), so an error answer is served on every
            // exchange too.
            return modbus_read_registers(client.get(), 1000, 65, values) == 65 &&
                   modbus_write_registers(client.get(), 3024, 3, outputs) == 3 &&
                   modbus_write_register(client.get(), 1001, 700) == 1 &&
                   modbus_read_registers(client.get(), 2000, 24, values) == 24 &&
                   modbus_read_registers(client.get(), 1060, 10, values) == -1;
        };
        EXPECT_EQ(allocationsOver(exchange), 0) << modbus_strerror(errno);
    }
}

TEST(Serving, AllocatesNothingForNoiseOrTwoAnswersAtOnceOnThePseudoTerminal) {
    simulator::Options options;
    // A pseudo-terminal, with the "noise" fault and tracing both on.
    options.pty = true;
    options.trace = true;
    options.line = simulator::LineSetting{38400, 8, 2, 'N'};
    options.faults.push_back(*simulator::parseFaultPlan("noise"));
    // 1 at the bus's setting, 2 at another, and two at 3.
    std::vector<simulator::Module> modules(4);
    for (std::size_t i = 0; i < modules.size(); ++i) {
        // Addresses 1, 2, 3 and 3: the last two share address 3 and answer together.
        modules[i].address = i < 3 ? static_cast<int>(i) + 1 : 3;
        modules[i].line = options.line;
    }
    modules[1].line = simulator::LineSetting{9600, 8, 2, 'N'};
    const Served served(options, modules);
    ASSERT_TRUE(served.ready()) << served.problem();
    const std::string& printed = served.printed();
    // The device path runs from after "pty: " to the end of that line.
    const auto from = printed.find("pty: ") + 5;
    auto link =
        testing_support::RawLink::rtu(printed.substr(from, printed.find('\n', from) - from));
    ASSERT_TRUE(link.open());
    const auto exchange = [&link] {
        for (const int unit : {1, 2, 3}) {
            // Asks each unit for 65 registers from 1000 (0x03E8). Exactly 135 bytes must arrive
            // within 3 s, however the units answer.
            const auto request = testing_support::rtuFrame(unit, {0x03, 0x03, 0xE8, 0x00, 0x41});
            if (!link.send(request) ||
                link.receive(135, std::chrono::seconds(3)).bytes.size() != 135)
                return false;
        }
        return true;
    };
    EXPECT_EQ(allocationsOver(exchange), 0);
}
