/*
 * Builds the command line from a table of option rules, each an Adder that binds one CLI11 option
 * to a field of Options with a transform that checks its value. describe() registers them with
 * their dependencies and writes the fault-plan help from kFaultKinds. parseOptions() parses into a
 * fresh Options, then applies the cross-option rules the table cannot express: implied --pty,
 * alias counts, parity agreement between --parity and --line, and repeated addresses under
 * --flash. The helpers at the end derive line settings and flash paths from the result.
 */
#include "simulator/Options.h"

#include "cli/Mistakes.h"
#include "cli/Parser.h"
#include "modbus/Frame.h"
#include "serial/PortAliases.h"
#include "simulator/Poller.h"
#include "text/Number.h"

#include <algorithm>
#include <arpa/inet.h>
#include <functional>

namespace simulator {

namespace {

// Accepts IPv4 or IPv6 text as inet_pton takes it; an in6_addr is large enough for either result.
bool isIpAddress(const std::string& text) {
    in6_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

std::string addressRange() {
    return std::to_string(modbus::kLowestBusAddress) + " to " +
           std::to_string(modbus::kHighestBusAddress);
}

// Each item N or N@BAUD/DATA/STOP[/PARITY], a parity not written left '\0'; the mistake, for
// a list that is not one.
com::Outcome<std::vector<ModuleAt>> moduleList(const std::string& names, const std::string& text) {
    // Splits at commas; each item's address must lie in bus range, and an '@' brings that module's
    // own line setting, parity left '\0' for parseOptions to fill. '3,7@9600/8/1' gives 3 with no
    // line and 7 at 9600/8/1 with parity unset.
    std::vector<ModuleAt> modules;
    std::string_view rest = text;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const auto at = item.find('@');
        const auto address = text::boundedNumber(item.substr(0, at), modbus::kLowestBusAddress,
                                                 modbus::kHighestBusAddress);
        if (!address)
            return com::problem(cli::refusedValue(names,
                                                  "numbers from " + addressRange() +
                                                      " separated by commas, each N or "
                                                      "N@BAUD/DATA/STOP[/PARITY]",
                                                  text));
        ModuleAt& module = modules.emplace_back();
        module.address = static_cast<int>(*address);
        if (at != std::string_view::npos) {
            auto line = parseLineSetting(item.substr(at + 1), '\0');
            if (!line)
                return com::problem(cli::refusedValueBecause(
                    names, text, "module " + std::to_string(*address) + ": " + line.problem()));
            module.line = *line;
        }
        // The last item has no comma after it; repeated addresses are kept here and refused later
        // only with --flash.
        if (comma == std::string_view::npos)
            return modules;
        rest.remove_prefix(comma + 1);
    }
}

// The name a fault kind's description gives its argument: its first word in capitals.
constexpr std::string_view argumentName(std::string_view does) {
    // Returns the first space-separated word made only of capitals A to Z; a word with punctuation
    // attached, such as 'N,', does not count.
    for (std::size_t at = 0; at < does.size();) {
        const auto end = std::min(does.find(' ', at), does.size());
        const std::string_view word = does.substr(at, end - at);
        if (!word.empty() &&
            std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            return word;
        // At the last word end is does.size(), so at passes the end and the loop stops.
        at = end + 1;
    }
    return {};
}

constexpr bool everyArgumentNamed() {
    return std::all_of(std::begin(kFaultKinds), std::end(kFaultKinds), [](const auto& rule) {
        return rule.argument == FaultArgument::None || !argumentName(rule.does).empty();
    });
}
// Checked at compile time, so a fault kind that takes an argument but names none in capitals fails
// the build instead of showing an empty name in the help.
static_assert(everyArgumentNamed(), "a fault kind's description names its argument in capitals");

// Each row pairs the kind's usage, NAME, NAME=ARG or NAME[=ARG], with its description, the
// argument's bounds appended.
std::string faultKinds() {
    std::vector<std::pair<std::string, std::string>> kinds;
    for (const auto& rule : kFaultKinds) {
        std::string kind(rule.name);
        std::string does(rule.does);
        const std::string argument(argumentName(rule.does));
        if (rule.argument == FaultArgument::Required)
            kind += "=" + argument;
        else if (rule.argument == FaultArgument::Optional)
            kind += "[=" + argument + "]";
        if (rule.argument != FaultArgument::None)
            does += "; " + argument + " from " + std::to_string(rule.lowest) + " to " +
                    std::to_string(rule.highest);
        kinds.emplace_back(kind, does);
    }
    return "Fault plans (--fault), KIND[=ARG][+KIND[=ARG]...][@WHEN], each KIND one of:\n" +
           cli::rows(kinds) +
           cli::wrapped("and WHEN every (the default), every=N (the module's requests N, 2N, 3N, "
                        "... counted from 1), N (the module's Nth request, from 1) or block=B "
                        "(requests that touch block B), and unit=U before or after it, a comma "
                        "between (e.g. flip@every=3,unit=9), for the module at address U "
                        "alone.");
}

using Adder = std::function<CLI::Option*(CLI::App&, const std::string& names,
                                         const std::string& help, Options&)>;

struct OptionRule {
    std::string_view names; // as CLI11 takes them
    std::string_view value; // its name in the usage; empty for a flag
    std::string help;
    Adder add; // binds it to its field, with its value's rule
    // The name of an option this one requires, passed to CLI11's needs() once every option exists.
    std::string_view needs = {};
};

// Each Adder captures a pointer to member, so it binds to whichever Options object describe() is
// given.
Adder flag(bool Options::*field) {
    return [field](CLI::App& app, const std::string& names, const std::string& help,
                   Options& options) { return app.add_flag(names, options.*field, help); };
}

// The value passes cli::decimalNumber's bounds; `takes` words the refusal, and the field keeps its
// default when the option is absent.
Adder number(int Options::*field, long lowest, long highest, std::string takes) {
    return [=](CLI::App& app, const std::string& names, const std::string& help, Options& options) {
        return app.add_option(names, options.*field, help)
            ->transform(cli::decimalNumber(names, lowest, highest, takes));
    };
}

// A callback instead of a bound field, so the optional stays empty unless the option is given.
Adder optionalNumber(std::optional<int> Options::*field, long lowest, long highest,
                     std::string takes) {
    return [=](CLI::App& app, const std::string& names, const std::string& help, Options& options) {
        return app
            .add_option_function<int>(
                names, [&options, field](const int& value) { options.*field = value; }, help)
            ->transform(cli::decimalNumber(names, lowest, highest, takes));
    };
}

// A text that `accepts` takes, else the mistake that the option takes `takes`.
template <typename Field>
Adder text(Field Options::*field, std::function<bool(const std::string&)> accepts,
           std::string takes) {
    // Refuses with `takes` whenever `accepts` rejects the value.
    return [=](CLI::App& app, const std::string& names, const std::string& help, Options& options) {
        return app.add_option(names, options.*field, help)
            ->transform(cli::rule([=](std::string& value) -> std::optional<std::string> {
                if (!accepts(value))
                    return cli::refusedValue(names, takes, value);
                return std::nullopt;
            }));
    };
}

// The first --alias is the pseudo-terminal's, each later one a hub endpoint's in order;
// expected(1) with TakeAll makes each --alias take one COMn value and keeps them all.
Adder aliases() {
    return [](CLI::App& app, const std::string& names, const std::string& help, Options& options) {
        return app
            .add_option_function<std::vector<std::string>>(
                names,
                [&options](const std::vector<std::string>& given) {
                    options.alias = given.front();
                    options.hubAliases.assign(given.begin() + 1, given.end());
                },
                help)
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->transform(cli::rule([names](std::string& value) -> std::optional<std::string> {
                if (!serial::isComName(value))
                    return cli::refusedValue(names, "a name COMn with n from 1", value);
                return std::nullopt;
            }));
    };
}

Adder fileName(std::string Options::*field) {
    return [=](CLI::App& app, const std::string& names, const std::string& help, Options& options) {
        return app.add_option(names, options.*field, help)
            ->transform(cli::notEmpty(names, "a file name"));
    };
}

Adder modules() {
    return [](CLI::App& app, const std::string& names, const std::string& help, Options& options) {
        return app
            .add_option_function<std::string>(
                names,
                [&options, names](const std::string& text) {
                    // The transform has already run moduleList on the same text, and this
                    // dereference relies on that check having passed.
                    options.modules = *moduleList(names, text);
                },
                help)
            ->transform(cli::rule([names](std::string& value) -> std::optional<std::string> {
                // The list is parsed twice: here to refuse it with its reason, in the callback to
                // store it.
                if (const auto modules = moduleList(names, value); !modules)
                    return modules.problem();
                return std::nullopt;
            }));
    };
}

Adder lineSetting() {
    return [](CLI::App& app, const std::string& names, const std::string& help, Options& options) {
        return app
            .add_option_function<std::string>(
                names,
                [&options](const std::string& text) {
                    // Stored with parity '\0' when the text writes none, so parseOptions can apply
                    // --parity; the check below uses the default 'N' only to validate.
                    options.line = *parseLineSetting(text, '\0');
                },
                help)
            ->transform(cli::rule([names](std::string& value) -> std::optional<std::string> {
                if (const auto line = parseLineSetting(value); !line)
                    return cli::refusedValueBecause(names, value, line.problem());
                return std::nullopt;
            }));
    };
}

// Plans are appended in command-line order, and the first that selects a request applies, so that
// order matters.
Adder faultPlans() {
    return [](CLI::App& app, const std::string& names, const std::string& help, Options& options) {
        return app
            .add_option_function<std::vector<std::string>>(
                names,
                [&options](const std::vector<std::string>& plans) {
                    // Each plan has passed the rule below.
                    for (const auto& plan : plans)
                        options.faults.push_back(*parseFaultPlan(plan));
                },
                help)
            // One plan each time it is given, every one kept.
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->transform(cli::rule([names](std::string& value) -> std::optional<std::string> {
                if (const auto plan = parseFaultPlan(value); !plan)
                    return cli::refusedValueBecause(names, value, plan.problem());
                return std::nullopt;
            }));
    };
}

Adder pollPlan() {
    return [](CLI::App& app, const std::string& names, const std::string& help, Options& options) {
        return app
            .add_option_function<std::string>(
                names, [&options](const std::string& text) { options.poll = *parsePollPlan(text); },
                help)
            ->transform(cli::rule([names](std::string& value) -> std::optional<std::string> {
                // Validated here, then parsed again in the callback to store it.
                if (const auto plan = parsePollPlan(value); !plan)
                    return cli::refusedValueBecause(names, value, plan.problem());
                return std::nullopt;
            }));
    };
}

bool isParity(const std::string& text) {
    return text == "N" || text == "E" || text == "O";
}

// The table's order is the order in which options are added to the app.
const std::vector<OptionRule>& optionRules() {
    // A fifth field names an option this one needs: --echo-damage needs --echo, --gateway needs
    // --tcp.
    static const std::vector<OptionRule> rules = {
        {"--pty", "", "serve Modbus RTU on a new pseudo-terminal", flag(&Options::pty)},
        {"--alias", "COMn",
         "publish the pseudo-terminal as port alias COMn (implies --pty); repeatable, the "
         "second for hub endpoint 1, the next for endpoint 2, ...",
         aliases()},
        {"--hub", "N",
         "N more pseudo-terminals on the same line, as adapters on one RS-485 pair: what one "
         "writes reaches the others and the modules, the answers reach all (implies --pty)",
         optionalNumber(&Options::hub, 0, kMostHubEndpoints,
                        "a number from 0 to " + std::to_string(kMostHubEndpoints))},
        {"--echo", "", "each pseudo-terminal reads back its own bytes, as a half-duplex adapter",
         flag(&Options::echo)},
        {"--echo-damage", "N",
         "every Nth echo of each writer (counted from 1) comes back with its last byte inverted, "
         "as when another device drives the line",
         number(&Options::echoDamage, 1, 1000000, "a number from 1 to 1000000"), "--echo"},
        {"--chunk", "MS",
         "each pseudo-terminal receives in bursts, held and let out every MS ms, as a USB "
         "adapter does",
         number(&Options::chunkMs, 1, 10000, "milliseconds from 1 to 10000")},
        {"--paced", "", "the pseudo-terminal takes the time of the line it is set to",
         flag(&Options::paced)},
        {"--parity", "N|E|O",
         "the parity --paced counts (default N, or --line's), which a pseudo-terminal does not "
         "keep",
         text(&Options::parity, isParity, "N, E or O"), "--paced"},
        {"--line", "BAUD/DATA/STOP[/PARITY]",
         "the line setting of the bus (parity default N): a module without one of its own reads "
         "only requests sent at it; without --line and @, every module reads any",
         lineSetting()},
        {"--tcp", "PORT", "serve Modbus TCP on PORT; 0 picks a free port",
         optionalNumber(&Options::tcpPort, 0, 65535, "a port from 0 to 65535")},
        {"--rtu-tcp", "PORT",
         "serve Modbus RTU frames, with their CRC, over TCP on PORT, as a serial device server in "
         "transparent mode carries them; 0 picks a free port",
         optionalNumber(&Options::rtuTcpPort, 0, 65535, "a port from 0 to 65535")},
        {"--listen", "ADDRESS",
         "IPv4 or IPv6 address to listen on for --tcp and --rtu-tcp (default 127.0.0.1)",
         text(&Options::listen, isIpAddress, "an IPv4 or IPv6 address")},
        {"--gateway", "MS",
         "the TCP port is a gateway: a request for a unit that gives no answer (absent, or "
         "silenced by a fault, or later than MS) is answered after MS ms with exception 11 from "
         "that "
         "unit id",
         optionalNumber(&Options::gatewayMs, 0, 60000, "milliseconds from 0 to 60000"), "--tcp"},
        {"--gateway-gap", "MS",
         "the TCP port drops unanswered a request that comes while an answer is due or less "
         "than MS ms after the last answer on that connection, as some gateways do",
         number(&Options::gatewayGapMs, 1, 60000, "milliseconds from 1 to 60000"), "--tcp"},
        {"--address", "N[@LINE][,N[@LINE]...]",
         "the modules' bus addresses, " + addressRange() +
             " (default 1); several share the link as on an RS-485 bus, two at one address "
             "answer at once; @LINE (BAUD/DATA/STOP[/PARITY]) is a module's own line setting",
         modules()},
        {"--flash", "PATH",
         "keep the configuration when asked to store it in flash, and load it at start: a file "
         "for one module, a directory holding module-N.bin for several",
         fileName(&Options::flash)},
        {"--fault", "PLAN",
         "answer wrongly as PLAN says (below); repeatable, the first that selects a request "
         "applies",
         faultPlans()},
        {"--poll", "PLAN",
         "poll the pseudo-terminal's line as another master (a PLC) would, sending at the bus's "
         "setting (--line, else 38400/8/2 with --parity); implies --pty: steps 'read|write "
         "BLOCK@UNITS every PERIOD' separated by ';', BLOCK 1 (the configuration), 2 (the inputs) "
         "or 3 (the "
         "outputs, the only one written, with values that change every time), UNITS such as 3,7 "
         "or 3-5, each asked in turn, PERIOD such as 100ms or 1s from one start to the next (0ms: "
         "back to back), e.g. 'read 2@3,7 every 100ms; write 3@7 every 1s'",
         pollPlan()},
        {"--idle-timeout", "S",
         "close a TCP connection idle for S seconds (default " +
             std::to_string(kDefaultIdleSeconds) + "; 0 never)",
         number(&Options::idleSeconds, 0, 86400, "seconds from 0 to 86400")},
        {"--max-clients", "N",
         "refuse TCP connections beyond N at once (default " + std::to_string(kDefaultMaxClients) +
             ")",
         number(&Options::maxClients, 1, 1000, "a number from 1 to 1000")},
        {"--live", "", "let the inputs vary slowly with time", flag(&Options::live)},
        {"--type", "N", "the type every module gives in byte 128 (default 18)",
         optionalNumber(&Options::type, 0, 255, "a number from 0 to 255")},
        {"--revision", "N", "the revision every module gives in byte 129 (default 1)",
         optionalNumber(&Options::revision, 0, 255, "a number from 0 to 255")},
        {"--trace", "", "print every request and answer on standard output", flag(&Options::trace)},
        {"--version", "", "show the version and exit", flag(&Options::version)},
        {"-h,--help", "", "show this text and exit", flag(&Options::help)},
    };
    return rules;
}

void describe(CLI::App& app, Options& options) {
    app.formatter(cli::helpFormatter());
    app.set_help_flag(); // an option of the table, answered by the program
    // Options given more than once keep their last value, except those the table sets to TakeAll
    // (--alias, --fault).
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.description("Emulates the analog I/O module as a Modbus slave, over a pseudo-terminal "
                    "(RTU), Modbus TCP and/or RTU over TCP. Without --pty, --tcp or --rtu-tcp it "
                    "runs the pseudo-terminal.");
    app.footer(faultKinds() + "\n" +
               cli::wrapped("On start it prints 'pty: PATH', 'alias: LINK', 'tcp: ADDRESS:PORT', "
                            "'rtutcp: ADDRESS:PORT' as they apply, 'endpoint K: PATH' and "
                            "'endpoint K alias: LINK' for each hub endpoint, then 'ready'. SIGINT "
                            "or SIGTERM ends it; it prints then what each module played, "
                            "'unit U: requests N, answers N, exceptions N' followed by each fault "
                            "kind that struck ('flip N', 'zeros N, zero bytes N', ...) and the "
                            "gateway's 'gateway exceptions N', 'gateway drops N'; with --hub, "
                            "--echo, --chunk or --poll also what each wrote: 'endpoint K (PATH) "
                            "wrote N bytes in W writes', 'modules wrote ...', 'poller wrote ...', "
                            "the poller's summary and, with --echo, 'endpoint K echoes: sent N, "
                            "damaged N'."));
    // The value name replaces CLI11's default type text in the usage; flags have none.
    for (const auto& rule : optionRules()) {
        CLI::Option* option = rule.add(app, std::string(rule.names), rule.help, options);
        if (!rule.value.empty())
            option->option_text(std::string(rule.value));
    }
    // Done after every option is added, so a rule may need an option listed after it.
    for (const auto& rule : optionRules())
        if (!rule.needs.empty())
            app.get_option(std::string(rule.names))->needs(std::string(rule.needs));
}

// The shared line's options: they need the pty, and one alias each at most.
com::Outcome<void> checkWired(Options& options) {
    // An alias, or any option that wired() counts, turns on the pseudo-terminal.
    if (!options.alias.empty() || options.wired())
        options.pty = true;
    // An absent --hub means no extra endpoints.
    const auto endpoints = static_cast<std::size_t>(options.hub.value_or(0));
    // The first alias is the pseudo-terminal's, so --hub N allows N more: --hub 2 with four
    // --alias leaves 3 hub aliases and is refused, the message saying 4 times and 3 endpoints.
    if (options.hubAliases.size() > endpoints) {
        const std::string given =
            "option '--alias' is given " + std::to_string(options.hubAliases.size() + 1) + " times";
        if (endpoints == 0)
            return com::problem(given + ", but there is one pseudo-terminal: add endpoints with "
                                        "'--hub N', one for each alias after the first");
        return com::problem(given + ", but there are " + std::to_string(endpoints + 1) +
                            " endpoints, the pseudo-terminal and '--hub " +
                            std::to_string(endpoints) + "': give one alias for each at most");
    }
    std::vector<std::string> all{options.alias};
    all.insert(all.end(), options.hubAliases.begin(), options.hubAliases.end());
    // Refuses the first name that appears again later in the list.
    for (auto a = all.begin(); a != all.end(); ++a)
        if (std::find(a + 1, all.end(), *a) != all.end())
            return com::problem("option '--alias' gives " + *a +
                                " twice; each endpoint needs a name of its own");
    return {};
}

} // namespace

// A throwaway app with the same rules, used only to render the help text.
std::string usage() {
    Options options;
    CLI::App app("", "vord-module-sim");
    describe(app, options);
    return app.help();
}

com::Outcome<Options> parseOptions(std::span<const std::string> arguments) {
    Options options;
    CLI::App app("", "vord-module-sim");
    describe(app, options);
    // Operands are split off first; any left over is refused after the options parse, naming only
    // the first.
    const auto split = cli::splitArguments(app, arguments);
    if (!split)
        return com::problem(split.problem());
    if (const auto parsed = cli::parse(app, split->options); !parsed)
        return com::problem(parsed.problem());
    if (!split->operands.empty())
        return com::problem(cli::unexpectedArgument(split->operands.front()));
    if (auto wired = checkWired(options); !wired)
        return com::problem(wired.problem());
    // Both ports are optionals, so a port given as 0 still counts as given.
    const bool sockets = options.tcpPort || options.rtuTcpPort;
    // Asked through count() rather than the field, so a --listen that is given but equals the
    // field's default still counts.
    if (app.get_option("--listen")->count() > 0 && !sockets)
        return com::problem("option '--listen' needs '--tcp' or '--rtu-tcp'");
    // Runs before the pseudo-terminal default below, so only --paced with sockets alone is
    // refused.
    if (options.paced && !options.pty && sockets)
        return com::problem(std::string("option '--paced' is for the pseudo-terminal, which ") +
                            (options.tcpPort ? "'--tcp'" : "'--rtu-tcp'") +
                            " alone does not serve");
    // With no transport named, the pseudo-terminal is the default.
    if (!options.pty && !sockets)
        options.pty = true;
    if (options.line) {
        if (options.line->parity == '\0')
            options.line->parity = options.parity;
        else if (app.get_option("--parity")->count() > 0 && options.parity != options.line->parity)
            return com::problem("options '--parity' and '--line' name different parities, '" +
                                std::string(1, options.parity) + "' and '" +
                                std::string(1, options.line->parity) + "'");
        options.parity = options.line->parity;
    }
    // Modules' own settings without parity take the bus parity resolved above, which must come
    // first.
    for (auto& module : options.modules)
        if (module.line && module.line->parity == '\0')
            module.line->parity = options.parity;
    // Flash files are named by address, so two modules at one address would share one file; the
    // first address found repeated is named.
    if (!options.flash.empty())
        for (auto m = options.modules.begin(); m != options.modules.end(); ++m)
            if (std::any_of(m + 1, options.modules.end(),
                            [&](const ModuleAt& other) { return other.address == m->address; }))
                return com::problem("option '--flash' keeps each module's flash by its address, "
                                    "and '--address' gives " +
                                    std::to_string(m->address) + " twice");
    return options;
}

// The setting a request is sent at: the given baud and stop bits, --line's data bits or else 8,
// and the resolved parity.
LineSetting sentAt(const Options& options, int baud, int stopBits) {
    return {baud, options.line ? options.line->dataBits : 8, stopBits, options.parity};
}

LineSetting busSetting(const Options& options) {
    // Without --line the bus runs at 38400/8/2 with the resolved parity.
    return options.line.value_or(LineSetting{38400, 8, 2, options.parity});
}

std::optional<LineSetting> lineOf(const Options& options, const ModuleAt& at) {
    // A module's own setting wins over the bus's; empty when neither is given, and then the module
    // reads any request.
    return at.line ? at.line : options.line;
}

std::string flashFileOf(const Options& options, int address) {
    // With one module the path is the file itself; with several it is a directory, so address 7
    // under 'dir' gives 'dir/module-7.bin'.
    if (options.flash.empty() || options.modules.size() == 1)
        return options.flash;
    return options.flash + "/module-" + std::to_string(address) + ".bin";
}

} // namespace simulator
