#pragma once
// What the benchmarks found, as rows of ratios against their goals, written as Markdown.

#include <optional>
#include <string>
#include <vector>

namespace bench {

// Median and range of repeated measurements.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
    int count = 0;
};

// Needs at least one value.
Spread spreadOf(std::vector<double> values);

struct Row {
    std::string measure;
    std::optional<Spread> ratio; // empty: not measured, `detail` says why
    std::optional<double> goal;  // the ratio's upper bound; none for a figure shown for context
    std::string detail;          // what was divided by what, in absolute figures
    std::string ifMissed;        // why a miss happens and what would close it
};

class Report {
public:
    void section(std::string title, std::string introduction);
    void add(Row row);
    void note(std::string paragraph); // under the current section's table

    std::string markdown(const std::string& preamble) const;

private:
    struct Section {
        std::string title;
        std::string introduction;
        std::vector<Row> rows;
        std::vector<std::string> notes;
    };
    std::vector<Section> sections_;
};

// "1.234" style figures; the unit is the caller's.
std::string fixed(double value, int decimals);

} // namespace bench
