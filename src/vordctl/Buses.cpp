/*
 * Helpers shared by the cabinet commands: running work for every bus on threads of its own,
 * widening UTF-8 text, and the wording of a type or revision mismatch and of a module's status.
 */
#include "vordctl/Buses.h"

#include "com/Services.h"
#include "text/Utf8.h"

#include <thread>
#include <vector>

namespace vordctl {

void onEveryBus(std::size_t buses, const std::function<void(std::size_t)>& work) {
    std::vector<std::thread> threads;
    for (std::size_t b = 0; b < buses; ++b)
        threads.emplace_back([&work, b] {
            // Each thread initializes COM for itself and uninitializes it only if the
            // initialization succeeded. All threads are joined before returning, so the `work`
            // held by reference outlives them.
            const bool started = SUCCEEDED(CoInitialize(nullptr));
            work(b);
            if (started)
                CoUninitialize();
        });
    for (auto& thread : threads)
        thread.join();
}

std::u16string wide(const std::string& text) {
    // Text that is not valid UTF-8 becomes empty instead of failing.
    return text::fromUtf8(text).value_or(std::u16string());
}

std::string typeMismatch(std::optional<int> wantedType, std::optional<int> wantedRevision, int type,
                         int revision, const std::string& source) {
    // For example, a wanted type 19 with no wanted revision, against a module of type 18 revision
    // 1, gives "type 18 revision 1, where the cabinet asks type 19".
    if ((!wantedType || *wantedType == type) && (!wantedRevision || *wantedRevision == revision))
        return {};
    return "type " + std::to_string(type) + " revision " + std::to_string(revision) + ", where " +
           source + (wantedType ? " type " + std::to_string(*wantedType) : "") +
           (wantedRevision ? " revision " + std::to_string(*wantedRevision) : "");
}

std::string typeMismatch(const plan::CabinetModule& planned, int type, int revision) {
    return typeMismatch(planned.type, planned.revision, type, revision, "the cabinet asks");
}

std::string answeredStatus(bool wrongType, bool differs, bool inputsOutOfRange) {
    // The checks run from worst to least, so a wrong type hides a difference and an input out of
    // range.
    if (wrongType)
        return "wrong-type";
    if (differs)
        return "differs";
    if (inputsOutOfRange)
        return "inputs-out-of-range";
    return "ok";
}

} // namespace vordctl
