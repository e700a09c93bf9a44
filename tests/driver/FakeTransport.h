#pragma once
// A transport played in-process: each request the link sends is answered at once by the test's
// module, and what the link asked of the transport is counted.

#include "driver/Transport.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace driver_tests {

using Bytes = std::vector<std::uint8_t>;

struct Play {
    // The bytes that come back to a request; none for silence.
    std::function<Bytes(const Bytes& request)> module;
    Bytes betweenExchanges;          // what the next drain finds, once
    int hungUpDrains = 0;            // drains that find the other side gone, the next ones first
    bool hangUpWhileAwaited = false; // the other side goes instead of answering

    int opens = 0;
    int failures = 0; // exchanges the link reported failed
    std::vector<Bytes> sent;
    std::vector<Bytes> taken; // the answers the link took
    // For each request after the first, how long after the link's last read it went out.
    std::vector<std::chrono::steady_clock::duration> quietBeforeSend;
    std::optional<std::chrono::steady_clock::time_point> lastRead;
    // What the link asked in the other framing (the PDUs), and the peer's word when asked.
    std::vector<Bytes> askedInOtherFraming;
    std::optional<std::string> otherFramingNamed;
};

class FakeTransport final : public driver::Transport {
public:
    FakeTransport(modbus::Framing framing, std::shared_ptr<Play> play)
        : framing_(framing), play_(std::move(play)) {}

    modbus::Framing framing() const override { return framing_; }
    std::string describe() const override { return "the fake"; }

    std::optional<driver::LinkFailure> open(Timeout) override {
        ++play_->opens;
        open_ = true;
        return std::nullopt;
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }

    std::optional<driver::LinkFailure> drain(Frame, Timeout, bool& hungUp,
                                             std::vector<std::uint8_t>& dropped) override {
        hungUp = play_->hungUpDrains > 0;
        play_->hungUpDrains -= hungUp ? 1 : 0;
        dropped.insert(dropped.end(), play_->betweenExchanges.begin(),
                       play_->betweenExchanges.end());
        play_->betweenExchanges.clear();
        waiting_.clear();
        return std::nullopt;
    }
    Clock::duration allowance(std::size_t) const override { return {}; }

    std::optional<driver::LinkFailure> send(Frame frame, Timeout) override {
        if (play_->lastRead)
            play_->quietBeforeSend.push_back(Clock::now() - *play_->lastRead);
        play_->sent.emplace_back(frame.begin(), frame.end());
        waiting_ = play_->module(play_->sent.back());
        return std::nullopt;
    }
    long readSome(std::vector<std::uint8_t>& into, Clock::duration wait) override {
        if (waiting_.empty()) {
            if (play_->hangUpWhileAwaited)
                return -1;
            std::this_thread::sleep_for(std::max(wait, Clock::duration{}));
            play_->lastRead = Clock::now();
            return 0;
        }
        play_->lastRead = Clock::now();
        into.insert(into.end(), waiting_.begin(), waiting_.end());
        const auto n = static_cast<long>(waiting_.size());
        waiting_.clear();
        return n;
    }
    // Another unit's frame, as a serial line passes it over.
    bool passesOver(Frame request, Frame, Frame frame) const override {
        return modbus::unitOf(framing_, frame) != modbus::unitOf(framing_, request);
    }
    bool mayPassOver(Frame request, Frame, Frame start) const override {
        return modbus::unitOf(framing_, start) != modbus::unitOf(framing_, request);
    }

    std::optional<driver::LinkFailure> taken(Frame, Frame answer, Frame) override {
        play_->taken.emplace_back(answer.begin(), answer.end());
        return std::nullopt;
    }
    void failed(Frame, bool) override { ++play_->failures; }
    driver::LinkFailure hungUp() override {
        close();
        return {driver::DriverError::LinkBroken, "the fake went"};
    }

    std::optional<std::string> askInOtherFraming(int, Frame pdu, Timeout) override {
        play_->askedInOtherFraming.emplace_back(pdu.begin(), pdu.end());
        return play_->otherFramingNamed;
    }

private:
    modbus::Framing framing_;
    std::shared_ptr<Play> play_;
    bool open_ = false;
    Bytes waiting_;
};

} // namespace driver_tests
