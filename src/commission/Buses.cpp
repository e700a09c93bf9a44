/*
 * Runs one worker thread per bus, each with the component services initialised for it, while the
 * calling thread calls a tick at a fixed interval until every worker has ended. The workers and
 * the waiter share only a count of running threads, guarded by a mutex and signalled through a
 * condition variable. The remaining helpers group a cabinet's module indices under each bus,
 * convert UTF-8 text for the driver, word a type or revision mismatch, and pick the worst status
 * of an answered module.
 */
#include "commission/Buses.h"

#include "com/Services.h"
#include "text/Utf8.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace commission {

// With the empty tick, the 100 ms interval only sets how often the waiting thread looks at the
// count again.
void onEveryBus(std::size_t buses, const std::function<void(std::size_t)>& work) {
    onEveryBus(
        buses, work, [] {}, std::chrono::milliseconds(100));
}

void onEveryBus(std::size_t buses, const std::function<void(std::size_t)>& work,
                const std::function<void()>& tick, std::chrono::milliseconds every) {
    std::mutex mutex;
    std::condition_variable ended;
    // Each worker decrements this exactly once under the mutex, so it reaches 0 only when every
    // `work` call has returned.
    std::size_t running = buses;
    std::vector<std::thread> threads;
    for (std::size_t b = 0; b < buses; ++b)
        threads.emplace_back([&, b] {
            // CoUninitialize is paired only with a CoInitialize that succeeded, as the component
            // services require.
            const bool started = SUCCEEDED(CoInitialize(nullptr));
            work(b);
            if (started)
                CoUninitialize();
            const std::lock_guard lock(mutex);
            --running;
            ended.notify_all();
        });
    // The tick runs with the lock released, so a slow tick never holds up a worker's decrement.
    // wait_for returns early once the count is 0. With 0 buses the loop never runs and tick is
    // never called.
    for (std::unique_lock lock(mutex); running > 0;) {
        lock.unlock();
        tick();
        lock.lock();
        ended.wait_for(lock, every, [&] { return running == 0; });
    }
    // A worker may still be unwinding after its decrement, so it is joined as well.
    for (auto& thread : threads)
        thread.join();
}

std::vector<BusModules> busesOf(const plan::Cabinet& cabinet) {
    std::vector<BusModules> buses;
    // Modules are matched to buses by name. For buses A and B and modules on B, A, B, this gives A
    // {1} and B {0, 2}. A module whose bus name matches no bus appears under none.
    for (std::size_t b = 0; b < cabinet.buses.size(); ++b) {
        buses.push_back({b, {}});
        for (std::size_t m = 0; m < cabinet.modules.size(); ++m)
            if (cabinet.modules[m].bus == cabinet.buses[b].name)
                buses.back().modules.push_back(m);
    }
    return buses;
}

std::u16string wide(const std::string& text) {
    // Text that is not valid UTF-8 becomes an empty string instead of an error.
    return text::fromUtf8(text).value_or(std::u16string());
}

std::string typeMismatch(std::optional<int> wantedType, std::optional<int> wantedRevision, int type,
                         int revision, const std::string& source) {
    // An unset wanted value matches anything. For wanted type 19 and no revision, type 18 revision
    // 1 gives "type 18 revision 1, where the cabinet asks type 19".
    if ((!wantedType || *wantedType == type) && (!wantedRevision || *wantedRevision == revision))
        return {};
    return "type " + std::to_string(type) + " revision " + std::to_string(revision) + ", where " +
           source + (wantedType ? " type " + std::to_string(*wantedType) : "") +
           (wantedRevision ? " revision " + std::to_string(*wantedRevision) : "");
}

std::string typeMismatch(const plan::CabinetModule& planned, int type, int revision) {
    return typeMismatch(planned.type, planned.revision, type, revision, "the cabinet asks");
}

// The order of the tests sets precedence: a wrong type hides a difference, and a difference hides
// out-of-range inputs.
std::string answeredStatus(bool wrongType, bool differs, bool inputsOutOfRange) {
    if (wrongType)
        return "wrong-type";
    if (differs)
        return "differs";
    if (inputsOutOfRange)
        return "inputs-out-of-range";
    return "ok";
}

} // namespace commission
