#pragma once
// The driver's calls on a thread of their own, so that a module that keeps the link waiting
// never holds up the window: the thread has its own apartment and its own driver instance, and
// hands its readings and failures over in batches: however fast the link, the window hears of
// them at most once each time it takes them in.

#include "device/Blocks.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trend {

using Clock = std::chrono::system_clock;

struct Reading {
    int module = 0;          // index into the addresses read
    Clock::time_point asked; // just before the request went out
    Clock::time_point taken; // when the answer was in; the reading's time
    std::array<std::int32_t, device::kInputCount> values{};
};

// The driver's message of a failed connect or read of a module.
struct ReadFailure {
    int module = 0;
    QString message;
};

// What a reader hands over, in the order it happened.
using Event = std::variant<Reading, ReadFailure>;

struct ReaderSettings {
    std::u16string connection;
    std::vector<std::int32_t> addresses{1};
    std::chrono::milliseconds interval{0};   // between the starts of two rounds; 0: no wait
    std::optional<long> timeoutMilliseconds; // the driver's own when empty
    // The line listened to before each connect's first request; 0: not at all.
    std::chrono::milliseconds listen{0};
};

class Reader : public QThread {
    Q_OBJECT

public:
    // The component "Trovic.Driver.Vexlon.2" must be registered while the reader runs.
    explicit Reader(ReaderSettings settings, QObject* parent = nullptr);
    // Stops and waits for the thread: at most one read's timeout.
    ~Reader() override;

    void stop();
    void setPaused(bool paused);
    bool paused() const { return paused_; }
    const ReaderSettings& settings() const { return settings_; }

    // Empties `into` and fills it with what was handed over since the last take, in order; the
    // buffers trade places, so that neither side allocates once they have grown. `again`: the
    // taker comes back by itself, so it is told of nothing until a take finds nothing.
    void take(std::vector<Event>& into, bool again = false);

signals:
    // Something was handed over and nobody has been told yet: posted once until a take.
    void arrived();
    // A failed connect or read, once it is in the hand-over; the reader tries again by itself.
    void failed(int module, const QString& message);

protected:
    void run() override;

private:
    // Waits until `until`, a stop, or while paused; false once stopped.
    bool waitUntil(Clock::time_point until);
    // Adds `event` to the hand-over and tells of it when nobody has been told yet.
    void hand(Event event);

    const ReaderSettings settings_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> paused_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    std::mutex handoverLock_;
    std::vector<Event> handover_;
    bool told_ = false; // of what is in handover_
};

} // namespace trend

Q_DECLARE_METATYPE(trend::Reading)
