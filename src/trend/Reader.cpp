#include "trend/Reader.h"

#include "com/Services.h"
#include "commission/Guard.h"
#include "commission/Turns.h"
#include "device/ModuleClient.h"
#include "device/Status.h"
#include "driver/Connection.h"
#include "text/Failure.h"

#include <utility>

namespace trend {

namespace {

// After a failure the next try waits this long at least, so that a link that fails at once
// (a port gone) is not hammered; a silent module already waits for its timeout.
constexpr auto kRetryPause = std::chrono::milliseconds(200);

// The words after the message of a line that another master polls.
constexpr std::string_view kOtherMasterAdvice = "stop it, or watch the bus with 'vordctl listen'";

// Throws text::Failure when another master polls the line: nothing is sent on it this round.
void guardLine(const std::u16string& connection, std::chrono::milliseconds window,
               const std::function<bool()>& stop) {
    if (const auto link = driver::parseConnection(connection))
        commission::guardLine(*link, window, kOtherMasterAdvice, stop);
}

} // namespace

Reader::Reader(ReaderSettings settings, QObject* parent)
    : QThread(parent), settings_(std::move(settings)) {
    qRegisterMetaType<trend::Reading>();
}

Reader::~Reader() {
    stop();
    wait();
}

void Reader::stop() {
    {
        const std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void Reader::setPaused(bool paused) {
    {
        const std::lock_guard guard(lock_);
        paused_ = paused;
    }
    wake_.notify_all();
}

void Reader::take(std::vector<Event>& into, bool again) {
    into.clear();
    const std::lock_guard guard(handoverLock_);
    std::swap(into, handover_);
    told_ = again && !into.empty();
}

void Reader::hand(Event event) {
    bool tell = false;
    {
        const std::lock_guard guard(handoverLock_);
        handover_.push_back(std::move(event));
        tell = !std::exchange(told_, true);
    }
    if (tell)
        emit arrived();
}

bool Reader::waitUntil(Clock::time_point until) {
    std::unique_lock guard(lock_);
    wake_.wait_until(guard, until, [this] { return stopping_.load(); });
    wake_.wait(guard, [this] { return stopping_ || !paused_; });
    return !stopping_;
}

void Reader::run() {
    const bool servicesStarted = SUCCEEDED(CoInitialize(nullptr));
    {
        HRESULT lastStatus = S_OK;
        device::ModuleClient client({.failureMessage = [&lastStatus](HRESULT status) {
            lastStatus = status;
            return device::driverFailureMessage(status);
        }});
        commission::Turns turns(settings_.addresses.size());
        bool connected = false;
        auto round = Clock::now();
        while (waitUntil(round)) {
            round = Clock::now() + settings_.interval;
            bool failedNow = false;
            for (const std::size_t module : turns.round()) {
                if (stopping_)
                    break;
                const std::int32_t address = settings_.addresses[module];
                lastStatus = S_OK;
                try {
                    if (!connected) {
                        const auto timeout = settings_.timeoutMilliseconds
                                                 ? std::optional<LONG>(static_cast<LONG>(
                                                       *settings_.timeoutMilliseconds))
                                                 : std::nullopt;
                        guardLine(settings_.connection, settings_.listen,
                                  [this] { return stopping_.load(); });
                        // Listening cut short by stop() heard too little to send on.
                        if (stopping_)
                            break;
                        client.connect(
                            settings_.connection, [address] { return address; }, timeout);
                        connected = true;
                    } else if (settings_.addresses.size() > 1) {
                        client.setAddress(address);
                    }
                    Reading reading;
                    reading.module = static_cast<int>(module);
                    reading.asked = Clock::now();
                    const auto values = client.readInputs();
                    reading.taken = Clock::now();
                    if (values) {
                        reading.values = *values;
                        hand(reading);
                    }
                    turns.told(module, false);
                } catch (const text::Failure& failure) {
                    turns.told(module, commission::defersTurn(lastStatus, failure.message()));
                    // A new instance opens the link afresh: a replugged adapter, a port alias
                    // that points elsewhere now.
                    connected = false;
                    failedNow = true;
                    const auto message = QString::fromStdU16String(failure.message());
                    hand(ReadFailure{static_cast<int>(module), message});
                    emit failed(static_cast<int>(module), message);
                }
            }
            if (failedNow)
                round = std::max(round, Clock::now() + kRetryPause);
        }
    } // the driver instance goes before the apartment
    if (servicesStarted)
        CoUninitialize();
}

} // namespace trend
