/*
 * hand() appends text to pending_ under the mutex and wakes the writer thread, which gathers for
 * up to kLatency, takes the buffer and writes it with the lock released. The destructor sets
 * stopping_, and the thread writes what remains before it returns to join().
 */
#include "simulator/LineWriter.h"

namespace simulator {

namespace {

constexpr std::size_t kBatch = 256 * 1024;
constexpr std::size_t kMostPending = 16 * kBatch;

} // namespace

LineWriter::LineWriter(std::ostream& out) : out_(out) {
    pending_.reserve(2 * kBatch);
    thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LineWriter::hand(std::string& lines, bool now) {
    if (lines.empty())
        return;
    std::unique_lock lock(mutex_);
    // Back-pressure: blocks while 4 MiB (16 batches of 256 KiB) or more are pending, until run()
    // takes the buffer.
    drained_.wait(lock, [this] { return pending_.size() < kMostPending; });
    const bool first = pending_.empty();
    pending_ += lines;
    urgent_ = urgent_ || now;
    const bool wake = first || now || pending_.size() >= kBatch;
    lock.unlock();
    lines.clear();
    if (wake)
        wake_.notify_one();
}

void LineWriter::run() {
    std::string writing;
    writing.reserve(2 * kBatch);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        // Gather a batch: one write for many lines.
        wake_.wait_for(lock, kLatency,
                       [this] { return stopping_ || urgent_ || pending_.size() >= kBatch; });
        if (pending_.empty() && stopping_)
            return;
        // The swap gives the writer the filled buffer and pending_ the emptied one, so both keep
        // their capacity and hand() can append during the write.
        writing.swap(pending_);
        urgent_ = false;
        lock.unlock();
        drained_.notify_all();
        out_.write(writing.data(), static_cast<std::streamsize>(writing.size()));
        out_.flush();
        writing.clear();
        lock.lock();
    }
}

} // namespace simulator
