/*
 * Parses vordctl's command line from two tables: command rules (name, operand counts, usage text)
 * and option rules (names, value rule, where the value is stored, which commands take it).
 * describe registers both tables with CLI11, binding each option through a Slot function to a
 * reference inside one Options object, so the Options object must outlive the parse. parseOptions
 * splits the arguments, lets CLI11 fill Options, settles the command (also after `--` or `help`),
 * and then checks in turn the listen window, -a, the command's own operands and options, and, for
 * commands that ask one module's link, the connection and the addresses. usage and commandUsage
 * build a throwaway app and Options just to render help text.
 */
#include "vordctl/Options.h"

#include "Version.h"
#include "cli/Mistakes.h"
#include "cli/Parser.h"
#include "commission/Guard.h"
#include "commission/Listen.h"
#include "commission/Reconnect.h"
#include "commission/Sweep.h"
#include "driver/Connection.h"
#include "modbus/BusAddress.h"
#include "text/Failure.h"
#include "text/Integer.h"
#include "text/Number.h"
#include "text/Utf8.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <variant>

namespace vordctl {

namespace {

// least and most bound the number of operands checkArguments accepts, and kAny leaves the count
// open. description is a std::string because some descriptions are built at run time from
// constants.
struct CommandRule {
    Command command;
    std::string_view name;
    std::string_view arguments; // their synopsis
    std::size_t least, most;    // how many it takes
    std::string_view needs;     // what the least are, for the message
    std::string_view summary;   // its line in the usage
    std::string description;    // its own usage, after its synopsis
};

// Used as `most` for commands taking any number of operands, such as clone's addresses and
// cabinet's links.
constexpr auto kAny = std::numeric_limits<std::size_t>::max();

// read to find, in the order of the usage: a module's configuration, and looking for modules.
std::vector<CommandRule> moduleCommandRules() {
    // The order of these rows is the order of the commands in the usage, and it is also the order
    // in which commandRule and commandNamed search them.
    return {
        {Command::Read, "read", "", 0, 0, "", "the module's configuration as a file",
         "Reads the module's configuration and prints it as a configuration file, or writes it "
         "to FILE once the whole read has succeeded: '-' is standard output, a new or regular "
         "file is replaced atomically keeping its mode (through a symbolic link, its target), a "
         "FIFO or device is written in place; a directory, block device or socket is refused."},
        {Command::Write, "write", "FILE", 1, 1, "a configuration file",
         "write a configuration file and check it",
         "Converts FILE by the window's rules, writes it to the module, reads it back and "
         "compares every byte but 4 to 7; any difference is a failure. Nothing is written when "
         "FILE has a fault; a value outside its field's range (ansdelay and comspeed 0 to 255, "
         "comtout and tflt 0 to 65535) is refused with status 2."},
        {Command::Diff, "diff", "FILE [FILE]", 1, 2, "one or two configuration files",
         "compare a file with the module, or two files",
         "Compares FILE with the module's configuration, or two files, by the values their "
         "texts stand for, and prints the fields that differ, or 'same'. Exit status 0 same, 1 "
         "different, 2 trouble."},
        {Command::Clone, "clone", "FILE ADDRESS...", 2, kAny,
         "a configuration file and at least one address", "write one file to several modules",
         "Writes FILE to the module at each ADDRESS in turn, as 'write' does, printing each "
         "module's address, result and message as it finishes. Exit status 0 only when every "
         "module took it. Nothing is written when FILE has a fault, and an address given twice "
         "is refused. Interrupted (Ctrl-C, SIGTERM), it lets the exchange in flight end, then "
         "names the modules verified, the one in flight (read it back to be sure) and those not "
         "touched, and exits with status 130."},
        {Command::Scan, "scan", "", 0, 0, "", "the addresses that answer",
         "Prints the addresses at which a module answers a one-register read, one a line, with "
         "a progress bar when standard error is a terminal. A Modbus exception counts as an "
         "answer; bytes that answer nothing are named on standard error and not counted, and "
         "an address whose answers fail their check again and again is named as two modules "
         "that may share it. The wait at each address is --timeout (default " +
             std::to_string(kScanTimeoutMilliseconds) +
             " ms); each silent address costs its wait alone. A module that answers later is "
             "heard while the next address is asked (after the last one scan listens for it), "
             "asked again at a longer wait, and named on standard error with its answer time "
             "and the --timeout that would catch it, not counted. Exit status 0 when at least "
             "one answered within the wait, 1 when none did, 130 when interrupted (what was "
             "found is printed as it is found)."},
        {Command::Find, "find", "", 0, 0, "", "every module on every link, at any setting",
         "Finds the modules on every link given (-c, several times; --ports for every serial "
         "device of this machine), whatever their address and line setting: all links at once, "
         "one exchange at a time on each, line settings times addresses, and prints for each "
         "module the connection text that reaches it, its address, its type and revision (bytes "
         "128 and 129) and its answer time. Settings are tried in the order of docs/find.md, the "
         "default 38400/8/2/N first: first the likely addresses at every setting (--likely's, "
         "--cabinet's for the link, then 1, 2 and 247), then every other address at every "
         "setting; once a setting finds a module on a link, the link's other addresses are "
         "asked at it and the link is done (--thorough tries every setting). The wait at an "
         "address is the line's own time plus --answer-delay, and it is silent as soon as no "
         "answer has begun within its request's time, that wait and the adapter's latency; a "
         "module that answers later is heard while the next address is asked and confirmed at "
         "a longer wait. Bytes "
         "that make no frame are reported as a hint and the settings near them go next; an "
         "address whose answers fail their check again and again is reported as two modules "
         "that may share it. Only reads are sent. A -c text's own setting goes first; a port "
         "alone (/dev/ttyUSB0, COM3) is swept from the default. Exit status 0 when a module was "
         "found and no collision or failed link was, 1 otherwise, 130 when interrupted (what was "
         "found is printed)."},
        {Command::Listen, "listen", "[PORT]", 0, 1, "", "watch a live bus without sending",
         "Watches a serial bus that another master polls, and sends nothing: the line is opened "
         "read-only, its RS-485 mode and modem lines left as they are. The line is PORT at the "
         "default setting " +
             device::settingText(device::kDefaultLineSetting) +
             ", or the -c text's port at its setting; a TCP gateway cannot be listened to. "
             "Frames are cut by their length and CRC, each request is paired with its answer, "
             "and every exchange is printed on one line in the module's terms: the unit, the "
             "block, the inputs, outputs or configuration fields with their values, and the "
             "answer time, the exception by name or 'no answer'; bytes that make no frame are "
             "shown in hex with why. Listens for --seconds, else until Ctrl-C, then prints the "
             "counts of each unit (requests, answers, exceptions, no answers, CRC errors, median "
             "and longest answer time, poll period) and the bytes heard and framed. --json: one "
             "object a line; --csv: one row an exchange, the counts on standard error; --pcap "
             "FILE: a capture that Wireshark and tshark decode as Modbus RTU as well. --detect "
             "finds the bus's line setting instead, listening --dwell ms at each setting in "
             "find's order (--settings narrows it). Exit status 0 when it has listened "
             "(--detect: when a setting framed), 1 when the line or FILE cannot be used or "
             "--detect framed nothing, 2 for a command line that cannot be run, 130 when "
             "--detect is interrupted. See docs/listen.md."},
    };
}

// cabinet to record, in the order of the usage.
std::vector<CommandRule> laterCommandRules() {
    // These rows follow the module commands in the usage, because commandRules appends them after
    // moduleCommandRules' rows.
    return {
        {Command::Cabinet, "cabinet", "init [LINK...]", 1, kAny, "'init'",
         "write a cabinet file from what find finds",
         "'cabinet init -o CABINET LINK...' finds the modules on the links (connection texts or "
         "ports, as find's -c takes them, or --ports) as find does, reads each one's "
         "configuration into a file of its own in CABINET's directory, under "
         "STEM-configurations/, and writes CABINET naming every bus, module, address, type and "
         "revision, ready to be given tags and kept (docs/cabinet-file.md). An existing CABINET "
         "is never replaced. Only reads go to the modules."},
        {Command::Audit, "audit", "CABINET", 1, 1, "a cabinet file",
         "check every module of a cabinet against its file",
         "Reads CABINET and every configuration file it names (a fault in any is named with its "
         "file and line, status 2, nothing touched), then asks every module of every bus, all "
         "buses at once and one exchange at a time on each: ok, missing (no answer), differs "
         "(each field with the module's value and the file's), wrong-type (bytes 128 and 129), "
         "inputs-out-of-range (the channels, after the outputs the file gives are set) or failed "
         "(the driver's words). With --scan, every address of each bus is asked too, and a module "
         "at one the file does not name is added. A table, or with --json one object. Exit "
         "status 0 only when every module is ok."},
        {Command::Inputs, "inputs", "", 0, 0, "", "the twelve inputs",
         "Prints the twelve inputs AD0 to AD11 once, or every MS milliseconds until "
         "interrupted."},
        {Command::Outputs, "outputs", "V0 V1 V2 V3 V4 V5", device::kOutputCount,
         device::kOutputCount, "six output values, DA0 to DA5", "set the six outputs",
         "Sets the six outputs DA0 to DA5. Each value is an integer text as the window takes it "
         "(decimal, or $, x or 0x hexadecimal) from " +
             std::to_string(device::kLeastOutput) + " to " + std::to_string(device::kMostOutput) +
             "; any other is refused and nothing is sent."},
        {Command::Ports, "ports", "", 0, 0, "", "this machine's serial ports and port aliases",
         "Lists this machine's serial devices with their /dev/serial/by-id names and USB vendor "
         "and product where known, and the user's port aliases COMn."},
        {Command::Apply, "apply", "CABINET | --resume JOURNAL", 1, 1,
         "a cabinet file, or with --resume a journal",
         "give every module of a cabinet its configuration",
         "Reads every module of CABINET (all buses at once, a thread a bus) and writes each "
         "whose configuration differs from its file, then reads it back and compares every byte "
         "but 4 to 7. Nothing is written until every chosen module has answered and a journal "
         "holds what each held before (default $XDG_STATE_HOME/vord/journals/STEM-TIME, else "
         "~/.local/state/vord/journals); each step is added to its log as it completes. A "
         "configuration that changes comspeed, the module's own line speed, is refused with "
         "status 2 unless --allow-line-change, which writes it last on its bus. --resume "
         "JOURNAL finishes an apply that was cut short; a second apply of a cabinet whose "
         "journal is unfinished is refused. Prints a line a module and the journal. Exit status "
         "0 when every module holds its configuration, 1 when one does not or did not answer, 2 "
         "for a cabinet that cannot be used (nothing touched), 130 when interrupted. See "
         "docs/apply.md."},
        {Command::Undo, "undo", "JOURNAL", 1, 1, "a journal",
         "give the modules of an apply back what they held",
         "Writes back what the journal holds from before its apply to every module the apply "
         "may have written, reads each back and compares it, and logs it in the journal. A "
         "module that holds it already is not written. Exit status 0 when every one holds it "
         "again, 1 otherwise, 130 when interrupted."},
        {Command::Record, "record", "CABINET -o PAGE | --verify PAGE", 1, 1,
         "a cabinet file, or with --verify a record's page",
         "write the commissioning record of a cabinet",
         "Asks every module of CABINET as audit does, all buses at once, samples its inputs for "
         "--seconds after setting the outputs the file gives, and writes PAGE, one HTML file "
         "with nothing outside it: for each module its type and revision, every field beside "
         "the file's, the inputs' least, mean and most with a plot, the input check and the "
         "link's figures, then the record itself as JSON and its SHA-256. --verify PAGE checks "
         "that the record's SHA-256 is the one printed and that the record makes exactly that "
         "page. Exit status 0 when every module is ok (--verify: the page is untouched), 1 "
         "otherwise, 2 for a cabinet that cannot be used (nothing touched). See docs/record.md."},
        {Command::Health, "health", "[CABINET]", 0, 1, "",
         "the bus's health in numbers, unit by unit",
         "Reads each module's inputs again and again for --seconds (default 60), the units of "
         "a bus in turn and as fast as the line allows, every bus of CABINET at once, or the "
         "modules at -a's addresses (a list: 1,2,9-11) on -c's link, after listening to a "
         "serial line as every job does. Prints for each unit the exchanges, answers, "
         "exceptions, no answers, CRC errors, bad answers, echo mismatches, zero bytes before "
         "answers, stray bytes and the answer time's median, 99th percentile and largest, then "
         "a plain diagnosis for each pattern those numbers show: an unbiased line, CRC errors "
         "at some units or at all, every unit slow alike, collisions, stray bytes, a unit that "
         "never answers or misses answers, a unit answered with exceptions. A unit that does "
         "not answer, or that its gateway answers for with exception 10 or 11, is asked after "
         "the others in the next round; a port that goes away is waited for (--reconnect) and "
         "the reading goes on where it was. A table, or with "
         "--json one object. Exit status 0 for a bus without a diagnosis, 1 when one was made "
         "or a bus could not be asked, 2 for a command line or cabinet that cannot be used, 130 "
         "when interrupted (what was counted is printed). See docs/health.md."},
    };
}

// The elements of second are moved, not copied, onto the end of first, and the combined vector is
// returned by value.
template <typename T> std::vector<T> joined(std::vector<T> first, std::vector<T> second) {
    first.insert(first.end(), std::make_move_iterator(second.begin()),
                 std::make_move_iterator(second.end()));
    return first;
}

// Built once on first use; because the static vector is never changed afterwards, the pointers
// that commandRule returns stay valid for the rest of the program.
const std::vector<CommandRule>& commandRules() {
    static const std::vector<CommandRule> rules = joined(moduleCommandRules(), laterCommandRules());
    return rules;
}

// Returns nullptr for a command without a row; commandName, checkArguments and describe
// dereference the result unchecked, so every Command they receive needs a row in the tables.
const CommandRule* commandRule(Command command) {
    for (const auto& rule : commandRules())
        if (rule.command == command)
            return &rule;
    return nullptr;
}

// Exact, case-sensitive match on the command's name; the first matching row wins.
std::optional<Command> commandNamed(std::string_view name) {
    for (const auto& rule : commandRules())
        if (rule.name == name)
            return rule.command;
    return std::nullopt;
}

// The rule a value is taken by.
enum class Value {
    None,         // a flag
    Connection,   // UTF-8 text
    Integer,      // the window's integer text rule
    Address,      // the integer text rule, or a list of addresses (health's)
    Milliseconds, // a whole number from 1
    Delay,        // a whole number of milliseconds from 0
    Listen,       // a whole number of milliseconds from 0, as $VORD_LISTEN holds it too
    Count,        // a whole number from 1
    FileName,     // not empty
    Text,         // not empty; its command reads it
    Seconds,      // a decimal number of seconds above 0
    Reconnect,    // a whole number of seconds from 0
};

// Where an option's value goes, given the command whose option it is (any for a global one).
template <typename T> using Slot = T& (*)(Options&, Command);
using Field = std::variant<Slot<bool>, Slot<std::string>, Slot<std::int32_t>,
                           Slot<std::optional<int>>, Slot<std::vector<std::string>>>;

// Binds a GlobalOptions member; the command argument is ignored because a global option means the
// same for every command.
template <auto Field> auto& global(Options& options, Command) {
    return options.global.*Field;
}

// Binds a field inside one command's options struct, such as &Options::apply then
// &ApplyOptions::dryRun.
template <auto Member, auto Field> auto& of(Options& options, Command) {
    return (options.*Member).*Field;
}

// find's options are cabinet init's too.
template <auto Field> auto& sweep(Options& options, Command command) {
    // Lets a single option row feed either find's struct or the find struct nested in cabinet's
    // options, depending on the subcommand it was registered on.
    return (command == Command::Cabinet ? options.cabinet.find : options.find).*Field;
}

// Any command other than read, find and health lands on audit.json. The shared --json row lists
// exactly those four commands, while record and listen have --json rows of their own.
bool& jsonOf(Options& options, Command command) {
    return command == Command::Read     ? options.read.json
           : command == Command::Find   ? options.find.json
           : command == Command::Health ? options.health.json
                                        : options.audit.json;
}

// Any command other than write and clone lands on apply.flash, the third command of the --flash
// row.
bool& flashOf(Options& options, Command command) {
    return command == Command::Write   ? options.write.flash
           : command == Command::Clone ? options.clone.flash
                                       : options.apply.flash;
}

// Any command other than read and cabinet lands on record.output, the third command of the -o row.
std::string& outputOf(Options& options, Command command) {
    return command == Command::Read      ? options.read.output
           : command == Command::Cabinet ? options.cabinet.output
                                         : options.record.output;
}

// commands.front() is the command that the "belongs to" mistake in parseOptions names, so the
// row's first command is the one a user is pointed to.
struct OptionRule {
    std::string_view names; // as CLI11 takes them
    std::string_view value; // its name in the usage; empty for a flag
    Value rule;
    Field field;
    std::vector<Command> commands; // where it belongs, the first named in mistakes; none: all
    std::string help;
};

// The commands an option belongs to; none: every one.
template <typename... Commands> std::vector<Command> in(Commands... commands) {
    return {commands...};
}

// What every command takes.
std::vector<OptionRule> globalOptionRules() {
    // These rows list no commands, so describe registers them on the top-level app, where they can
    // stand before the command or, through fallthrough, after it.
    return {
        {"-c,--connection", "TEXT", Value::Connection, &global<&GlobalOptions::connections>, in(),
         "the link: serialPort:PORT/BAUD/DATA/STOP[/PARITY] or tcp:HOST:PORT (default: "
         "$VORD_CONNECTION, else " +
             std::string(kDefaultConnection) + "); find takes several"},
        {"-a,--address", "N", Value::Address, &global<&GlobalOptions::addressText>, in(),
         "the module's bus address (default 1); health takes a list, as 1,2,9-11"},
        {"--timeout", "MS", Value::Milliseconds, &global<&GlobalOptions::timeout>, in(),
         "how long to wait for an answer (driver default 1000 ms; scan: " +
             std::to_string(kScanTimeoutMilliseconds) + " ms at each address)"},
        {"--listen", "MS", Value::Listen, &global<&GlobalOptions::listen>, in(),
         "listen MS ms on a serial line before sending, and send nothing while another master "
         "polls it (default: $VORD_LISTEN, else 1000; 0: do not listen)"},
        {"--reconnect", "S", Value::Reconnect, &global<&GlobalOptions::reconnect>,
         in(Command::Audit, Command::Record, Command::Apply, Command::Undo, Command::Health),
         "wait up to S seconds for a bus's port that went away in the middle (an adapter "
         "pulled, a gateway restarted) to come back, then go on where the job was (default " +
             std::to_string(commission::kDefaultReconnect.count()) + "; 0: do not wait)"},
        {"--trace", "FILE", Value::FileName, &global<&GlobalOptions::trace>, in(),
         "append every request and answer to FILE, timestamped"},
        {"-h,--help", "", Value::None, &global<&GlobalOptions::help>, in(),
         "show this text, or a command's with COMMAND --help"},
        {"--version", "", Value::None, &global<&GlobalOptions::version>, in(), "show the version"},
    };
}

// Each command's own; an option of several commands goes into each one's struct.
std::vector<OptionRule> commandOptionRules() {
    // One name may appear in several rows (--json, --seconds) as long as the rows go to different
    // subcommands, because each subcommand has its own CLI11 option set. optionRuleNamed returns
    // the first row with a name, so for --json the mistake message names read.
    return {
        {"-o,--output", "FILE", Value::FileName, &outputOf,
         in(Command::Read, Command::Cabinet, Command::Record),
         "write to FILE instead of standard output (cabinet init: the cabinet file; record: "
         "the page)"},
        {"--json", "", Value::None, &jsonOf,
         in(Command::Read, Command::Find, Command::Audit, Command::Health),
         "one JSON object instead, for programs"},
        {"--flash", "", Value::None, &flashOf, in(Command::Write, Command::Clone, Command::Apply),
         "ask each module written to keep the configuration in its flash memory"},
        {"--dry-run", "", Value::None, &of<&Options::apply, &ApplyOptions::dryRun>,
         in(Command::Apply),
         "print the fields that would change, module by module; only reads are sent"},
        {"--only", "TAG", Value::Text, &of<&Options::apply, &ApplyOptions::only>,
         in(Command::Apply), "only the module of this tag (again for more)"},
        {"--journal", "DIR", Value::FileName, &of<&Options::apply, &ApplyOptions::journal>,
         in(Command::Apply), "keep the journal in DIR, which must be missing or empty"},
        {"--allow-line-change", "", Value::None,
         &of<&Options::apply, &ApplyOptions::allowLineChange>, in(Command::Apply),
         "write a configuration that changes a module's comspeed, last on its bus"},
        {"--resume", "", Value::None, &of<&Options::apply, &ApplyOptions::resume>,
         in(Command::Apply), "finish the apply of the journal given in place of the cabinet"},
        {"--from", "N", Value::Integer, &of<&Options::scan, &ScanOptions::from>, in(Command::Scan),
         "the first address (default " + std::to_string(modbus::kLowestBusAddress) + ")"},
        {"--to", "N", Value::Integer, &of<&Options::scan, &ScanOptions::to>, in(Command::Scan),
         "the last address (default " + std::to_string(modbus::kHighestBusAddress) + ")"},
        {"--ports", "", Value::None, &sweep<&FindOptions::ports>,
         in(Command::Find, Command::Cabinet), "every serial device of this machine too"},
        {"--units", "FROM-TO", Value::Text, &sweep<&FindOptions::units>,
         in(Command::Find, Command::Cabinet),
         "the addresses, or a gateway's unit ids, to ask (default 1-247)"},
        {"--settings", "LIST", Value::Text, &sweep<&FindOptions::settings>,
         in(Command::Find, Command::Cabinet),
         "only these line settings, e.g. 19200/8/1/E,9600 (a rate alone: every framing at it)"},
        {"--thorough", "", Value::None, &sweep<&FindOptions::thorough>,
         in(Command::Find, Command::Cabinet),
         "try every setting, also after one has found a module"},
        {"--answer-delay", "MS", Value::Delay, &sweep<&FindOptions::answerDelay>,
         in(Command::Find, Command::Cabinet),
         "the wait at each address beyond the line's own time (default " +
             std::to_string(kLongestAnswerDelayMilliseconds) +
             ", the longest a module can be set to)"},
        {"--quick", "", Value::None, &sweep<&FindOptions::quick>,
         in(Command::Find, Command::Cabinet),
         "a short wait at each address; later answers are heard and confirmed"},
        {"--budget", "DURATION", Value::Text, &sweep<&FindOptions::budget>,
         in(Command::Find, Command::Cabinet),
         "stop after DURATION (90s, 5m, 1h30m, 500ms; a number alone is seconds)"},
        {"--expect", "N", Value::Count, &sweep<&FindOptions::expect>,
         in(Command::Find, Command::Cabinet), "stop once N modules are found"},
        {"--likely", "LIST", Value::Text, &sweep<&FindOptions::likely>,
         in(Command::Find, Command::Cabinet),
         "ask these addresses (1,2,10-20) at every setting first, before 1, 2 and 247"},
        {"--cabinet", "FILE", Value::FileName, &sweep<&FindOptions::cabinet>, in(Command::Find),
         "ask the addresses of this cabinet file's modules on the link at every setting first"},
        {"--scan", "", Value::None, &of<&Options::audit, &AuditOptions::scanAdded>,
         in(Command::Audit),
         "ask every address of each bus too, and name the modules the file does not"},
        {"--json", "FILE", Value::FileName, &of<&Options::record, &RecordOptions::jsonFile>,
         in(Command::Record), "write the record as JSON to FILE too"},
        {"--seconds", "S", Value::Seconds, &of<&Options::record, &RecordOptions::seconds>,
         in(Command::Record), "sample the inputs for S seconds (default 5; a decimal, as 0.5)"},
        {"--seconds", "S", Value::Seconds, &of<&Options::health, &HealthOptions::seconds>,
         in(Command::Health), "read each bus for S seconds (default 60; a decimal, as 0.5)"},
        {"--by", "NAME", Value::Text, &of<&Options::record, &RecordOptions::by>,
         in(Command::Record), "who makes the record (default: the login name)"},
        {"--verify", "", Value::None, &of<&Options::record, &RecordOptions::verify>,
         in(Command::Record),
         "check the page given in place of the cabinet against its own record"},
        {"--watch", "MS", Value::Milliseconds, &of<&Options::inputs, &InputsOptions::watch>,
         in(Command::Inputs), "read again every MS milliseconds, one line a reading"},
        {"--csv", "", Value::None, &of<&Options::inputs, &InputsOptions::csv>, in(Command::Inputs),
         "comma-separated, with a header line"},
    };
}

// listen's own, after the rows of the names it shares with other commands.
std::vector<OptionRule> listenOptionRules() {
    // The --dwell default shown in the help is taken from a default-built
    // commission::DetectChoices, so the help text follows that struct's default value.
    return {
        {"--seconds", "S", Value::Seconds, &of<&Options::listen, &ListenOptions::seconds>,
         in(Command::Listen), "listen for S seconds (default: until Ctrl-C; a decimal, as 0.5)"},
        {"--json", "", Value::None, &of<&Options::listen, &ListenOptions::json>,
         in(Command::Listen), "one JSON object a line instead: each event, then the counts"},
        {"--csv", "", Value::None, &of<&Options::listen, &ListenOptions::csv>, in(Command::Listen),
         "comma-separated instead, a header line and a row an event; the counts on standard "
         "error"},
        {"--stats", "", Value::None, &of<&Options::listen, &ListenOptions::stats>,
         in(Command::Listen), "print each unit's counts every second too, not only at the end"},
        {"--pcap", "FILE", Value::FileName, &of<&Options::listen, &ListenOptions::pcap>,
         in(Command::Listen), "write every frame to FILE too, a capture for Wireshark or tshark"},
        {"--detect", "", Value::None, &of<&Options::listen, &ListenOptions::detect>,
         in(Command::Listen), "find the bus's line setting by listening at each in turn"},
        {"--settings", "LIST", Value::Text, &of<&Options::listen, &ListenOptions::settings>,
         in(Command::Listen),
         "--detect: only these line settings, e.g. 19200/8/1/E,9600 (a rate alone: every "
         "framing at it)"},
        {"--dwell", "MS", Value::Milliseconds, &of<&Options::listen, &ListenOptions::dwell>,
         in(Command::Listen),
         "--detect: listen MS milliseconds at each setting (default " +
             std::to_string(commission::DetectChoices{}.dwell.count()) + ")"},
    };
}

// The order (global rows, then command rows, then listen rows) decides which row optionRuleNamed
// finds first for a shared name such as --seconds or --settings.
const std::vector<OptionRule>& optionRules() {
    static const std::vector<OptionRule> rules =
        joined(joined(globalOptionRules(), commandOptionRules()), listenOptionRules());
    return rules;
}

// The rule of the option `typed` names: a long name, or a short one with anything after it.
const OptionRule* optionRuleNamed(const std::string& typed) {
    // names is split at commas. A long name must equal the typed text exactly, while a short name
    // only needs to match its first two characters, so "-a5" is found as -a.
    for (const auto& rule : optionRules()) {
        std::string_view names = rule.names;
        while (!names.empty()) {
            const auto comma = names.find(',');
            const std::string_view name = names.substr(0, comma);
            if (name.starts_with("--") ? typed == name : typed.substr(0, 2) == name)
                return &rule;
            names = comma == std::string_view::npos ? "" : names.substr(comma + 1);
        }
    }
    return nullptr;
}

// The range named here is the same one the Value::Listen validator enforces.
const std::string kListenTakes = "a whole number of milliseconds from 0 to " +
                                 std::to_string(commission::kLongestListenWindow.count());

// --listen's window, else $VORD_LISTEN's, else the default.
com::Outcome<std::chrono::milliseconds> listenWindowOf(const GlobalOptions& global,
                                                       const char* environmentListen) {
    // A --listen value, already checked by its validator, takes precedence over whatever
    // $VORD_LISTEN holds.
    if (global.listen)
        return std::chrono::milliseconds(*global.listen);
    return commission::listenWindowFromEnvironment(environmentListen);
}

// A bus address or an output as the window takes it: the integer text rule.
com::Outcome<std::int32_t> integerOf(const std::string& text) {
    // A value that is not UTF-8 is refused before the integer rule sees it, and a text::Failure
    // from the integer rule becomes a problem carrying its message in UTF-8.
    const auto wide = text::fromUtf8(text);
    if (!wide)
        return com::problem("an address is not UTF-8 text");
    try {
        return text::integerFromText(*wide);
    } catch (const text::Failure& failure) {
        return com::problem(text::toUtf8(failure.message()));
    }
}

// A sampling time as typed: digits with at most one point, above 0.
constexpr int kLongestRecordSeconds = 3600;

// The character check leaves from_chars only digits with at most one point, so forms like "5",
// "0.5", ".5" and "5." reach it, while "-1", "1e3", "" and "." do not. For example, "0.3" gives
// 0.3, while "0" and "3601" fail the range test. The check functions later dereference secondsOf
// unguarded, relying on the validator having accepted the same text.
std::optional<double> secondsOf(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
        std::count(text.begin(), text.end(), '.') > 1 || text == ".")
        return std::nullopt;
    // If from_chars parses nothing, seconds stays 0 and the range test below refuses it.
    double seconds = 0;
    std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (seconds <= 0 || seconds > kLongestRecordSeconds)
        return std::nullopt;
    return seconds;
}

// Builds the CLI11 validator (used as a transform) for an option's value; name is the option's
// long name and appears in the messages. Value::None yields an empty validator, and addOption
// never attaches it.
CLI::Validator valueRule(const OptionRule& rule, const std::string& name) {
    switch (rule.rule) {
    case Value::Connection:
        return cli::rule([](std::string& value) -> std::optional<std::string> {
            if (!text::fromUtf8(value))
                return "the connection text is not UTF-8 text";
            return std::nullopt;
        });
    case Value::Integer:
        // The value is rewritten as plain decimal text so that CLI11's conversion into the int32
        // target sees ordinary digits; a hexadecimal text such as 0x10 reaches the field as 16.
        return cli::rule([](std::string& value) -> std::optional<std::string> {
            const auto number = integerOf(value);
            if (!number)
                return number.problem();
            value = std::to_string(*number);
            return std::nullopt;
        });
    case Value::Address:
        // A single address is rewritten to decimal text like Value::Integer. A list is left as
        // typed: it is parsed here only to refuse a bad one, and checkAddress parses it again to
        // store it.
        return cli::rule([](std::string& value) -> std::optional<std::string> {
            const auto number = integerOf(value);
            if (number) {
                value = std::to_string(*number);
                return std::nullopt;
            }
            // A list begins with an address; anything else is told as the one address it is not.
            if (value.empty() || value[0] < '0' || value[0] > '9' ||
                value.find_first_of(",-") == std::string::npos)
                return number.problem();
            if (const auto list = commission::parseAddresses(value); !list)
                return "option '-a': " + list.problem();
            return std::nullopt;
        });
    // The upper bound of int's maximum matches the std::optional<int> slots these values go into.
    case Value::Milliseconds:
        return cli::decimalNumber(name, 1, std::numeric_limits<int>::max(),
                                  "a whole number of milliseconds from 1");
    case Value::Delay:
        return cli::decimalNumber(name, 0, 60000, "a whole number of milliseconds from 0 to 60000");
    case Value::Reconnect:
        return cli::decimalNumber(name, 0, commission::kLongestReconnectSeconds,
                                  "a whole number of seconds from 0 to " +
                                      std::to_string(commission::kLongestReconnectSeconds));
    case Value::Listen:
        return cli::decimalNumber(name, 0, commission::kLongestListenWindow.count(), kListenTakes);
    case Value::Count:
        return cli::decimalNumber(name, 1, std::numeric_limits<int>::max(),
                                  "a whole number from 1");
    case Value::FileName:
        return cli::notEmpty(name, "a file name");
    case Value::Text:
        return cli::notEmpty(name, "a text");
    case Value::Seconds:
        // The text is checked but left as typed; checkListen, checkHealth and checkRecord convert
        // it with secondsOf afterwards.
        return cli::rule([name](std::string& value) -> std::optional<std::string> {
            if (!secondsOf(value))
                return "option '" + name + "' takes a number of seconds above 0 and up to " +
                       std::to_string(kLongestRecordSeconds) + ", as 5 or 0.3, not '" + value + "'";
            return std::nullopt;
        });
    case Value::None:
        break;
    }
    return CLI::Validator();
}

// longName is everything from the first "--", so each row's names must include a long name, or
// substr throws std::out_of_range. The std::visit dispatches on the type the slot refers to: bool
// becomes a flag, std::optional<int> an option with a callback that fills it, a vector a
// repeatable option keeping every value, and anything else a plain option. The callback keeps a
// reference to target, so options must outlive app.parse.
void addOption(CLI::App& app, const OptionRule& rule, Options& options, Command command) {
    const std::string names(rule.names);
    const std::string longName = names.substr(names.find("--"));
    CLI::Option* option = std::visit(
        [&](auto slot) -> CLI::Option* {
            auto& target = slot(options, command);
            using Type = std::remove_reference_t<decltype(target)>;
            if constexpr (std::is_same_v<Type, bool>)
                return app.add_flag(names, target, rule.help);
            else if constexpr (std::is_same_v<Type, std::optional<int>>)
                return app.add_option_function<int>(
                    names, [&target](const int& value) { target = value; }, rule.help);
            else if constexpr (std::is_same_v<Type, std::vector<std::string>>)
                // One value each time it is given, every one kept.
                return app.add_option(names, target, rule.help)
                    ->expected(1)
                    ->allow_extra_args(false)
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            else
                return app.add_option(names, target, rule.help);
        },
        rule.field);
    // Flags get neither a value name in the usage nor a validator.
    if (rule.rule != Value::None)
        option->option_text(std::string(rule.value))->transform(valueRule(rule, longName));
}

// The whole command line as CLI11 holds it; `arguments` gets the command's.
void describe(CLI::App& app, Options& options, std::vector<std::string>& arguments) {
    // The whole usage is built from the tables, and the same function serves both parsing and help
    // rendering.
    app.formatter(cli::helpFormatter());
    // Removes CLI11's built-in help flag, so -h and --help are ordinary table flags and reach
    // parseOptions as options.global.help.
    app.set_help_flag(); // an option of the table, answered by the program
    app.require_subcommand(0, 1);
    // A repeated option keeps its last value unless its own policy says otherwise, as the vector
    // options' TakeAll does. option_defaults applies only to options added after it, so this must
    // come before the loops below.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.description("Commission analog I/O modules from the command line: back up, compare, "
                    "restore and clone their configuration, find them on a bus, read inputs and "
                    "set outputs.");
    app.footer(cli::wrapped(
        "The options above may stand before or after the command, a command's own only after "
        "it; 'vordctl help COMMAND' shows those.\n\n"
        "Exit status: 0 done (diff: same), 1 a module or file failed (diff: different), 2 a "
        "command line that cannot be run (diff: trouble). See vordctl(1)."));
    // Every subcommand's positional "arguments" goes into one shared vector, which is possible
    // because CLI11 runs at most one subcommand.
    for (const auto& rule : commandRules()) {
        CLI::App* command = app.add_subcommand(std::string(rule.name), std::string(rule.summary));
        // The global options after the command too.
        command->fallthrough();
        command->footer(cli::wrapped(rule.description));
        command->add_option("arguments", arguments)->option_text(std::string(rule.arguments));
    }
    // Hidden from the command list by an empty group; its one positional is the name of the
    // command whose usage is asked for, and it lands in the same arguments vector.
    CLI::App* help = app.add_subcommand("help", "a command's usage");
    help->group(""); // named in the usage of -h
    help->fallthrough();
    help->add_option("command", arguments);
    // A global row is registered once on the top-level app; Command::Read is passed only to
    // satisfy the slot signature, since global slots ignore the command. A command row is
    // registered once per listed subcommand, each time with that command, so jsonOf, flashOf,
    // outputOf and sweep pick that command's struct.
    for (const auto& rule : optionRules()) {
        if (rule.commands.empty())
            addOption(app, rule, options, Command::Read); // a global one: any command
        for (const Command command : rule.commands)
            addOption(*app.get_subcommand(std::string(commandRule(command)->name)), rule, options,
                      command);
    }
}

// "90s", "5m", "1h30m", "500ms", or seconds alone.
std::optional<std::chrono::milliseconds> durationOf(std::string_view text) {
    using namespace std::chrono;
    // A bare number counts as seconds, from 1 to 1,000,000,000: "90" gives 90,000 ms.
    if (const auto seconds = text::boundedNumber(text, 1, 1'000'000'000))
        return duration_cast<milliseconds>(std::chrono::seconds(*seconds));
    // "m" is passed over when the text starts with "ms", so "500ms" is never taken as 500 minutes
    // followed by a stray "s".
    constexpr std::pair<std::string_view, long> kUnits[] = {
        {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};
    milliseconds total{};
    // Each piece is a run of digits followed by one of the units, and the pieces add up. "1h30m"
    // gives 1 × 3,600,000 plus 30 × 60,000, which is 5,400,000 ms; a piece with an unknown unit,
    // or with no unit, makes the whole text fail.
    while (!text.empty()) {
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        const auto number = text::boundedNumber(text.substr(0, digits), 0, 1'000'000'000);
        if (!number)
            return std::nullopt;
        text.remove_prefix(digits);
        const auto unit = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const auto& u) {
            return text.starts_with(u.first) && !(u.first == "m" && text.starts_with("ms"));
        });
        if (unit == std::end(kUnits))
            return std::nullopt;
        text.remove_prefix(unit->first.size());
        total += milliseconds(*number * unit->second);
    }
    // A total of zero, as in "0s" or "0m0s", is refused, so any budget returned is positive.
    if (total <= milliseconds::zero())
        return std::nullopt;
    return total;
}

// Checks and completes find's options (cabinet init's too, the flag telling which command to name
// in the message). Each link's text must parse and be unique; --units, --settings, --likely and
// --budget are turned into from and to, lineSettings, likelyAddresses and budgetTime. Checking
// stops at the first problem found.
com::Outcome<void> checkFind(FindOptions& options, bool cabinetInit) {
    if (options.connections.empty() && !options.ports)
        return com::problem(std::string(cabinetInit ? "cabinet init needs a link: LINK or -c TEXT"
                                                    : "find needs a link: -c TEXT") +
                            ", once for each link, or --ports for every serial device of this "
                            "machine");
    for (auto text = options.connections.begin(); text != options.connections.end(); ++text) {
        if (const auto target = commission::parseTarget(*text); !target)
            return com::problem("-c: " + target.problem());
        // Twice would sweep one bus from two threads at once.
        if (std::find(options.connections.begin(), text, *text) != text)
            return com::problem("-c: '" + *text + "' is given twice");
    }
    // "10-20" gives from 10 and to 20; "5" alone gives 5 for both; "20-10", or a number outside
    // the bus-address range, is refused.
    if (!options.units.empty()) {
        const auto dash = options.units.find('-');
        const std::string first = options.units.substr(0, dash);
        const std::string last = dash == std::string::npos ? first : options.units.substr(dash + 1);
        const auto from =
            text::boundedNumber(first, modbus::kLowestBusAddress, modbus::kHighestBusAddress);
        const auto to =
            text::boundedNumber(last, modbus::kLowestBusAddress, modbus::kHighestBusAddress);
        if (!from || !to || *from > *to)
            return com::problem("option '--units' takes FROM-TO (or one address) within " +
                                std::to_string(modbus::kLowestBusAddress) + " to " +
                                std::to_string(modbus::kHighestBusAddress) +
                                ", FROM not above TO, not '" + options.units + "'");
        options.from = static_cast<std::int32_t>(*from);
        options.to = static_cast<std::int32_t>(*to);
    }
    if (!options.settings.empty()) {
        auto settings = commission::parseSettings(options.settings);
        if (!settings)
            return com::problem("option '--settings': " + settings.problem());
        options.lineSettings = std::move(*settings);
    }
    if (!options.likely.empty()) {
        auto likely = commission::parseAddresses(options.likely);
        if (!likely)
            return com::problem("option '--likely': " + likely.problem());
        options.likelyAddresses = std::move(*likely);
    }
    if (!options.budget.empty()) {
        options.budgetTime = durationOf(options.budget);
        if (!options.budgetTime)
            return com::problem("option '--budget' takes a duration such as 90s, 5m, 1h30m or "
                                "500ms (a number alone is seconds), not '" +
                                options.budget + "'");
    }
    return {};
}

// Settles which line listen opens: the PORT operand, or otherwise global.connection, which
// parseOptions has already set to the last -c, else $VORD_CONNECTION, else the default. Only a
// serial link may be listened to.
com::Outcome<void> checkListen(ListenOptions& options, const GlobalOptions& global,
                               const std::vector<std::string>& arguments) {
    if (!arguments.empty() && !global.connections.empty())
        return com::problem("'listen' takes its line once: -c TEXT or PORT, not both");
    options.line = arguments.empty() ? global.connection : arguments[0];
    const auto target = commission::parseTarget(options.line);
    if (!target)
        return com::problem(target.problem());
    // The message depends on the TCP link's framing: RTU framing means a serial device server, and
    // anything else a Modbus TCP gateway.
    if (const auto* tcp = std::get_if<driver::TcpLink>(&target->link))
        return com::problem(
            "listening needs a serial line, and '" + options.line +
            (tcp->framing == modbus::Framing::Rtu
                 ? "' is a serial device server, which this end does not listen through"
                 : "' is a TCP gateway, whose bus this end cannot hear") +
            "; give the serial port of the bus, as PORT or -c serialPort:PORT/BAUD/8/STOP/PARITY");
    // --detect excludes every option that shapes listening at one setting, and --dwell and
    // --settings are refused without it, so at most one of the two modes has its options set.
    if (options.detect && (!options.seconds.empty() || options.stats || options.json ||
                           options.csv || !options.pcap.empty()))
        return com::problem("option '--detect' finds the line setting alone; --seconds, --stats, "
                            "--json, --csv and --pcap are for listening at one");
    if (!options.detect && (options.dwell || !options.settings.empty()))
        return com::problem("options '--dwell' and '--settings' are for --detect");
    if (options.pcap == "-")
        return com::problem("option '--pcap' writes a file, and '-' would mix the capture with the "
                            "lines on standard output; give a file name (a FIFO too)");
    if (options.json && options.csv)
        return com::problem("give --json or --csv, not both");
    if (!options.settings.empty()) {
        auto settings = commission::parseSettings(options.settings);
        if (!settings)
            return com::problem("option '--settings': " + settings.problem());
        options.lineSettings = std::move(*settings);
    }
    // The dereference relies on the Value::Seconds validator having already accepted this text.
    if (!options.seconds.empty())
        options.listenSeconds = *secondsOf(options.seconds);
    return {};
}

// Without --resume the operand is the cabinet file; with --resume it is the journal, and the
// options a journal already records are refused.
com::Outcome<void> checkApply(ApplyOptions& options, const std::string& argument) {
    if (!options.resume) {
        options.cabinet = argument;
        return {};
    }
    // The journal holds what the first apply chose.
    if (options.dryRun || !options.only.empty() || !options.journal.empty() || options.flash ||
        options.allowLineChange)
        return com::problem("option '--resume' takes every choice from its journal; "
                            "--dry-run, --only, --journal, --flash and --allow-line-change "
                            "are not for it");
    options.journal = argument;
    return {};
}

// -a: one address, as the validator left it, or health's list.
com::Outcome<void> checkAddress(Options& options) {
    // Empty means -a was not given, so global.address keeps the value Options starts with. A list
    // reaches this point only after its validator parsed it, so parseAddresses below is
    // dereferenced unchecked. This runs before checkArguments, which lets checkHealth see
    // health.addresses already filled.
    const std::string& typed = options.global.addressText;
    if (typed.empty())
        return {};
    if (const auto one = integerOf(typed)) {
        options.global.address = *one;
        // Health's own rule, as for a list: the driver would take unit 0, a gateway's own.
        if (options.command == Command::Health) {
            auto within = commission::parseAddresses(std::to_string(*one));
            if (!within)
                return com::problem("option '-a': " + within.problem());
            options.health.addresses = *within;
        }
        return {};
    }
    if (options.command != Command::Health)
        return com::problem("option '-a' takes one address for '" + commandName(*options.command) +
                            "', not '" + typed + "'; a list of addresses is for 'health'");
    options.health.addresses = *commission::parseAddresses(typed);
    return {};
}

// A cabinet operand excludes both -c and -a, because the cabinet names every bus and address.
// Without one, and without an -a list, health asks the single global.address.
com::Outcome<void> checkHealth(Options& options, const std::vector<std::string>& arguments) {
    HealthOptions& health = options.health;
    if (!arguments.empty()) {
        if (!options.global.connections.empty() || !options.global.addressText.empty())
            return com::problem("'health' takes a cabinet file or -c TEXT -a ADDRESSES, not "
                                "both: the cabinet file names every bus and address");
        health.cabinet = arguments[0];
    } else if (health.addresses.empty()) {
        health.addresses = {options.global.address};
    }
    if (!health.seconds.empty())
        health.healthSeconds = *secondsOf(health.seconds);
    return {};
}

// The operand is stored as the cabinet even under --verify, where it is the page to check. Without
// --verify, -o is required and "-" is refused as a page name.
com::Outcome<void> checkRecord(RecordOptions& options, const std::string& argument) {
    options.cabinet = argument;
    if (options.verify) {
        if (!options.output.empty() || !options.jsonFile.empty() || !options.by.empty() ||
            !options.seconds.empty())
            return com::problem("option '--verify' checks a page only; -o, --json, --by and "
                                "--seconds are not for it");
        return {};
    }
    if (options.output.empty() || options.output == "-")
        return com::problem("'record' needs -o PAGE, the file to write");
    if (!options.seconds.empty())
        options.recordSeconds = *secondsOf(options.seconds);
    return {};
}

// The loop indexes arguments by the outputs' positions, relying on checkArguments having already
// required exactly kOutputCount operands for this command.
com::Outcome<void> checkOutputs(OutputsOptions& options,
                                const std::vector<std::string>& arguments) {
    for (std::size_t k = 0; k < options.outputs.size(); ++k) {
        const auto value = integerOf(arguments[k]);
        if (!value)
            return com::problem("DA" + std::to_string(k) + ": " + value.problem());
        // The window would keep the low 8 bits; a script's 200 is a mistake to report.
        if (*value < device::kLeastOutput || *value > device::kMostOutput)
            return com::problem("DA" + std::to_string(k) + ": " + std::to_string(*value) +
                                " is outside its range " + std::to_string(device::kLeastOutput) +
                                " to " + std::to_string(device::kMostOutput));
        // The range test above guarantees the value fits std::int8_t, so this cast never
        // truncates.
        options.outputs[k] = static_cast<std::int8_t>(*value);
    }
    return {};
}

// Whether the command asks a module on the one link of -c (or $VORD_CONNECTION).
bool reachesTheLink(const Options& options) {
    // diff reaches the module only when it compares one file with the module; with two files it
    // opens no link. The find-style and cabinet commands are not checked here.
    switch (*options.command) {
    case Command::Read:
    case Command::Write:
    case Command::Clone:
    case Command::Scan:
    case Command::Inputs:
    case Command::Outputs:
        return true;
    case Command::Diff:
        return options.diff.files.size() == 1;
    default:
        return false;
    }
}

// A link or an address no module can be reached at is the operator's mistake, told before
// anything is opened.
com::Outcome<void> checkLink(const Options& options, bool fromEnvironment) {
    // fromEnvironment only changes how the message names the text: as $VORD_CONNECTION, or as the
    // -c value that was refused.
    const std::string& text = options.global.connection;
    if (const auto problem = driver::connectionTextProblem(text))
        return com::problem(fromEnvironment
                                ? "$VORD_CONNECTION " + cli::detail::quoted(text) + ": " + *problem
                                : cli::refusedValueBecause("-c", text, *problem));
    // scan's range is checked with its options.
    std::vector<std::int32_t> addresses;
    // clone checks each of its operand addresses; scan checks none here; every other command
    // checks its single -a address.
    if (*options.command == Command::Clone)
        addresses = options.clone.addresses;
    else if (*options.command != Command::Scan)
        addresses = {options.global.address};
    for (const std::int32_t address : addresses)
        if (const auto problem = modbus::busAddressProblem(address))
            return com::problem(
                *options.command == Command::Clone
                    ? *problem
                    : cli::refusedValueBecause("-a", std::to_string(address), *problem));
    return {};
}

// The operand count is checked against the rule before anything else. Too many operands reports
// the first extra one, at index `most`; too few reports the rule's `needs` text. Each command then
// stores its operands in its own struct, and some run their own checks.
com::Outcome<void> checkArguments(Options& options, const std::vector<std::string>& arguments) {
    const CommandRule& rule = *commandRule(*options.command);
    if (arguments.size() < rule.least)
        return com::problem("'" + std::string(rule.name) + "' needs " + std::string(rule.needs));
    if (arguments.size() > rule.most)
        return com::problem(cli::unexpectedArgument(arguments[rule.most]));
    switch (rule.command) {
    case Command::Read:
    case Command::Inputs:
    case Command::Ports:
        return {};
    case Command::Scan:
        // scan's --from and --to are bounded here instead of by checkLink, which skips scan's
        // addresses.
        if (options.scan.from < modbus::kLowestBusAddress ||
            options.scan.to > modbus::kHighestBusAddress || options.scan.from > options.scan.to)
            return com::problem(
                "scan covers addresses " + std::to_string(modbus::kLowestBusAddress) + " to " +
                std::to_string(modbus::kHighestBusAddress) + ", with --from not above --to");
        return {};
    case Command::Find:
        options.find.connections = options.global.connections;
        return checkFind(options.find, false);
    case Command::Cabinet:
        if (arguments[0] != "init")
            return com::problem("'cabinet' takes 'init', not '" + arguments[0] + "'");
        if (options.cabinet.output.empty() || options.cabinet.output == "-")
            return com::problem("'cabinet init' needs -o CABINET, the file to write");
        // The links after "init" are appended to those given with -c, so both forms count toward
        // find's check of duplicates.
        options.cabinet.find.connections = options.global.connections;
        options.cabinet.find.connections.insert(options.cabinet.find.connections.end(),
                                                arguments.begin() + 1, arguments.end());
        return checkFind(options.cabinet.find, true);
    case Command::Listen:
        return checkListen(options.listen, options.global, arguments);
    case Command::Audit:
        options.audit.cabinet = arguments[0];
        return {};
    case Command::Write:
        options.write.files = arguments;
        return {};
    case Command::Diff:
        options.diff.files = arguments;
        return {};
    case Command::Clone:
        options.clone.files = {arguments[0]};
        // The address operands are parsed with the same integer rule as -a; their bus range is
        // checked later in checkLink.
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            const auto address = integerOf(arguments[i]);
            if (!address)
                return com::problem(address.problem());
            // Twice would write one module twice and count it twice in the summary.
            if (std::find(options.clone.addresses.begin(), options.clone.addresses.end(),
                          *address) != options.clone.addresses.end())
                return com::problem("address " + std::to_string(*address) + " is given twice");
            options.clone.addresses.push_back(*address);
        }
        return {};
    case Command::Apply:
        return checkApply(options.apply, arguments[0]);
    case Command::Undo:
        options.apply.journal = arguments[0];
        return {};
    case Command::Record:
        return checkRecord(options.record, arguments[0]);
    case Command::Health:
        return checkHealth(options, arguments);
    case Command::Outputs:
        return checkOutputs(options.outputs, arguments);
    }
    return {};
}

} // namespace

// The connection starts as a non-empty $VORD_CONNECTION, else kDefaultConnection, and is replaced
// by the last -c once parsing is done. Checking follows a fixed order, stopping at the first
// problem: command name, help and version, UTF-8, listen window, -a, operands, link.
com::Outcome<Options> parseOptions(std::span<const std::string> arguments,
                                   const char* environmentConnection,
                                   const char* environmentListen) {
    Options options;
    options.global.connection = environmentConnection && *environmentConnection
                                    ? std::string(environmentConnection)
                                    : std::string(kDefaultConnection);
    std::vector<std::string> commandArguments;
    CLI::App app("", "vordctl");
    describe(app, options, commandArguments);
    const auto split = cli::splitArguments(app, arguments);
    if (!split)
        return com::problem(split.problem());
    // Handles what the parse left over. A known option given to the wrong command is told which
    // command it belongs to, unless only the usage was asked for; an unknown option goes to
    // cli::extrasMistake. Only when no leftover looks like an option is a leftover word reported
    // as an unknown command.
    const auto extras = [&](const std::vector<std::string>& left) -> std::optional<std::string> {
        for (const std::string& extra : left) {
            if (!cli::looksLikeOption(extra))
                continue;
            const OptionRule* rule = optionRuleNamed(extra);
            if (!rule)
                return cli::extrasMistake({extra});
            // What would be refused is not looked at when only the usage is asked for.
            if (!options.global.help && !app.got_subcommand("help"))
                return "option '" + extra.substr(0, extra.find('=')) + "' belongs to '" +
                       commandName(rule->commands.front()) + "'";
        }
        for (const std::string& extra : left)
            if (!cli::looksLikeOption(extra))
                return "unknown command '" + extra + "'";
        return std::nullopt;
    };
    if (const auto parsed = cli::parse(app, split->options, extras); !parsed)
        return com::problem(parsed.problem());
    // The last -c becomes the single connection; find keeps the whole list in global.connections.
    if (!options.global.connections.empty())
        options.global.connection = options.global.connections.back();

    const auto chosen = app.get_subcommands();
    std::string command = chosen.empty() ? std::string() : chosen.front()->get_name();
    auto operands = split->operands;
    // With no subcommand parsed and a `--` standing before the command, the first operand is taken
    // as the command name and removed from the operands.
    if (command.empty() && !split->argumentBeforeEnd && !operands.empty()) {
        // `--` before the command: the command follows it.
        command = operands.front();
        operands.erase(operands.begin());
    }
    commandArguments.insert(commandArguments.end(), operands.begin(), operands.end());
    // "help" alone returns right away with help set; "help COMMAND" makes COMMAND the command, and
    // it is still looked up below.
    if (command == "help") {
        options.global.help = true;
        if (commandArguments.empty())
            return options;
        command = commandArguments.front();
    }
    // An unknown name is refused even when only its usage was asked for.
    if (!command.empty() && !(options.command = commandNamed(command))) {
        return com::problem("unknown command '" + command + "'");
    }
    // Returning here lets help and version work without a command, without a valid connection text
    // and without a listen window.
    if (options.global.help || options.global.version)
        return options;
    if (!text::fromUtf8(options.global.connection)) { // as $VORD_CONNECTION may hold it
        return com::problem("the connection text is not UTF-8 text");
    }
    if (!options.command) {
        return com::problem("no command given");
    }
    const auto window = listenWindowOf(options.global, environmentListen);
    if (!window)
        return com::problem(window.problem());
    options.global.listenWindow = *window;
    // find sweeps global.connections, not the single connection, so a $VORD_CONNECTION link only
    // reaches it by being copied into that list here.
    if (options.command == Command::Find && options.global.connections.empty() &&
        environmentConnection && *environmentConnection)
        options.global.connections = {environmentConnection};
    if (const auto checked = checkAddress(options); !checked)
        return com::problem(checked.problem());
    if (const auto checked = checkArguments(options, commandArguments); !checked)
        return com::problem(checked.problem());
    // The connection came from the environment exactly when no -c was given and $VORD_CONNECTION
    // is set and not empty.
    if (reachesTheLink(options))
        if (const auto checked =
                checkLink(options, options.global.connections.empty() && environmentConnection &&
                                       *environmentConnection);
            !checked)
            return com::problem(checked.problem());
    return options;
}

// Dereferences commandRule unchecked, so this works only for commands that have a row.
std::string commandName(Command command) {
    return std::string(commandRule(command)->name);
}

// The usage is rendered from a fresh Options object, so it shows the tables' texts and not any
// parsed values.
std::string usage() {
    Options options;
    std::vector<std::string> arguments;
    CLI::App app("", "vordctl");
    describe(app, options, arguments);
    return app.help();
}

std::string commandUsage(Command command) {
    Options options;
    std::vector<std::string> arguments;
    CLI::App app("", "vordctl");
    describe(app, options, arguments);
    // get_subcommand finds the subcommand because describe registers one for every command rule
    // under that rule's name.
    return app.get_subcommand(commandName(command))->help();
}

// Ends with a newline, ready to print as it is.
std::string versionText() {
    return "vordctl " + std::string(kVordVersion) + "\n";
}

} // namespace vordctl
