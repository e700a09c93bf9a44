/*
 * Prepares a command line for CLI11 and turns CLI11's exceptions into the wording of
 * cli/Mistakes.h. splitArguments runs first. It uses the app's option definitions to keep each
 * option together with the value it takes, and it moves everything after an ending `--` into
 * operands. parse then hands the options to CLI11 and maps each exception type to one message. The
 * validators wrap value checks as CLI11 transformers, where an empty string means the value is
 * accepted. HelpFormatter, rows and wrapped build help text from the options and commands the app
 * holds.
 */
#include "cli/Parser.h"

#include "cli/Mistakes.h"
#include "text/Number.h"

#include <algorithm>
#include <cctype>

namespace cli {

namespace {

// Searches the app first, then its subcommands depth first. The first match wins, so a name the
// app itself defines hides the same name in a command.
const CLI::Option* optionNamed(const CLI::App& app, const std::string& name) {
    if (const CLI::Option* option = app.get_option_no_throw(name))
        return option;
    for (const CLI::App* command : app.get_subcommands({}))
        if (const CLI::Option* option = optionNamed(*command, name))
            return option;
    return nullptr;
}

// Flags expect no items; an option with a maximum above zero consumes a value.
bool takesValue(const CLI::Option& option) {
    return option.get_items_expected_max() > 0;
}

// An option's name as the user typed it: a long one without its value; short ones as typed, as
// a cluster names no single option.
std::string typedOption(const std::string& argument) {
    // "--port=502" gives "--port"; "-vp" stays "-vp".
    return argument.starts_with("--") ? argument.substr(0, argument.find('=')) : argument;
}

// CLI11 hides options whose group is empty, so the help and the synopsis leave them out as well.
std::vector<const CLI::Option*> optionsOf(const CLI::App& app) {
    return app.get_options([](const CLI::Option* option) {
        return option->nonpositional() && !option->get_group().empty();
    });
}

// Words of `text` in lines of at most `width` characters; the first goes on from `column`, the
// others start after `indent` spaces.
std::string wrappedTo(std::string_view text, std::size_t width, std::size_t indent,
                      std::size_t column) {
    // Spaces and newlines both only separate words, so the line breaks in the input are not kept.
    // A word longer than the width is not split; it goes onto a line of its own.
    std::string out;
    bool lineStart = true;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(" \n", at);
        if (start == std::string_view::npos)
            break;
        const auto end = std::min(text.find_first_of(" \n", start), text.size());
        const std::string_view word = text.substr(start, end - start);
        // The +1 is the space before the word. With width 80, column 70 and a 10-letter word,
        // 70+1+10 = 81 breaks the line, and the new column is `indent`.
        if (!lineStart && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (!lineStart) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineStart = false;
        at = end;
    }
    return out;
}

// make_help ignores the name and mode CLI11 passes. A command's help starts with its parent's name
// and its own synopsis, followed by its footer. The top app's help wraps its description and ends
// with its footer.
class HelpFormatter : public CLI::FormatterBase {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        const CLI::App* parent = app->get_parent();
        std::string out = "Usage: ";
        if (parent) {
            out += parent->get_name() + " [OPTION]... " + synopsis(*app) + "\n";
            out += app->get_footer();
        } else {
            out += app->get_name() + " [OPTION]...";
            if (!commandsOf(*app).empty())
                out += " COMMAND [ARGUMENT]...";
            out += "\n" + wrapped(app->get_description());
        }
        std::vector<std::pair<std::string, std::string>> commands;
        for (const CLI::App* command : commandsOf(*app))
            commands.emplace_back(synopsis(*command), command->get_description());
        if (!commands.empty())
            out += "\nCommands:\n" + rows(commands);
        const auto options = optionsOf(*app);
        // When any option has a short name, long-only options get four spaces, the width of "-x,
        // ", so that all long names line up.
        const bool anyShort = std::any_of(options.begin(), options.end(), [](auto* option) {
            return !option->get_snames().empty();
        });
        std::vector<std::pair<std::string, std::string>> lines;
        for (const CLI::Option* option : options) {
            std::string names;
            if (!option->get_snames().empty())
                names =
                    "-" + option->get_snames().front() + (option->get_lnames().empty() ? "" : ", ");
            else if (anyShort)
                names = "    ";
            if (!option->get_lnames().empty())
                names += "--" + option->get_lnames().front();
            if (!option->get_option_text().empty())
                names += " " + option->get_option_text();
            lines.emplace_back(names, option->get_description());
        }
        if (!lines.empty())
            out += "\nOptions:\n" + rows(lines);
        if (!parent && !app->get_footer().empty())
            out += "\n" + app->get_footer();
        return out;
    }

private:
    // Commands with an empty name or group are left out of the help.
    static std::vector<const CLI::App*> commandsOf(const CLI::App& app) {
        return app.get_subcommands([](const CLI::App* command) {
            return !command->get_name().empty() && !command->get_group().empty();
        });
    }
};

} // namespace

// "-" alone and "-5" count as values; "--" passes this test, but splitArguments handles it before
// asking.
bool looksLikeOption(std::string_view argument) {
    return argument.size() > 1 && argument[0] == '-' &&
           !std::isdigit(static_cast<unsigned char>(argument[1]));
}

// With --port taking a value, {"--port", "--", "x"} keeps "--" as the port's value. "x" is then an
// ordinary argument, and no operands result.
com::Outcome<Split> splitArguments(const CLI::App& app, std::span<const std::string> arguments) {
    Split split;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            // Everything after the first free `--` becomes an operand and is never shown to CLI11.
            split.operands.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                  arguments.end());
            return split;
        }
        // Plain arguments stay among the options, in order, for CLI11 to read as positionals or
        // leave over.
        if (!looksLikeOption(argument)) {
            split.argumentBeforeEnd = true;
            split.options.push_back(argument);
            continue;
        }
        bool valueFollows = false;
        if (argument.starts_with("--")) {
            const auto equals = argument.find('=');
            const std::string name = argument.substr(0, equals);
            const CLI::Option* option = optionNamed(app, name);
            // The value check applies only to known options; an unknown one passes through so that
            // CLI11 can report it.
            if (option && equals != std::string::npos) {
                if (!takesValue(*option))
                    return com::problem(takesNoValue(name));
                // "--name=" is handed on as "--name" followed by "", so CLI11 cannot take the next
                // argument as the value.
                if (equals + 1 == argument.size()) {
                    split.options.push_back(name);
                    split.options.emplace_back();
                    continue;
                }
            }
            // A known option without '=' that takes a value carries the next argument with it.
            valueFollows = option && equals == std::string::npos && takesValue(*option);
        } else {
            // In a cluster of short options the first that takes a value takes the rest of it,
            // or the next argument when nothing is left.
            for (std::size_t k = 1; k < argument.size(); ++k) {
                // For "-vp" where -v is a flag and -p takes a value, k=2 is the last character, so
                // the next argument is the value. For "-p502" the value is already in the cluster.
                const CLI::Option* option = optionNamed(app, std::string{'-', argument[k]});
                // An unknown letter stops the scan and is left for CLI11 to report.
                if (!option)
                    break;
                if (takesValue(*option)) {
                    valueFollows = k + 1 == argument.size();
                    break;
                }
            }
        }
        split.options.push_back(argument);
        // A value-taking option that is the last argument stays last. parse's ArgumentMismatch
        // handling relies on that.
        if (valueFollows && i + 1 < arguments.size())
            split.options.push_back(arguments[++i]);
    }
    return split;
}

// An option-like leftover is reported before any plain one, even if a plain one comes first.
std::string extrasMistake(const std::vector<std::string>& extras) {
    for (const std::string& extra : extras)
        if (looksLikeOption(extra))
            return unknownOption(typedOption(extra));
    return extras.empty() ? std::string() : unexpectedArgument(extras.front());
}

com::Outcome<void> parse(CLI::App& app, const std::vector<std::string>& options,
                         const ExtrasRule& extras) {
    // CLI11's vector overload consumes its arguments from the back, hence the reversal.
    std::vector<std::string> reversed(options.rbegin(), options.rend()); // as CLI11 takes them
    try {
        app.parse(reversed);
    } catch (const CLI::ExtrasError&) {
        // CLI11 throws this last, once every option has been taken and checked.
        const auto left = app.remaining(true);
        // A custom rule that returns nothing accepts the leftovers, and parse falls through to
        // success.
        const auto mistake = extras ? extras(left) : std::optional(extrasMistake(left));
        if (mistake)
            return com::problem(*mistake);
    } catch (const CLI::ValidationError& error) {
        // CLI11 puts the option's name and ": " before the rule's message, which names it itself.
        const std::string what = error.what();
        // "--port: takes a port from 0 to 65535, not 'x'" is cut to what follows the first ": ".
        const auto colon = what.find(": ");
        return com::problem(colon == std::string::npos ? what : what.substr(colon + 2));
    } catch (const CLI::ArgumentMismatch& error) {
        // CLI11 takes whatever follows an option as its value: only the last one can lack it.
        if (options.empty() || !looksLikeOption(options.back()))
            return com::problem(error.what());
        const std::string& last = options.back();
        return com::problem(
            needsValue(last.starts_with("--") ? typedOption(last) : std::string{'-', last.back()}));
    } catch (const CLI::RequiresError& error) {
        const std::string what = error.what();
        // "--a requires --b" becomes needsOption("--a", "--b"); 10 is the length of " requires ".
        const auto needs = what.find(" requires ");
        return com::problem(needs == std::string::npos
                                ? what
                                : needsOption(what.substr(0, needs), what.substr(needs + 10)));
    } catch (const CLI::ParseError& error) {
        // None other arises from the options the programs define; CLI11's own words then.
        return com::problem(error.what());
    }
    return {};
}

// The value is handed on in std::to_string's form, so the text CLI11 goes on to read is the
// decimal number this rule checked.
CLI::Validator decimalNumber(std::string name, long lowest, long highest, std::string takes) {
    return rule([=](std::string& value) -> std::optional<std::string> {
        const auto number = text::boundedNumber(value, lowest, highest);
        if (!number)
            return refusedValue(name, takes, value);
        // CLI11 reads a leading 0 as octal and 0x as hexadecimal; this rule reads neither.
        value = std::to_string(*number);
        return std::nullopt;
    });
}

CLI::Validator notEmpty(std::string name, std::string what) {
    return rule([=](std::string& value) -> std::optional<std::string> {
        if (value.empty())
            return "option '" + name + "' needs " + what;
        return std::nullopt;
    });
}

// CLI11 treats an empty string from a validator as acceptance, so "no mistake" is mapped to "".
CLI::Validator rule(std::function<std::optional<std::string>(std::string&)> check) {
    return CLI::Validator(
        [check = std::move(check)](std::string& value) { return check(value).value_or(""); }, "");
}

// The left column's width is the widest left entry plus 4, counting only entries that fit in 36.
// With lefts of 10 and 40 characters, the column is 14. The 10-character entry gets 14-2-10 = 2
// spaces of padding; the 40-character one puts its description on the next line, indented 14.
std::string rows(const std::vector<std::pair<std::string, std::string>>& rows) {
    // A left column wider than this puts its description on the next line.
    constexpr std::size_t kWidestColumn = 36;
    std::size_t column = 0;
    for (const auto& [left, right] : rows)
        if (left.size() + 4 <= kWidestColumn)
            column = std::max(column, left.size() + 4);
    std::string out;
    for (const auto& [left, right] : rows) {
        out += "  " + left;
        // A row without a description is printed as its left entry alone.
        if (right.empty()) {
            out += "\n";
            continue;
        }
        if (left.size() + 4 > column)
            out += "\n" + std::string(column, ' ');
        else
            out += std::string(column - 2 - left.size(), ' ');
        out += wrappedTo(right, kHelpWidth, column, column) + "\n";
    }
    return out;
}

// Paragraphs are split on "\n\n" and wrapped from column 0, with one blank line between them. `at
// = end + 2` skips the separator and, after the last paragraph, moves past the end of the text.
std::string wrapped(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find("\n\n", at), text.size());
        if (!out.empty())
            out += "\n";
        out += wrappedTo(text.substr(at, end - at), kHelpWidth, 0, 0) + "\n";
        at = end + 2;
    }
    return out;
}

std::shared_ptr<CLI::FormatterBase> helpFormatter() {
    return std::make_shared<HelpFormatter>();
}

// Builds the command's name, then the text of each positional, then each visible option in
// brackets, preferring its short name.
std::string synopsis(const CLI::App& command) {
    std::string out = command.get_name();
    for (const CLI::Option* positional :
         command.get_options([](const CLI::Option* option) { return option->get_positional(); }))
        if (!positional->get_option_text().empty())
            out += " " + positional->get_option_text();
    for (const CLI::Option* option : optionsOf(command)) {
        out += " [";
        out += option->get_snames().empty() ? "--" + option->get_lnames().front()
                                            : "-" + option->get_snames().front();
        if (!option->get_option_text().empty())
            out += " " + option->get_option_text();
        out += "]";
    }
    return out;
}

} // namespace cli
