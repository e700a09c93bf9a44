#pragma once
// Standard output written by a thread of its own, in batches, so that neither a slow terminal
// or file nor the write itself holds back an answer. Lines come out in the order handed over:
// at once when asked, else within a short latency.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace simulator {

class LineWriter {
public:
    static constexpr auto kLatency = std::chrono::milliseconds(20);

    explicit LineWriter(std::ostream& out);
    ~LineWriter(); // writes what is still pending
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Takes the text of `lines` and leaves it empty, its buffer kept. Waits only when far more
    // is pending than the output has taken.
    void hand(std::string& lines, bool now);

private:
    void run();

    std::ostream& out_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::string pending_;
    bool urgent_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace simulator
