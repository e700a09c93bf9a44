/*
 * Formats what a passive listen hears on a serial bus and runs the listen command and its --detect
 * sweep. Each heard exchange or undecoded run of bytes becomes a text line, a JSON object or a CSV
 * row, and the per-unit counts become a table or a JSON object. listenCommand opens the capture
 * file before the line, notes the line to a terminal, and lets commission::listen call back for
 * each event, which is captured first and then printed, and for periodic counts. Final counts
 * follow the listen, and a non-empty ended reason becomes a Failure. detectCommand sweeps line
 * settings, with the given one first, and prints the first that framed. Both hold an
 * InterruptWatch, so Ctrl-C stops them through the predicate they pass.
 */
#include "vordctl/Listen.h"

#include "commission/Clock.h"
#include "commission/Sweep.h"
#include "files/OutputFile.h"
#include "modbus/Capture.h"
#include "text/Json.h"
#include "vordctl/Find.h"
#include "vordctl/Interrupt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vordctl {

using commission::HeardEvent;
using commission::ListenReport;
using std::chrono::microseconds;

namespace {

// "write configuration", the longest of a block's, stands in a column of its own.
constexpr int kWhatColumn = 19;
// A long run of bytes that make no frame is cut to this many on its line.
constexpr std::size_t kBytesShown = 32;

// Local time to the millisecond, such as "14:03:07.042"; the fraction is the epoch count in
// milliseconds modulo 1000.
std::string timeOfDay(std::chrono::system_clock::time_point wall) {
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(wall);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    const auto ms = duration_cast<milliseconds>(wall.time_since_epoch()).count() % 1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms));
    return std::string(text) + fraction;
}

// Lowercase hex pairs joined by `between`, of at most the first `most` bytes; {0x01, 0xab} with "
// " gives "01 ab", and with "" gives "01ab".
std::string hex(const std::vector<std::uint8_t>& bytes, const char* between,
                std::size_t most = std::string::npos) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t k = 0; k < bytes.size() && k < most; ++k) {
        if (k)
            out += between;
        out += kDigits[bytes[k] >> 4];
        out += kDigits[bytes[k] & 0xf];
    }
    return out;
}

// Microseconds to milliseconds as a fraction, so 1500 µs is passed as 1.5.
std::string ms(microseconds time) {
    return millisecondsText(static_cast<double>(time.count()) / 1000.0);
}

std::string optionalMs(const std::optional<microseconds>& time) {
    return time ? ms(*time) : "null";
}

// An answer whose request was not heard: it has answer bytes' worth of result but no request
// bytes.
bool answerAlone(const HeardEvent& event) {
    return event.requestBytes.empty() && event.answered;
}

// Modbus function codes 3, 4, 6 and 16 by name; any other by number, such as "function 5".
std::string functionText(int function) {
    switch (function) {
    case 3:
        return "read registers";
    case 4:
        return "read input registers";
    case 6:
        return "write register";
    case 16:
        return "write registers";
    default:
        return "function " + std::to_string(function);
    }
}

// What the request asked, in the module's terms where its registers lie in a block; of an
// answer alone, what it answers.
std::string whatText(const HeardEvent& event) {
    if (answerAlone(event))
        return "answer to " + functionText(event.function) + ", its request not heard";
    // Start and count, so registers 100 to 103 read as "100+4".
    const std::string span =
        std::to_string(event.firstRegister) + "+" + std::to_string(event.registerCount);
    // With no values to show what was asked, the registers show it.
    if (!event.block.empty())
        return (event.write ? "write " : "read ") + event.block +
               (event.values.empty() ? " " + span : "");
    // Function 6 writes a single register, so only its address is shown; functions other than 3,
    // 4, 6 and 16 show their name alone.
    std::string what = functionText(event.function);
    if (event.function == 6)
        return what + " " + std::to_string(event.firstRegister);
    if (event.function == 3 || event.function == 4 || event.function == 16)
        what += " " + span;
    return what;
}

// Empty for an answer alone: it has no time to tell.
std::string resultText(const HeardEvent& event) {
    // The order matters: an answer alone that was an exception still shows the exception, and only
    // a plain answer alone is left empty.
    if (!event.answered)
        return "no answer";
    if (event.exceptionCode)
        return "exception: " + (event.exceptionName.empty()
                                    ? "code " + std::to_string(*event.exceptionCode)
                                    : event.exceptionName);
    if (answerAlone(event))
        return "";
    return "answer " + ms(event.answerTime) + " ms";
}

// Each decoded value as name=text, separated by single spaces.
std::string valuesText(const HeardEvent& event) {
    std::string out;
    for (const auto& value : event.values)
        out += (out.empty() ? "" : " ") + value.name + "=" + value.text;
    return out;
}

// Quotes a field only when it holds a comma, a quote, CR or LF, doubling any quote inside; a,b
// becomes "a,b".
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (const char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Pads on the right to `width` and never cuts a longer text.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

} // namespace

std::string heardLine(const HeardEvent& event) {
    const std::string when = timeOfDay(event.wall) + "  ";
    // An undecoded run keeps its bytes in requestBytes; 40 of them show as the first 32, then "
    // ... 40 bytes".
    if (event.kind == HeardEvent::Kind::Undecoded) {
        std::string bytes = hex(event.requestBytes, " ", kBytesShown);
        if (event.requestBytes.size() > kBytesShown)
            bytes += " ... " + std::to_string(event.requestBytes.size()) + " bytes";
        return when + "bytes " + bytes + "  (" + event.why + ")";
    }
    // The unit is padded to 8 columns and the request to kWhatColumn, so that the values and
    // results of successive lines line up.
    std::string line = when + padded("unit " + std::to_string(event.unit), 8) + "  " +
                       padded(whatText(event), kWhatColumn) + "  ";
    if (const std::string values = valuesText(event); !values.empty())
        line += values + "   ";
    line += resultText(event);
    // Strips the padding that is left when values or result are empty; the line is never empty,
    // since the time leads it.
    while (line.back() == ' ')
        line.pop_back();
    return line;
}

std::string heardJson(const HeardEvent& event) {
    const std::string time = text::jsonString(commission::rfc3339(event.wall, true));
    // A negative unit means none was read, written as JSON null.
    const std::string unit = event.unit >= 0 ? std::to_string(event.unit) : "null";
    if (event.kind == HeardEvent::Kind::Undecoded)
        return "{\"type\": \"undecoded\", \"time\": " + time + ", \"unit\": " + unit +
               ", \"bytes\": \"" + hex(event.requestBytes, "") +
               "\", \"why\": " + text::jsonString(event.why) + "}";
    std::string values;
    for (const auto& value : event.values)
        values += (values.empty() ? "" : ", ") + text::jsonString(value.name) + ": " +
                  text::jsonString(value.text);
    std::string out =
        "{\"type\": \"exchange\", \"time\": " + time + ", \"unit\": " + unit +
        ", \"function\": " + std::to_string(event.function) +
        ", \"what\": " + text::jsonString(whatText(event)) +
        ", \"block\": " + (event.block.empty() ? "null" : text::jsonString(event.block)) +
        ", \"first_register\": " + std::to_string(event.firstRegister) +
        ", \"register_count\": " + std::to_string(event.registerCount) +
        ", \"write\": " + (event.write ? "true" : "false") + ", \"values\": {" + values +
        "}, \"result\": \"" +
        (!event.answered       ? "no answer"
         : event.exceptionCode ? "exception"
                               : "answer") +
        "\"";
    // Null when there was no answer or its request was not heard; an exception answer keeps its
    // time here, unlike in the CSV.
    out += ", \"answer_ms\": " +
           (event.answered && !answerAlone(event) ? ms(event.answerTime) : std::string("null"));
    if (event.exceptionCode)
        out += ", \"exception\": {\"code\": " + std::to_string(*event.exceptionCode) +
               ", \"name\": " + text::jsonString(event.exceptionName) + "}";
    return out + ", \"request\": \"" + hex(event.requestBytes, "") + "\", \"answer\": \"" +
           hex(event.answerBytes, "") + "\"}";
}

// The column order must match the fields heardCsv writes.
std::string csvHeader() {
    return "time,unit,function,what,first_register,register_count,values,result,answer_ms,"
           "request,answer";
}

std::string heardCsv(const HeardEvent& event) {
    const std::string time = commission::rfc3339(event.wall, true);
    const std::string unit = event.unit >= 0 ? std::to_string(event.unit) : "";
    // An undecoded run fills the what column with "undecoded", puts its reason in the result
    // column and its bytes in the request column, and leaves the rest empty, for 11 fields as in
    // the header.
    if (event.kind == HeardEvent::Kind::Undecoded)
        return time + "," + unit + ",,undecoded,,,," + csvField(event.why) + ",," +
               hex(event.requestBytes, "") + ",";
    const std::string result = resultText(event);
    return time + "," + unit + "," + std::to_string(event.function) + "," +
           csvField(whatText(event)) + "," + std::to_string(event.firstRegister) + "," +
           std::to_string(event.registerCount) + "," + csvField(valuesText(event)) + "," +
           csvField(result.starts_with("answer ") ? "answer" : result) + "," +
           (event.answered && !answerAlone(event) && !event.exceptionCode ? ms(event.answerTime)
                                                                          : "") +
           "," + hex(event.requestBytes, "") + "," + hex(event.answerBytes, "");
}

// Each cell is right-aligned to the width of its heading, so "requests" sets 8 columns; a longer
// cell pushes the rest of its row right.
std::string countsTable(const ListenReport& report) {
    static constexpr const char* kHeads[] = {"unit",       "requests",   "answers",
                                             "exceptions", "no answer",  "CRC errors",
                                             "median ms",  "longest ms", "period ms"};
    std::ostringstream out;
    if (report.units.empty()) {
        // The byte summary below still follows the message.
        out << "no unit was heard\n";
    } else {
        for (const char* head : kHeads)
            out << (head == kHeads[0] ? "" : "  ") << head;
        out << "\n";
        // A time that could not be measured shows as "-".
        const auto optional = [](const std::optional<microseconds>& time) {
            return time ? ms(*time) : std::string("-");
        };
        for (const auto& unit : report.units) {
            const std::string cells[] = {
                std::to_string(unit.unit),      std::to_string(unit.requests),
                std::to_string(unit.answers),   std::to_string(unit.exceptions),
                std::to_string(unit.noAnswers), std::to_string(unit.crcErrors),
                optional(unit.medianAnswer),    optional(unit.longestAnswer),
                optional(unit.pollPeriod)};
            for (std::size_t k = 0; k < std::size(cells); ++k)
                out << (k ? "  " : "") << std::setw(static_cast<int>(std::strlen(kHeads[k])))
                    << cells[k];
            out << "\n";
        }
    }
    out << "bytes heard " << report.bytesHeard << ", framed " << report.bytesFramed;
    if (report.undecoded)
        out << "; " << report.undecoded << (report.undecoded == 1 ? " run" : " runs")
            << " of bytes that make no frame";
    // Treats the count as milliseconds, as listened_ms in countsJson does, so 2500 prints as 2.5
    // s.
    out << "; listened " << millisecondsText(static_cast<double>(report.listened.count()) / 1000.0)
        << " s\n";
    return out.str();
}

// `final` tells a reader whether this is the last counts object after the listen or one of the
// periodic ones.
std::string countsJson(const ListenReport& report, bool final) {
    std::string units;
    for (const auto& unit : report.units)
        units += std::string(units.empty() ? "" : ", ") +
                 "{\"unit\": " + std::to_string(unit.unit) +
                 ", \"requests\": " + std::to_string(unit.requests) +
                 ", \"answers\": " + std::to_string(unit.answers) +
                 ", \"exceptions\": " + std::to_string(unit.exceptions) +
                 ", \"no_answers\": " + std::to_string(unit.noAnswers) +
                 ", \"crc_errors\": " + std::to_string(unit.crcErrors) +
                 ", \"median_answer_ms\": " + optionalMs(unit.medianAnswer) +
                 ", \"longest_answer_ms\": " + optionalMs(unit.longestAnswer) +
                 ", \"poll_period_ms\": " + optionalMs(unit.pollPeriod) + "}";
    return "{\"type\": \"counts\", \"final\": " + std::string(final ? "true" : "false") +
           ", \"listened_ms\": " + std::to_string(report.listened.count()) +
           ", \"bytes_heard\": " + std::to_string(report.bytesHeard) +
           ", \"bytes_framed\": " + std::to_string(report.bytesFramed) +
           ", \"undecoded\": " + std::to_string(report.undecoded) + ", \"units\": [" + units + "]}";
}

std::optional<std::string> detectedLine(const commission::DetectReport& report) {
    // No line when no setting framed; detectCommand then reports the failure itself.
    if (!report.found)
        return std::nullopt;
    std::string line = device::settingText(*report.found);
    // Only a choice left open is worth saying: the setting's own stop bits are in its text.
    if (report.stopBits.find(" or ") != std::string::npos)
        line += " (stop bits " + report.stopBits + ")";
    if (report.units.empty())
        return line + ": frames heard, no unit polled";
    // One unit reads "unit 5 polled", several read "units 1, 5 polled".
    line += report.units.size() == 1 ? ": unit " : ": units ";
    for (std::size_t k = 0; k < report.units.size(); ++k)
        line += (k ? ", " : "") + std::to_string(report.units[k]);
    return line + " polled";
}

namespace {

// The capture, written a frame at a time so that what was heard before a crash is in it.
class CaptureFile {
public:
    // Opens `path` by the one file rule, before the line is; a capture there already is
    // continued, any other content refused.
    explicit CaptureFile(const std::string& path) : path_(path) {
        // With no path there is no capture: fd_ stays -1 and add does nothing.
        if (path.empty())
            return;
        const auto opened = files::openForAppending(path);
        if (!opened)
            throw Failure{opened.problem() + "; give --pcap a file to write"};
        fd_ = *opened;
        struct stat status {};
        // Only a non-empty regular file is checked; an empty or non-regular one gets a fresh
        // header below.
        if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
            std::vector<std::uint8_t> start(modbus::kCaptureHeaderLength);
            const auto got = ::pread(fd_, start.data(), start.size(), 0);
            // A short read keeps only what came, and a failed one keeps nothing, so either fails
            // the header check.
            start.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            if (!modbus::isCaptureHeader(start)) {
                ::close(fd_);
                fd_ = -1;
                throw Failure{"cannot write " + path +
                              ": it holds something other than a capture of vordctl listen, "
                              "which would be spoiled; give --pcap a new file"};
            }
            return;
        }
        write(modbus::captureHeader());
    }
    ~CaptureFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // The request at the event's time, its answer that much later.
    void add(const HeardEvent& event) {
        if (fd_ < 0)
            return;
        if (!event.requestBytes.empty())
            write(modbus::captureRecord(event.requestBytes, event.wall));
        if (!event.answerBytes.empty())
            write(modbus::captureRecord(event.answerBytes, event.wall + event.answerTime));
    }

private:
    // A failed write throws out of the listen's event callback, with errno's text.
    void write(const std::string& bytes) {
        if (!files::writeAll(fd_, bytes))
            throw Failure{"cannot write " + path_ + ": " + std::strerror(errno)};
    }
    std::string path_;
    int fd_ = -1;
};

void printHeard(const ListenOptions& options, const HeardEvent& event, std::ostream& out) {
    // JSON wins when both json and csv are set.
    if (options.json)
        out << heardJson(event) << std::endl;
    else if (options.csv)
        out << heardCsv(event) << std::endl;
    else
        out << heardLine(event) << std::endl;
}

// The table would break the CSV on standard output.
void printCounts(const ListenOptions& options, const ListenReport& report, bool final,
                 Streams streams) {
    // JSON counts objects go to standard output among the events, each on its own line.
    if (options.json)
        streams.out << countsJson(report, final) << std::endl;
    else
        (options.csv ? streams.err : streams.out) << countsTable(report) << std::flush;
}

int detectCommand(const commission::SweepTarget& target, const ListenOptions& options,
                  Streams streams) {
    const auto& line = std::get<driver::SerialLink>(target.link);
    commission::DetectChoices choices;
    choices.port = line.port;
    // The whole sweep order, unless the command line named settings to try.
    choices.settings =
        options.lineSettings.empty() ? commission::sweepOrder() : options.lineSettings;
    // When sweeping, the given setting is moved to the front; erasing it first keeps it from being
    // tried twice.
    if (target.given && options.lineSettings.empty()) {
        std::erase(choices.settings, *target.given);
        choices.settings.insert(choices.settings.begin(), *target.given);
    }
    if (options.dwell)
        choices.dwell = std::chrono::milliseconds(*options.dwell);
    std::size_t started = 0;
    // The count is raised before it is printed, so the first setting reads "(1 of N)".
    const auto progress = [&](const device::LineSetting& setting) {
        streams.err << "vordctl listen: listening at " << device::settingText(setting) << " for "
                    << choices.dwell.count() << " ms (" << ++started << " of "
                    << choices.settings.size() << ")" << std::endl;
    };
    const InterruptWatch watch;
    const auto report = commission::detect(choices, progress, [] { return interrupted != 0; });
    if (const auto found = detectedLine(report)) {
        streams.out << *found << "\n";
        return 0;
    }
    // Settings where bytes came but made no frame hint that the bus runs at one near them.
    std::string garbled;
    for (const auto& tried : report.tried)
        if (tried.badFrames)
            garbled += (garbled.empty() ? "" : ", ") + device::settingText(tried.setting);
    std::string message = (interrupted ? "interrupted after " : "nothing framed at any of the ") +
                          std::to_string(report.tried.size()) + " settings tried on " + line.port;
    if (!garbled.empty())
        message += " (bytes came at " + garbled + ", but made no frame)";
    // An interrupt ends with 130, as a shell reports Ctrl-C.
    if (interrupted)
        throw Failure{message + " and before a setting framed", kInterruptedStatus};
    throw Failure{message + "; check that another master polls the bus now and that the "
                            "adapter's A and B wires are not swapped, or give --dwell longer "
                            "than the bus's poll period"};
}

} // namespace

int listenCommand(const GlobalOptions&, const ListenOptions& options, Streams streams) {
    auto target = *commission::parseTarget(options.line); // checked with the command line
    if (options.detect)
        return detectCommand(target, options, streams);
    commission::ListenChoices choices;
    choices.line = std::get<driver::SerialLink>(target.link);
    // Seconds to milliseconds, rounded to the nearest: 1.2345 s gives 1235 ms. Zero or less leaves
    // duration unset, and the notice below then says Ctrl-C ends it.
    if (options.listenSeconds > 0)
        choices.duration =
            std::chrono::milliseconds(static_cast<long>(options.listenSeconds * 1000.0 + 0.5));
    // Counts every second through the second callback, in addition to the final ones.
    if (options.stats)
        choices.statsEvery = std::chrono::seconds(1);
    CaptureFile capture(options.pcap); // before the line: nothing is heard that is not kept
    if (streams.errIsTerminal) {       // for the technician watching; a log keeps the events alone
        streams.err << "vordctl listen: listening on " << choices.line.port << " at "
                    << device::settingText({choices.line.baud, choices.line.dataBits,
                                            choices.line.stopBits, choices.line.parity});
        if (!target.given)
            streams.err << ", the default (-c serialPort:PORT/BAUD/8/STOP/PARITY for another; "
                           "--detect finds the bus's)";
        streams.err << "; nothing is sent" << (choices.duration ? "" : "; Ctrl-C ends it")
                    << std::endl;
    }
    // Written once before any event row, so the header heads the CSV output.
    if (options.csv)
        streams.out << csvHeader() << "\n";
    const InterruptWatch watch;
    const auto report = commission::listen(
        choices,
        [&](const HeardEvent& event) {
            capture.add(event);
            printHeard(options, event, streams.out);
        },
        [&](const ListenReport& counts) { printCounts(options, counts, false, streams); },
        [] { return interrupted != 0; });
    // The final counts are printed even when the listen ended on a problem, before that problem is
    // thrown.
    printCounts(options, report, true, streams);
    if (!report.ended.empty())
        throw Failure{report.ended};
    return 0;
}

} // namespace vordctl
