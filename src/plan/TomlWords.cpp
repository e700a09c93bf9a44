/*
 * Turns a toml++ parse error into a cabinet-file message such as "PATH:LINE: column C: what, at
 * 'word'; advice". tomlSyntaxProblem splits the error description into scope and reason and takes
 * the first kWordings entry that fits, or kAnyOther. It then finds the reported line in the
 * content, takes the word at the column and puts it before the advice's "; ". When no line is
 * known, the message is only the path and the wording.
 */
#include "plan/TomlWords.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace plan {

namespace {

// An entry fits when its scope equals the reader's scope and its reason appears within the
// reader's reason; an empty part fits anything.
struct Wording {
    std::string_view scope;  // the reader's name for what it was reading; empty: any
    std::string_view reason; // a part of its words; empty: any
    std::string_view what;
};

// The reader's words as toml++ gives them, "Error while parsing SCOPE: REASON"; the first that
// fits is taken.
constexpr Wording kWordings[] = {
    {"", "cannot redefine existing",
     "a table or key given earlier in the file is given again; keep one of them"},
    {"", "encountered end-of-file",
     "the file ends inside a value or a [table] heading; close the quote or bracket left open"},
    {"boolean", "",
     "a value that begins like true or false but is neither; write true or false, or a text "
     "in double quotes"},
    {"", "unknown escape sequence",
     "a backslash starts an escape that TOML does not know; write \\\\ for a backslash, or put "
     "the text in single quotes"},
    {"", "control character",
     "a text holds a control character or is not closed on its line; close its quote on the "
     "same line"},
    {"string", "",
     "a text is not closed or holds what a text may not; close its double quote on the same "
     "line"},
    {"", "expected '='", "a key without '=' after it; write each setting as key = value"},
    {"", "expected keys, tables, whitespace or comments",
     "a line that is neither key = value nor a [table] heading; start a comment with #"},
    {"", "bare key starting character",
     "a key that is not a name; write it of letters, digits, - and _, or in double quotes"},
    {"", "expected value-terminator",
     "something follows the value on its line; one key = value a line, a comment after #"},
    {"", "expected a comment or whitespace",
     "something follows on the line where only a comment may; start a comment with #"},
    {"", "closing ']'",
     "a list not closed or its items not separated by commas; write it as [1, 2, 3]"},
    {"", "expected ']'", "a [table] heading not closed; close it with ]"},
    {"", "closing '}'",
     "an inline table not closed, or its entries not separated by commas; write it as "
     "{ AD0 = [3800, 4200], AD1 = [0, 10] }"},
    {"", "could not determine value type",
     "a value that is no number, text, true or false, or list; put a text in double quotes"},
    {"", "expected value",
     "a value that is no number, text, true or false, or list; put a text in double quotes"},
    {"", "leading zeroes", "a number that starts with 0; write it without the leading zeros"},
    {"", "underscore", "an underscore out of place in a number; write the number without it"},
};

// Used when no entry fits. It keeps the "; " form, so the word can still be put in.
constexpr std::string_view kAnyOther =
    "this is not valid TOML here; docs/cabinet-file.md shows how a cabinet file is written";

// "Error while parsing key-value pair: expected '='" gives the scope "key-value pair" and the
// reason "expected '='". Without that opening or a ": ", the whole text is the reason and the
// scope is empty, so only entries with no scope can fit.
std::pair<std::string_view, std::string_view> scopeAndReason(std::string_view description) {
    constexpr std::string_view kOpening = "Error while parsing ";
    if (!description.starts_with(kOpening))
        return {{}, description};
    description.remove_prefix(kOpening.size());
    const auto colon = description.find(": ");
    if (colon == std::string_view::npos)
        return {{}, description};
    return {description.substr(0, colon), description.substr(colon + 2)};
}

// Lines count from 1. Asking for a line past the end gives an empty view; a '\r' before the
// newline stays on the line.
std::string_view lineOf(std::string_view content, int line) {
    for (int at = 1; at < line; ++at) {
        const auto end = content.find('\n');
        if (end == std::string_view::npos)
            return {};
        content.remove_prefix(end + 1);
    }
    return content.substr(0, content.find('\n'));
}

bool continuation(char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The word of the file the column lies in, as written: between the blanks and punctuation
// around it, at most kLongest bytes, whole characters.
std::string wordAt(std::string_view text, int column) {
    constexpr std::size_t kLongest = 40;
    std::size_t at = 0;
    // The outer loop moves one character per column and the inner loop skips that character's
    // continuation bytes. In "é=1", column 2 lands on byte 2 ('=') and column 3 on byte 3 ('1').
    for (int c = 1; c < column && at < text.size(); ++c) // columns count characters
        for (++at; at < text.size() && continuation(text[at]); ++at) {
        }
    const auto apart = [](char c) { return c == 0 || std::strchr(" \t\r=[]{},#", c) != nullptr; };
    std::size_t from = std::min(at, text.size());
    // Moves back to the start of the word. In "key=1", column 4 lands on '=', and the word before
    // it, "key", is taken.
    while (from > 0 && !apart(text[from - 1]))
        --from;
    std::size_t to = from;
    while (to < text.size() && !apart(text[to]) && to - from < kLongest)
        ++to;
    // When the 40-byte limit stops inside a character, this moves back to its lead byte, so only
    // whole characters are kept.
    while (to < text.size() && to > from && continuation(text[to]))
        --to;
    return std::string(text.substr(from, to - from));
}

} // namespace

std::string tomlSyntaxProblem(std::string_view path, std::string_view content,
                              std::string_view description, int line, int column) {
    const auto [scope, reason] = scopeAndReason(description);
    std::string_view what = kAnyOther;
    // The first entry that fits wins, so the order matters: an unknown escape inside a string gets
    // the escape wording, which comes before the general "string" entry.
    for (const Wording& w : kWordings)
        if ((w.scope.empty() || scope == w.scope) &&
            (w.reason.empty() || reason.find(w.reason) != std::string_view::npos)) {
            what = w.what;
            break;
        }
    std::string out(path);
    // A line of zero or less means toml++ gave no position.
    if (line <= 0)
        return out + ": " + std::string(what);
    // The column is shown as at least 1.
    out += ":" + std::to_string(line) + ": column " + std::to_string(std::max(column, 1)) + ": ";
    const std::string word = wordAt(lineOf(content, line), column);
    const auto semicolon = what.find("; ");
    if (word.empty() || semicolon == std::string_view::npos)
        return out + std::string(what);
    // For example: "a key without '=' after it, at 'name'; write each setting as key = value".
    return out + std::string(what.substr(0, semicolon)) + ", at '" + word + "'" +
           std::string(what.substr(semicolon));
}

} // namespace plan
