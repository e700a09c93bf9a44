#pragma once
// A serial line that the test drives from its far end, as another master (a PLC) or a module
// would: a pseudo-terminal whose slave is the program's device and whose master the test holds.
// The test keeps the slave open itself, raw, so that the line lives while the program opens
// and closes it and nothing the test writes comes back as an echo.

#include "modbus/Frame.h"
#include "modbus/Request.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testing_support {

class PolledLine {
public:
    PolledLine() {
        char name[128] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            return;
        device_ = name;
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
    }
    ~PolledLine() {
        stop();
        for (const int fd : {master_, slave_})
            if (fd >= 0)
                ::close(fd);
    }
    PolledLine(const PolledLine&) = delete;
    PolledLine& operator=(const PolledLine&) = delete;

    bool open() const { return master_ >= 0; }
    const std::string& device() const { return device_; }
    std::string connection(const std::string& setting = "38400/8/2") const {
        return "serialPort:" + device_ + "/" + setting;
    }

    void write(const std::vector<std::uint8_t>& bytes) const {
        [[maybe_unused]] const auto n = ::write(master_, bytes.data(), bytes.size());
    }

    // Another master: a read request to each of `units` in turn, one every `every`, from now
    // until stop(). Ends what poll() or answer() started before.
    void poll(std::vector<int> units, std::chrono::milliseconds every) {
        stop();
        stopping_ = false;
        worker_ = std::thread([this, units = std::move(units), every] {
            for (std::size_t i = 0; !stopping_; ++i) {
                write(modbus::frameAdu(modbus::Framing::Rtu, units[i % units.size()],
                                       modbus::readRegistersPdu(1000, 4)));
                std::this_thread::sleep_for(every);
            }
        });
    }

    // A module at every address: each read answered with zeros, each write with its echo.
    // `first`, when given, is written before anything else after `after`: a late answer of a
    // killed job's, say. Ends what poll() or answer() started before.
    void answer(std::vector<std::uint8_t> first = {},
                std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
        stop();
        stopping_ = false;
        worker_ = std::thread([this, first = std::move(first), after] {
            if (!first.empty()) {
                std::this_thread::sleep_for(after);
                write(first);
            }
            std::vector<std::uint8_t> held;
            while (!stopping_) {
                readFor(held, std::chrono::milliseconds(20));
                for (;;) {
                    const auto length =
                        modbus::frameLength(modbus::Framing::Rtu, modbus::Direction::Request, held);
                    if (length.state != modbus::FrameLength::State::Known ||
                        held.size() < length.bytes)
                        break;
                    const std::vector<std::uint8_t> frame(held.begin(),
                                                          held.begin() + length.bytes);
                    held.erase(held.begin(), held.begin() + length.bytes);
                    const auto request =
                        modbus::parseRequest(modbus::pduOf(modbus::Framing::Rtu, frame));
                    const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(request.count));
                    std::vector<std::uint8_t> pdu;
                    modbus::appendAnswerPdu(pdu, request, zeros);
                    write(modbus::frameAdu(modbus::Framing::Rtu, frame[0], pdu));
                }
            }
        });
    }

    void stop() {
        stopping_ = true;
        if (worker_.joinable())
            worker_.join();
    }

    // What the program sent on the line and nobody took yet (not while answer() runs).
    std::vector<std::uint8_t> sent() const {
        std::vector<std::uint8_t> bytes;
        readFor(bytes, std::chrono::milliseconds(0));
        return bytes;
    }

private:
    void readFor(std::vector<std::uint8_t>& into, std::chrono::milliseconds wait) const {
        pollfd ready{master_, POLLIN, 0};
        int timeout = static_cast<int>(wait.count());
        while (::poll(&ready, 1, timeout) > 0 && (ready.revents & POLLIN)) {
            std::uint8_t buffer[512];
            const auto n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            into.insert(into.end(), buffer, buffer + n);
            timeout = 0;
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string device_;
    std::atomic<bool> stopping_{false};
    std::thread worker_;
};

} // namespace testing_support
