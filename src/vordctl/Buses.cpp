#include "vordctl/Buses.h"

#include "com/Services.h"
#include "vordctl/Utf8.h"

#include <thread>
#include <vector>

namespace vordctl {

void onEveryBus(std::size_t buses, const std::function<void(std::size_t)>& work) {
    std::vector<std::thread> threads;
    for (std::size_t b = 0; b < buses; ++b)
        threads.emplace_back([&work, b] {
            const bool started = SUCCEEDED(CoInitialize(nullptr));
            work(b);
            if (started)
                CoUninitialize();
        });
    for (auto& thread : threads)
        thread.join();
}

std::u16string wide(const std::string& text) {
    return fromUtf8(text).value_or(std::u16string());
}

} // namespace vordctl
