#pragma once
// What a command that takes a while shows on a terminal as it works: a line a bus, redrawn in
// place on standard error, and nothing at all when standard error is not a terminal.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace vordctl {

// How often the lines are drawn again.
inline constexpr auto kProgressRefresh = std::chrono::milliseconds(100);

// The lines, drawn below what was printed; clear() before printing anything else.
class ProgressLines {
public:
    ProgressLines(std::ostream& err, bool shown) : err_(err), shown_(shown) {}
    ~ProgressLines() { clear(); }
    ProgressLines(const ProgressLines&) = delete;
    ProgressLines& operator=(const ProgressLines&) = delete;

    void clear();
    void draw(const std::vector<std::string>& lines);

private:
    std::ostream& err_;
    bool shown_;
    int drawn_ = 0;
};

// A line a bus, set by the bus's own thread and drawn by the one that waits for them all.
class BusLines {
public:
    explicit BusLines(std::size_t buses) : lines_(buses) {}
    void set(std::size_t bus, std::string line);
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A bus's line while it asks its modules: the one at `index` of `count`.
std::string moduleProgress(const std::string& bus, const std::string& tag, std::size_t index,
                           std::size_t count);

// "M:SS" or "H:MM:SS".
std::string timeLeftText(std::chrono::steady_clock::duration left);

} // namespace vordctl
