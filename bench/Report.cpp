/*
 * Turns repeated measurements into medians and ranges, and collects them into titled sections of
 * rows. Markdown renders them as a table per section with a verdict for each row. A row whose
 * ratio has a goal is met when its median is at or under the goal. Reasons for missed goals are
 * gathered into a final list. add and note always write into the last section opened, so section
 * must come first.
 */
#include "Report.h"

#include <algorithm>
#include <cstdio>

namespace bench {

// Takes a copy and sorts it. An even count averages the middle two, so {3, 1, 4, 2} gives median
// 2.5, low 1, high 4 and count 4. An empty vector is outside its precondition.
Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back(), static_cast<int>(n)};
}

std::string fixed(double value, int decimals) {
    char text[64];
    // Output longer than 63 characters is cut off at the buffer's end.
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void Report::section(std::string title, std::string introduction) {
    sections_.push_back({std::move(title), std::move(introduction), {}, {}});
}

// Rows and notes go to sections_.back(), which needs at least one section.
void Report::add(Row row) {
    sections_.back().rows.push_back(std::move(row));
}

void Report::note(std::string paragraph) {
    sections_.back().notes.push_back(std::move(paragraph));
}

std::string Report::markdown(const std::string& preamble) const {
    std::string out = "# Benchmarks\n\n" + preamble + "\n";
    // Each reason once, with the measures it explains, in the order they first appear.
    std::vector<std::pair<std::string, std::vector<std::string>>> misses;
    // Groups misses by their exact reason text. Two rows sharing a reason become one bullet, "a;
    // b: reason.", in the order the reason first appeared.
    auto missed = [&misses](const std::string& measure, const std::string& why) {
        for (auto& [reason, measures] : misses)
            if (reason == why) {
                measures.push_back(measure);
                return;
            }
        misses.push_back({why, {measure}});
    };
    for (const Section& section : sections_) {
        out += "\n## " + section.title + "\n\n" + section.introduction + "\n\n";
        out += "| Measure | Ratio (median) | min–max | runs | Goal | Verdict | Measured |\n";
        out += "|---|---|---|---|---|---|---|\n";
        for (const Row& row : section.rows) {
            out += "| " + row.measure + " | ";
            // The goal column is printed even for rows that were not measured.
            const std::string goal = row.goal ? "≤ " + fixed(*row.goal, 2) : "–";
            if (row.ratio) {
                out += fixed(row.ratio->median, 3) + " | " + fixed(row.ratio->low, 3) + "–" +
                       fixed(row.ratio->high, 3) + " | " + std::to_string(row.ratio->count) +
                       " | " + goal + " | ";
                // A row without a goal is context only and can never be missed.
                if (!row.goal) {
                    out += "context";
                } else if (row.ratio->median <= *row.goal) {
                    out += "met";
                } else {
                    out += "**missed**";
                    // A miss with no reason is marked in the table but left out of the final list.
                    if (!row.ifMissed.empty())
                        missed(row.measure, row.ifMissed);
                }
            } else {
                // Rows without a ratio are never counted as missed, whatever their goal.
                out += "– | – | – | " + goal + " | not measured";
            }
            out += " | " + row.detail + " |\n";
        }
        for (const std::string& paragraph : section.notes)
            out += "\n" + paragraph + "\n";
    }
    if (!misses.empty()) {
        out += "\n## Goals missed\n\n";
        for (const auto& [reason, measures] : misses) {
            out += "- ";
            for (std::size_t i = 0; i < measures.size(); ++i)
                out += (i ? "; " : "") + measures[i];
            out += ": " + reason + ".\n";
        }
    }
    return out;
}

} // namespace bench
