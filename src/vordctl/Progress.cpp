/*
 * Draws and erases a block of progress lines on standard error with terminal escapes. It remembers
 * how many lines are on screen so the next draw overwrites them. It also keeps the per-bus lines
 * behind a mutex and formats the module-progress and time-left texts.
 */
#include "vordctl/Progress.h"

#include <cstdio>

namespace vordctl {

void ProgressLines::clear() {
    if (!shown_ || drawn_ == 0)
        return;
    // ESC[nF moves the cursor up n rows to the first drawn line, and ESC[J erases from there to
    // the end of the screen.
    err_ << "\033[" << drawn_ << "F\033[J" << std::flush;
    drawn_ = 0;
}

void ProgressLines::draw(const std::vector<std::string>& lines) {
    if (!shown_)
        return;
    clear();
    // ESC[K erases whatever an older, longer line left to the right of the new one.
    for (const auto& line : lines)
        err_ << line << "\033[K\n";
    err_ << std::flush;
    drawn_ = static_cast<int>(lines.size());
}

void BusLines::set(std::size_t bus, std::string line) {
    const std::lock_guard lock(mutex_);
    lines_[bus] = std::move(line);
}

std::vector<std::string> BusLines::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::string moduleProgress(const std::string& bus, const std::string& tag, std::size_t index,
                           std::size_t count) {
    return bus + ": " + tag + ", module " + std::to_string(index + 1) + " of " +
           std::to_string(count);
}

std::string timeLeftText(std::chrono::steady_clock::duration left) {
    const long seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    char text[32];
    // Durations are truncated to whole seconds: 3725 s gives "1:02:05" and 125 s gives "2:05".
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
    return text;
}

} // namespace vordctl
