#pragma once
// CLI11 as vordctl and vord-module-sim use it: the command line made ready for it, its errors in
// the one wording (cli/Mistakes.h), value rules as its validators, and help made from what it
// holds.

#include "com/Outcome.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// A program's command line split where its options end. CLI11 lets a `--` end a command's
// arguments only while the command still needs one, and reads options again in the program
// above it; here it ends them for the whole line.
struct Split {
    std::vector<std::string> options;  // for CLI11, in order
    std::vector<std::string> operands; // after the `--` that ends the options
    bool argumentBeforeEnd = false;    // an argument that is no option stands before that `--`
};

// The mistake, for `--FLAG=VALUE`. `--NAME=` becomes `--NAME ''`:
// CLI11 would take the next argument as the value. A `--` that is an option's value does not end
// the options.
com::Outcome<Split> splitArguments(const CLI::App& app, std::span<const std::string> arguments);

// What CLI11 left over, as typed: nothing when they may stay, else the mistake they make.
using ExtrasRule = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

// The first option among `extras` is unknown, else the first of them is unexpected.
std::string extrasMistake(const std::vector<std::string>& extras);

// Parses `options` (a Split's) into `app`; the mistake, for one that cannot be run. Leftovers
// go to `extras`, by default `extrasMistake`.
com::Outcome<void> parse(CLI::App& app, const std::vector<std::string>& options,
                         const ExtrasRule& extras = {});

// Whether `argument` is an option's name (with or without its value): a negative number is a
// value, as no option is named by a digit.
bool looksLikeOption(std::string_view argument);

// The rules a value is held to, as CLI11 transformers. Each message names the option `name`.
// A whole decimal number from `lowest` to `highest`, handed on in its plainest form; `takes`
// says what in the message ("a port from 0 to 65535").
CLI::Validator decimalNumber(std::string name, long lowest, long highest, std::string takes);
// Anything but the empty text, which is refused as "option NAME needs `what`".
CLI::Validator notEmpty(std::string name, std::string what);
// A rule of the program's own: nothing for a value it takes, else the mistake.
// May put the value in its plainest form.
CLI::Validator rule(std::function<std::optional<std::string>(std::string&)> check);

// Help text: `rows` as two aligned columns, the right one wrapped; `text` wrapped to the width of
// the help, paragraphs separated by a blank line.
inline constexpr std::size_t kHelpWidth = 80;
std::string rows(const std::vector<std::pair<std::string, std::string>>& rows);
std::string wrapped(std::string_view text);

// Help from what an app holds, set on it with `app.formatter(helpFormatter())`:
//
//   Usage: PROGRAM [OPTION]... [COMMAND [ARGUMENT]...]      a command: PROGRAM [OPTION]... SYNOPSIS
//   the description, wrapped                                a command: its footer, as given
//   Commands: each command's synopsis and description
//   Options: each option's names, its option_text() and description
//   the footer, as given                                    (the top app only)
//
// A command's synopsis is its name, the option_text() of its positional, then its options in
// brackets.
std::shared_ptr<CLI::FormatterBase> helpFormatter();
std::string synopsis(const CLI::App& command);

} // namespace cli
