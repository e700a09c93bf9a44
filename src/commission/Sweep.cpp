#include "commission/Sweep.h"

#include "commission/Listen.h"

#include "device/Blocks.h"
#include "driver/Errors.h"
#include "driver/ModbusLink.h"
#include "modbus/RegisterMap.h"
#include "modbus/Request.h"
#include "serial/PortAliases.h"
#include "text/Failure.h"
#include "text/Number.h"
#include "text/Utf8.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace commission {

namespace {

using namespace std::chrono_literals;

// Bytes 128 and 129, the module's type and revision: the one register every module answers.
constexpr int kTrailRegister =
    modbus::registerOfByte(device::kConfigurationBlock, device::kConfigurationImageLength);
// An address whose answers fail their check is asked this often in all before it is named.
constexpr int kAttempts = 3;

bool contains(const std::vector<device::LineSetting>& list, const device::LineSetting& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

std::string timesText(int n) {
    return n == 1 ? "once" : std::to_string(n) + " times";
}

} // namespace

std::vector<device::LineSetting> sweepOrder() {
    std::vector<device::LineSetting> order{device::kDefaultLineSetting};
    const auto add = [&order](const device::LineSetting& s) {
        if (!contains(order, s))
            order.push_back(s);
    };
    constexpr int kCommonRates[] = {9600, 19200, 38400, 57600, 115200};
    constexpr std::pair<char, int> kCommonFramings[] = {{'N', 1}, {'E', 1}, {'N', 2}};
    for (const int baud : kCommonRates)
        for (const auto& [parity, stop] : kCommonFramings)
            add({baud, device::kModuleDataBits, stop, parity});
    for (const int baud : device::kModuleBaudRates)
        for (const char parity : device::kModuleParities)
            for (const int stop : device::kModuleStopBits)
                add({baud, device::kModuleDataBits, stop, parity});
    return order;
}

com::Outcome<std::vector<device::LineSetting>> parseSettings(std::string_view list) {
    std::vector<device::LineSetting> chosen;
    std::string rates;
    for (const int baud : device::kModuleBaudRates)
        rates += (rates.empty() ? "" : ", ") + std::to_string(baud);
    const std::string takes = "each setting is BAUD/8/STOP[/PARITY] or BAUD alone, with BAUD one "
                              "of " +
                              rates + ", STOP 1 or 2 and PARITY N, E or O";
    for (std::string_view rest = list;;) {
        const auto comma = rest.find(',');
        const std::string item(rest.substr(0, comma));
        std::vector<std::string> fields;
        for (std::size_t at = 0;;) {
            const auto slash = item.find('/', at);
            fields.push_back(item.substr(at, slash - at));
            if (slash == std::string::npos)
                break;
            at = slash + 1;
        }
        const auto number = [](const std::string& field) {
            return text::boundedNumber(field, 1, 10'000'000);
        };
        const auto baud = number(fields[0]);
        bool good = baud && (fields.size() == 1 || fields.size() == 3 || fields.size() == 4);
        std::vector<device::LineSetting> named;
        if (good && fields.size() == 1) {
            for (const auto& s : sweepOrder())
                if (s.baud == *baud)
                    named.push_back(s);
            good = !named.empty();
        } else if (good) {
            const auto data = number(fields[1]);
            const auto stop = number(fields[2]);
            const std::string parity = fields.size() == 4 ? fields[3] : "N";
            good = data && stop && parity.size() == 1;
            if (good) {
                const device::LineSetting s{static_cast<int>(*baud), static_cast<int>(*data),
                                            static_cast<int>(*stop),
                                            static_cast<char>(std::toupper(parity[0]))};
                good = device::isModuleSetting(s);
                named.push_back(s);
            }
        }
        if (!good)
            return com::problem("'" + item + "' is not a line setting of the module family; " +
                                takes);
        for (const auto& s : named)
            if (!contains(chosen, s))
                chosen.push_back(s);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    std::vector<device::LineSetting> ordered;
    for (const auto& s : sweepOrder())
        if (contains(chosen, s))
            ordered.push_back(s);
    return ordered;
}

com::Outcome<SweepTarget> parseTarget(const std::string& text) {
    const std::u16string wide(text.begin(), text.end());
    if (auto link = driver::parseConnection(wide)) {
        SweepTarget target{*link, std::nullopt, text, {}};
        if (const auto* serial = std::get_if<driver::SerialLink>(&*link))
            target.given = device::LineSetting{serial->baud, serial->dataBits, serial->stopBits,
                                               serial->parity};
        return target;
    }
    // A port alone: its setting is what the sweep finds out.
    constexpr std::string_view kSerial = "serialPort:";
    const bool prefixed = text.rfind(kSerial, 0) == 0;
    const std::string port = prefixed ? text.substr(kSerial.size()) : text;
    if (!port.empty() && (prefixed || port.front() == '/' || serial::isComName(port))) {
        const std::string probe =
            "serialPort:" + port + "/" + device::settingText(device::kDefaultLineSetting);
        if (auto link = driver::parseConnection(std::u16string(probe.begin(), probe.end())))
            return SweepTarget{*link, std::nullopt, text, {}};
    }
    const auto refused = driver::parseConnection(wide);
    return com::problem("'" + text + "' names no link: " + refused.problem() +
                        "; give a connection text (" +
                        std::string(driver::kAcceptedConnectionForms) + ") or a serial port");
}

namespace {

// Whether two links reach one bus: a serial device by whatever name, or one gateway.
bool sameBus(const driver::Link& a, const driver::Link& b) {
    const auto* serialA = std::get_if<driver::SerialLink>(&a);
    const auto* serialB = std::get_if<driver::SerialLink>(&b);
    if (serialA && serialB) {
        std::error_code error;
        const auto canonical = [&error](const std::string& device) {
            const auto path = std::filesystem::weakly_canonical(device, error);
            return error ? std::filesystem::path(device) : path;
        };
        return canonical(serialA->device) == canonical(serialB->device);
    }
    const auto* tcpA = std::get_if<driver::TcpLink>(&a);
    const auto* tcpB = std::get_if<driver::TcpLink>(&b);
    return tcpA && tcpB && tcpA->host == tcpB->host && tcpA->port == tcpB->port;
}

} // namespace

std::vector<int> cabinetAddresses(const plan::Cabinet& cabinet, const SweepTarget& target) {
    std::set<std::string> matched;
    for (const auto& bus : cabinet.buses)
        if (const auto link = parseTarget(bus.connection); link && sameBus(link->link, target.link))
            matched.insert(bus.name);
    std::set<int> addresses;
    for (const auto& m : cabinet.modules)
        if (matched.empty() || matched.contains(m.bus))
            addresses.insert(m.address);
    return {addresses.begin(), addresses.end()};
}

SweepRules rulesAtOwnSetting(SweepTarget& target, int waitMilliseconds) {
    SweepRules rules;
    rules.settings = {target.given.value_or(device::kDefaultLineSetting)};
    target.given = rules.settings.front();
    rules.answerDelayMilliseconds = waitMilliseconds;
    rules.listenAfterSetting = true;
    return rules;
}

std::vector<int> likelyAddresses(const std::vector<int>& named) {
    std::vector<int> all;
    for (const auto& list :
         {named, std::vector<int>(std::begin(kLikelyAddresses), std::end(kLikelyAddresses))})
        for (const int a : list)
            if (std::find(all.begin(), all.end(), a) == all.end())
                all.push_back(a);
    return all;
}

com::Outcome<std::vector<int>> parseAddresses(std::string_view list) {
    std::vector<int> addresses;
    for (std::string_view rest = list;;) {
        const auto comma = rest.find(',');
        const std::string item(rest.substr(0, comma));
        const auto dash = item.find('-');
        const auto address = [](const std::string& text) {
            return text::boundedNumber(text, modbus::kLowestBusAddress, modbus::kHighestBusAddress);
        };
        const auto from = address(item.substr(0, dash));
        const auto to = dash == std::string::npos ? from : address(item.substr(dash + 1));
        if (!from || !to || *from > *to)
            return com::problem("'" + item +
                                "' is no address: each item is an address or FROM-TO, from " +
                                std::to_string(modbus::kLowestBusAddress) + " to " +
                                std::to_string(modbus::kHighestBusAddress) +
                                ", FROM not above TO, as in 1,2,10-20");
        for (auto a = *from; a <= *to; ++a)
            if (std::find(addresses.begin(), addresses.end(), a) == addresses.end())
                addresses.push_back(static_cast<int>(a));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return addresses;
}

std::vector<SweepStep> sweepSteps(const std::vector<device::LineSetting>& settings,
                                  const std::vector<int>& likely, int from, int to) {
    std::vector<int> first;
    for (const int a : likely)
        if (a >= from && a <= to && std::find(first.begin(), first.end(), a) == first.end())
            first.push_back(a);
    std::vector<int> rest;
    for (int a = from; a <= to; ++a)
        if (std::find(first.begin(), first.end(), a) == first.end())
            rest.push_back(a);
    std::vector<SweepStep> steps;
    if (!first.empty())
        for (const auto& s : settings)
            steps.push_back({s, first, true});
    if (!rest.empty())
        for (const auto& s : settings)
            steps.push_back({s, rest, false});
    return steps;
}

long probesLeft(const StepPosition& at) {
    // A thorough sweep passes over the addresses it has found, at this setting and the next.
    const auto asked = [&](const std::vector<int>& addresses, std::size_t next) {
        if (next >= addresses.size())
            return 0L;
        if (!at.thorough)
            return static_cast<long>(addresses.size() - next);
        long n = 0;
        for (std::size_t i = next; i < addresses.size(); ++i)
            if (std::find(at.found.begin(), at.found.end(), addresses[i]) == at.found.end())
                ++n;
        return n;
    };
    long left = asked(at.step.addresses, at.next);
    for (const auto& later : at.later) {
        const bool sameSetting = later.setting == at.step.setting && !later.likely;
        if (!at.foundHere || at.thorough || (sameSetting && at.step.likely))
            left += asked(later.addresses, 0);
    }
    return left;
}

long probesLeft(const SweepPosition& at) {
    if (at.from > at.to)
        return 0;
    std::vector<int> all;
    for (int a = at.from; a <= at.to; ++a)
        all.push_back(a);
    const std::vector<SweepStep> later(at.settingsLeft, SweepStep{{}, all, false});
    return probesLeft({{{}, all, false},
                       static_cast<std::size_t>(std::max(0, at.address - at.from)),
                       later,
                       at.foundHere,
                       at.thorough,
                       at.found});
}

Findings::Findings(std::size_t buses, std::optional<int> expect) : expect_(expect) {
    all_.buses.resize(buses);
    all_.progress.resize(buses);
}

void Findings::add(FoundModule module) {
    const std::lock_guard lock(mutex_);
    all_.modules.push_back(std::move(module));
    ++all_.progress[all_.modules.back().bus].found;
    ++found_;
    ++changes_;
    changed_.notify_all();
}

void Findings::add(FoundCollision collision) {
    const std::lock_guard lock(mutex_);
    all_.collisions.push_back(std::move(collision));
}

void Findings::add(FoundHint hint) {
    const std::lock_guard lock(mutex_);
    all_.hints.push_back(std::move(hint));
}

void Findings::finish(std::size_t bus, BusSummary summary) {
    const std::lock_guard lock(mutex_);
    all_.buses[bus] = std::move(summary);
    all_.progress[bus].done = true;
    ++changes_;
    changed_.notify_all();
}

void Findings::awaitChange(SweepClock::duration wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return changes_ != changesSeen_; });
    changesSeen_ = changes_;
}

void Findings::progress(std::size_t bus, const BusProgress& progress) {
    const std::lock_guard lock(mutex_);
    BusProgress& p = all_.progress[bus];
    p.setting = progress.setting;
    p.address = progress.address;
    p.left = progress.left;
}

Findings::Snapshot Findings::snapshot() const {
    const std::lock_guard lock(mutex_);
    return all_;
}

std::vector<FoundModule> Findings::takeNew() {
    const std::lock_guard lock(mutex_);
    std::vector<FoundModule> fresh(all_.modules.begin() + static_cast<long>(handedOut_),
                                   all_.modules.end());
    handedOut_ = all_.modules.size();
    return fresh;
}

namespace {

enum class Heard {
    Answer,   // a module's answer, a refusal included
    Silent,   // nothing, or a gateway's word that nothing answered behind it
    Framed,   // bytes that frame as the answer but fail its check, or two different answers
    Unframed, // bytes that make no frame of the answer
    Busy,     // the line kept sending; nothing was sent
    Broken,   // the link failed: the bus ends
};

struct Probe {
    Heard heard = Heard::Silent;
    std::optional<std::uint16_t> value; // none for a refusal
    double milliseconds = 0;
    driver::DriverError error{};
    std::string message; // the driver's words for what went wrong
};

bool garbled(const Probe& p) {
    return p.heard == Heard::Framed || p.heard == Heard::Unframed;
}

double millisecondsOf(SweepClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One bus at one setting after another.
class BusSweep {
public:
    BusSweep(std::size_t bus, const SweepTarget& target, const SweepRules& rules,
             Findings& findings, const std::function<bool()>& stop, const TransportMaker& transport)
        : bus_(bus), target_(target), rules_(rules), findings_(findings), stop_(stop),
          transport_(transport), serial_(std::holds_alternative<driver::SerialLink>(target.link)) {
        summary_.connection = target.name;
        // A stream closes its connection on a silent unit, and the late answer with it.
        wait_ = rules.quick && serial_ ? kQuickWaitMilliseconds : rules.answerDelayMilliseconds;
        longWait_ = std::max(rules.answerDelayMilliseconds, kLongestAnswerWaitMilliseconds);
    }

    void run() {
        const std::vector<SweepStep> steps =
            sweepSteps(settingsInOrder(), target_.likely, rules_.from, rules_.to);
        bool cut = !steps.empty() && !mayAsk(steps.front().setting);
        if (!cut)
            cut = !sweepAll(steps);
        // A TCP endpoint where nothing at all answered in the framing given may be a serial
        // device server (RTU framing) or a Modbus TCP gateway where rtutcp: was given.
        if (!cut && !serial_ && !switchedFraming_ && !heardAnything_ && summary_.opened &&
            summary_.failure.empty()) {
            switchFraming();
            guessedFraming_ = true;
            cut = !sweepAll(steps);
        }
        summary_.complete = !cut;
        findings_.finish(bus_, summary_);
    }

private:
    // The steps in their order; false when the sweep is cut short.
    bool sweepAll(std::vector<SweepStep> steps) {
        std::set<std::string> tried;
        while (!steps.empty()) {
            if (stopNow())
                return false;
            const SweepStep step = std::move(steps.front());
            steps.erase(steps.begin());
            tried.insert(device::settingText(step.setting));
            summary_.settingsTried =
                std::max(summary_.settingsTried, static_cast<int>(tried.size()));
            if (!sweepStep(step, steps))
                return false;
            if (abandoned_)
                return true;
            if (foundAtSetting_ && !rules_.thorough) {
                // The bus shares one setting: what is left is its own second pass.
                std::erase_if(steps, [&](const SweepStep& s) {
                    return s.likely || !(s.setting == step.setting) || !step.likely;
                });
            }
        }
        return true;
    }

    // A TCP endpoint asked in the other framing from here on: Modbus TCP for RTU, or RTU for
    // Modbus TCP. What is found carries the connection text of the framing that answered.
    void switchFraming() {
        switchedFraming_ = true;
        framing_ = std::get<driver::TcpLink>(target_.link).framing == modbus::Framing::Tcp
                       ? modbus::Framing::Rtu
                       : modbus::Framing::Tcp;
        asked_.clear();
    }

    std::vector<device::LineSetting> settingsInOrder() const {
        if (!serial_)
            return {device::LineSetting{}}; // a gateway's line is its own
        std::vector<device::LineSetting> base =
            rules_.settings.empty() ? sweepOrder() : rules_.settings;
        std::vector<device::LineSetting> order;
        if (target_.given && contains(base, *target_.given))
            order.push_back(*target_.given);
        for (const auto& s : base)
            if (!target_.given || !(s == *target_.given))
                order.push_back(s);
        return order;
    }

    // The line listened to before its first request; false, the failure noted, when it may not
    // be sent on. Bytes that recur but frame at no setting yet heard are another master at
    // another setting: its own is looked for before anything is sent.
    bool mayAsk(const device::LineSetting& first) {
        try {
            const LineHeard heard = listenToLine(linkAt(first), rules_.listenFirst.window, stop_);
            if (heard.master) {
                // Heard at the link's own setting, which the link's text names already.
                refuseForMaster(
                    driver::otherMasterText(*heard.master, rules_.listenFirst.otherMasterAdvice));
                return false;
            }
            return !heard.otherSetting() || !masterAtAnotherSetting(first);
        } catch (const text::Failure& failure) {
            summary_.failure = text::toUtf8(failure.message());
            return false;
        }
    }

    // Listens at each setting of the order after `first` in turn; true, the master's setting
    // and units noted, when one frames. None framing, the bytes were no master's and the sweep
    // goes ahead.
    bool masterAtAnotherSetting(const device::LineSetting& first) {
        const auto& serial = std::get<driver::SerialLink>(target_.link);
        DetectChoices choices;
        choices.port = serial.port.empty() ? serial.device : serial.port;
        for (const auto& s : settingsInOrder())
            if (!(s == first))
                choices.settings.push_back(s);
        choices.dwell = detectDwellOf(rules_.listenFirst.window);
        const DetectReport report = detect(choices, {}, stop_);
        if (!report.found)
            return false;
        std::string text = report.units.size() == 1 ? "another master is polling unit "
                                                    : "another master is polling units ";
        for (std::size_t i = 0; i < report.units.size(); ++i)
            text += (i ? ", " : "") + std::to_string(report.units[i]);
        if (report.units.empty())
            text = "another master is polling";
        text += " on " + driver::describeLink(target_.link) + " at " +
                device::settingText(*report.found);
        if (report.stopBits != std::to_string(report.found->stopBits))
            text += " (stop bits " + report.stopBits + ")";
        text += ", heard by listening at each setting in turn, " +
                std::to_string(choices.dwell.count()) + " ms at each; nothing was sent";
        if (!rules_.listenFirst.otherMasterAdvice.empty())
            text += "; " + rules_.listenFirst.otherMasterAdvice;
        refuseForMaster(text);
        return true;
    }

    void refuseForMaster(std::string text) {
        summary_.polled = true;
        summary_.failure = std::move(text);
    }

    bool stopNow() const {
        return stop_() || findings_.enough() ||
               (rules_.deadline && SweepClock::now() >= *rules_.deadline);
    }

    driver::Link linkAt(const device::LineSetting& setting) const {
        driver::Link link = target_.link;
        if (auto* serial = std::get_if<driver::SerialLink>(&link)) {
            serial->baud = setting.baud;
            serial->dataBits = setting.dataBits;
            serial->stopBits = setting.stopBits;
            serial->parity = setting.parity;
        } else if (framing_) {
            auto& tcp = std::get<driver::TcpLink>(link);
            tcp.framing = *framing_;
            // Modbus TCP carries no echo.
            if (tcp.framing == modbus::Framing::Tcp)
                tcp.fields.echo = driver::LinkFields{}.echo;
        }
        return link;
    }

    Probe probe(int address, int waitMilliseconds) {
        link_->setAddress(address);
        link_->setTimeout(waitMilliseconds);
        std::uint16_t value = 0;
        const auto failure = link_->readRegisters(kTrailRegister, 1, &value);
        Probe p;
        p.milliseconds = millisecondsOf(link_->lastAnswerTime());
        if (!failure) {
            p.heard = Heard::Answer;
            p.value = value;
            return p;
        }
        p.error = failure->error;
        p.message =
            driver::describe(failure->error, "Reading block 1, bytes 128 to 129",
                             driver::ofTheWholeLink(failure->error, link_->framing())
                                 ? link_->describe()
                                 : "module " + std::to_string(address) + " on " + link_->describe(),
                             failure->reason);
        switch (failure->error) {
        case driver::DriverError::Exception:
            p.heard =
                modbus::isGatewayException(failure->exceptionCode) ? Heard::Silent : Heard::Answer;
            break;
        case driver::DriverError::NoAnswer:
            p.heard = Heard::Silent;
            break;
        case driver::DriverError::BadChecksum:
        case driver::DriverError::TwoAnswers:
            p.heard = Heard::Framed;
            break;
        case driver::DriverError::BadAnswer:
        case driver::DriverError::IncompleteAnswer:
            p.heard = Heard::Unframed;
            break;
        case driver::DriverError::LineBusy:
            p.heard = Heard::Busy;
            break;
        default:
            p.heard = Heard::Broken;
            break;
        }
        return p;
    }

    void record(int address, const Probe& p, bool late) {
        foundAtSetting_ = true;
        foundAddresses_.push_back(address);
        FoundModule module{bus_,         connection_,    address, std::nullopt,
                           std::nullopt, p.milliseconds, late};
        if (p.value) {
            module.type = modbus::byteInRegister(*p.value, device::kConfigurationImageLength);
            module.revision =
                modbus::byteInRegister(*p.value, device::kConfigurationImageLength + 1);
        }
        findings_.add(std::move(module));
    }

    bool found(int address) const {
        return std::find(foundAddresses_.begin(), foundAddresses_.end(), address) !=
               foundAddresses_.end();
    }

    // Units the link heard answer after their own wait: each asked again at a wait that fits
    // any module, which also measures its answer time.
    void confirmLate(int current) {
        for (const int unit : link_->takeUnitsHeard()) {
            if (unit == current || unit < rules_.from || unit > rules_.to || found(unit) ||
                !askedHere().contains(unit))
                continue;
            // It has been heard, so it is there: only the machine's own delays, which a busy
            // one adds to the module's, stand between it and its answer.
            const Probe again = probe(unit, 2 * longWait_);
            if (again.heard == Heard::Answer)
                record(unit, again, true);
        }
    }

    std::set<int>& askedHere() { return asked_[device::settingText(*sameSetting_)]; }

    void collision(int address, const std::string& why) {
        // Answers, however garbled, come at this setting: it is the bus's.
        foundAtSetting_ = true;
        findings_.add(FoundCollision{bus_, connection_, address,
                                     "two modules may share address " + std::to_string(address) +
                                         ": " + why});
    }

    void showProgress(const SweepStep& step, std::size_t next,
                      const std::vector<SweepStep>& later) {
        BusProgress p;
        p.setting = serial_ ? device::settingText(step.setting) : std::string();
        p.address = step.addresses[next];
        // The rest at this setting's pace, and no more than the budget leaves.
        const auto perProbe = std::chrono::milliseconds(wait_) + lineTimeOfProbe(step.setting);
        p.left = perProbe *
                 probesLeft({step, next, later, foundAtSetting_, rules_.thorough, foundAddresses_});
        if (rules_.deadline)
            p.left = std::min(p.left, std::max(SweepClock::duration::zero(),
                                               *rules_.deadline - SweepClock::now()));
        findings_.progress(bus_, p);
    }

    SweepClock::duration lineTimeOfProbe(const device::LineSetting& setting) const {
        if (!serial_)
            return {};
        const int bits = 1 + setting.dataBits + (setting.parity == 'N' ? 0 : 1) + setting.stopBits;
        // A request of 8 bytes and an answer of 7, each ended by 3.5 characters.
        return std::chrono::nanoseconds(1'000'000'000LL * bits * 22 / setting.baud);
    }

    // Addresses whose bytes never made a frame of the answer, with the driver's words.
    using Unframed = std::vector<std::pair<int, std::string>>;

    // False when the sweep of the bus is cut short.
    bool sweepStep(const SweepStep& step, std::vector<SweepStep>& later) {
        if (!openAt(step))
            return false;
        Unframed unframed;
        bool busyNamed = false;
        bool cut = false;
        for (std::size_t i = 0; i < step.addresses.size(); ++i) {
            const int address = step.addresses[i];
            if (stopNow()) {
                cut = true;
                break;
            }
            if (rules_.thorough && found(address))
                continue;
            showProgress(step, i, later);
            if (!ask(step.setting, address, unframed, busyNamed))
                return false;
            if (abandoned_)
                break;
        }
        if (!cut && !abandoned_ && rules_.listenAfterSetting && wait_ < longWait_) {
            // The last addresses' answers may still be on their way.
            link_->listen(std::chrono::milliseconds(longWait_ - wait_ + kQuickWaitMilliseconds));
            confirmLate(-1);
        }
        tellUnframed(step.setting, unframed, later);
        link_.reset();
        return !cut;
    }

    // A fresh link at `setting`; false, the failure noted, when it does not open.
    bool openAt(const SweepStep& step) {
        // A setting's second pass goes on from its first.
        if (step.likely || !sameSetting_ || !(*sameSetting_ == step.setting))
            foundAtSetting_ = false;
        sameSetting_ = step.setting;
        const driver::Link link = linkAt(step.setting);
        connection_ = serial_ || framing_ ? driver::connectionText(link) : summary_.connection;
        link_ = transport_
                    ? std::make_unique<driver::ModbusLink>(transport_(link), rules_.from, wait_)
                    : std::make_unique<driver::ModbusLink>(link, rules_.from, wait_);
        if (const auto failure = link_->open()) {
            summary_.failure =
                driver::describe(failure->error, "", link_->describe(), failure->reason);
            return false;
        }
        summary_.opened = true;
        return true;
    }

    // One address at this setting; false when the link failed, which ends the bus.
    bool ask(const device::LineSetting& setting, int address, Unframed& unframed, bool& busyNamed) {
        askedHere().insert(address);
        Probe p = probe(address, wait_);
        // The driver asked the unit in the other framing too, and it answered there; or a
        // peer of the other framing closed the connection on a request it could not read.
        const bool otherFraming = p.error == driver::DriverError::OtherFraming;
        if (!serial_ && !switchedFraming_ && !heardAnything_ &&
            (otherFraming || p.heard == Heard::Broken)) {
            switchFraming();
            if (otherFraming) {
                driver::TcpLink other = std::get<driver::TcpLink>(target_.link);
                other.framing = *framing_;
                findings_.add(FoundHint{bus_, connection_,
                                        driver::describeLink(other) + " answers in " +
                                            (*framing_ == modbus::Framing::Rtu
                                                 ? "RTU framing"
                                                 : "Modbus TCP framing") +
                                            ": use " + driver::connectionText(other) +
                                            "; the sweep went on in it",
                                        address, {}});
            }
            link_.reset();
            if (!openAt(SweepStep{setting, {address}, false}))
                return false;
            askedHere().insert(address);
            p = probe(address, wait_);
        }
        // A gateway's word that nothing answered behind it is an answer in this framing.
        if ((p.heard != Heard::Silent && p.heard != Heard::Broken) ||
            p.error == driver::DriverError::Exception)
            heardAnything_ = true;
        if (garbled(p))
            askAgain(setting, address, p, unframed);
        switch (p.heard) {
        case Heard::Answer:
            record(address, p, false);
            break;
        case Heard::Busy:
            if (!busyNamed)
                findings_.add(FoundHint{bus_, connection_,
                                        "the line kept sending at " + settingWords(setting) +
                                            ": another master may be on the bus",
                                        address, p.message});
            busyNamed = true;
            break;
        case Heard::Broken:
            // The other framing tried on a guess: a peer that closes on it is not of it.
            if (guessedFraming_ && !heardAnything_) {
                abandoned_ = true;
                return true;
            }
            summary_.failure = p.message;
            return false;
        case Heard::Silent:
        case Heard::Framed:
        case Heard::Unframed:
            break;
        }
        confirmLate(address);
        return true;
    }

    // A garbled answer asked again at a wait that any answer fits: a glitch passes, a fault
    // stays. Answers that framed every time are two modules at one address; bytes that never
    // framed are judged at the setting's end.
    void askAgain(const device::LineSetting& setting, int address, Probe& p, Unframed& unframed) {
        bool framedEveryTime = p.heard == Heard::Framed;
        Probe last = p;
        for (int attempt = 1; attempt < kAttempts && garbled(p); ++attempt) {
            const Probe again = probe(address, longWait_);
            if (garbled(again))
                last = again;
            else if (again.heard != Heard::Silent)
                p = again;
            framedEveryTime = framedEveryTime && again.heard == Heard::Framed;
        }
        if (garbled(p) && framedEveryTime)
            collision(address, last.error == driver::DriverError::TwoAnswers
                                   ? "it answered twice with different frames"
                                   : "its answers framed as an answer but failed their checksum " +
                                         timesText(kAttempts) + " at " + settingWords(setting));
        else if (garbled(p))
            unframed.emplace_back(address, last.message);
    }

    // Bytes that made no frame: where other addresses answered cleanly, two modules at one
    // address; else a hint that a module is at a nearby setting, each address's told once.
    void tellUnframed(const device::LineSetting& setting, const Unframed& unframed,
                      std::vector<SweepStep>& order) {
        const bool answeredCleanly = foundAtSetting_;
        for (const auto& [address, words] : unframed) {
            if (answeredCleanly) {
                collision(address, "its answers failed their check " + timesText(kAttempts) + " (" +
                                       words +
                                       ") while other addresses answered "
                                       "cleanly at " +
                                       settingWords(setting));
                continue;
            }
            const std::string next = nearbyWords(setting, order);
            if (hinted_.contains(address))
                continue; // the settings near it went first already
            hinted_.insert(address);
            findings_.add(
                FoundHint{bus_, connection_,
                          "bytes that make no frame at address " + std::to_string(address) + next,
                          address, words});
        }
    }

    // Where bytes that make no frame point; on a serial line the rest of this rate goes next.
    std::string nearbyWords(const device::LineSetting& setting,
                            std::vector<SweepStep>& order) const {
        if (!serial_)
            return ": a module behind the gateway may be at another setting than the gateway's own "
                   "line";
        std::string next = ": something is there at a nearby setting";
        const auto atThisRate = [&](const SweepStep& s) { return s.setting.baud == setting.baud; };
        // Within each pass: the likely addresses still go first at every setting.
        std::stable_sort(order.begin(), order.end(), [&](const SweepStep& a, const SweepStep& b) {
            return std::pair(!a.likely, !atThisRate(a)) < std::pair(!b.likely, !atThisRate(b));
        });
        if (std::any_of(order.begin(), order.end(), atThisRate))
            next += "; the other parities and stop bits at " + std::to_string(setting.baud) +
                    " baud go next";
        return next;
    }

    std::string settingWords(const device::LineSetting& setting) const {
        return serial_ ? device::settingText(setting) : "this gateway";
    }

    std::size_t bus_;
    const SweepTarget& target_;
    const SweepRules& rules_;
    Findings& findings_;
    const std::function<bool()>& stop_;
    const TransportMaker& transport_;
    bool serial_;
    int wait_;
    int longWait_;
    BusSummary summary_;
    std::optional<device::LineSetting> sameSetting_; // of the step before
    std::unique_ptr<driver::ModbusLink> link_;
    std::string connection_;
    bool foundAtSetting_ = false;
    std::vector<int> foundAddresses_;
    // TCP: the framing asked in when it is not the target's own, once switched.
    std::optional<modbus::Framing> framing_;
    bool switchedFraming_ = false;
    bool heardAnything_ = false; // at any address, in any framing
    // The other framing tried because nothing answered in the given one, and given up once the
    // peer closed on it.
    bool guessedFraming_ = false;
    bool abandoned_ = false;
    // At each setting, by its text: its first pass's addresses as well as its second's.
    std::map<std::string, std::set<int>> asked_;
    std::set<int> hinted_; // each address's hint is told once, where first heard
};

} // namespace

void sweepBus(std::size_t bus, const SweepTarget& target, const SweepRules& rules,
              Findings& findings, const std::function<bool()>& stop,
              const TransportMaker& transport) {
    BusSweep(bus, target, rules, findings, stop, transport).run();
}

Findings::Snapshot sweepLinks(const std::vector<SweepTarget>& targets, const SweepRules& rules,
                              const std::function<bool()>& stop, const SweepWatch& watch,
                              SweepClock::duration interval, const TransportMaker& transport) {
    Findings findings(targets.size(), rules.expect);
    const auto tell = [&] {
        const auto fresh = findings.takeNew();
        if (watch)
            watch(fresh, findings.snapshot());
    };
    std::vector<std::thread> threads;
    threads.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i)
        threads.emplace_back([&, i] { sweepBus(i, targets[i], rules, findings, stop, transport); });
    for (;;) {
        const auto progress = findings.snapshot().progress;
        if (std::all_of(progress.begin(), progress.end(),
                        [](const BusProgress& p) { return p.done; }))
            break;
        tell();
        findings.awaitChange(interval);
    }
    for (auto& thread : threads)
        thread.join();
    tell();
    return findings.snapshot();
}

std::vector<int> answeringAddresses(const plan::CabinetBus& bus, int waitMilliseconds,
                                    Findings& findings, const std::function<bool()>& stop) {
    auto target = parseTarget(bus.connection);
    if (!target)
        return {};
    const SweepRules rules = rulesAtOwnSetting(*target, waitMilliseconds);
    sweepBus(0, *target, rules, findings, stop);
    std::vector<int> addresses;
    for (const auto& m : findings.snapshot().modules)
        addresses.push_back(m.address);
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

} // namespace commission
