#include "commission/Health.h"

#include "commission/Buses.h"
#include "commission/Turns.h"
#include "device/ConfigurationImage.h"
#include "driver/Connection.h"
#include "driver/SerialTransport.h"
#include "text/Failure.h"
#include "text/Utf8.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>

namespace commission {

namespace {

using Clock = std::chrono::steady_clock;

// "unit 9", "units 3 and 9", "units 3, 5 and 9".
std::string unitsText(const std::vector<int>& addresses) {
    std::string out = addresses.size() == 1 ? "unit " : "units ";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i)
            out += i + 1 == addresses.size() ? " and " : ", ";
        out += std::to_string(addresses[i]);
    }
    return out;
}

// Whether anything came back from the unit at all, an answer good or bad.
bool heard(const LinkCounts& c) {
    return c.answers + c.checksumErrors + c.badAnswers + c.echoMismatches > 0;
}

template <typename Count> long total(const std::vector<UnitHealth>& units, Count count) {
    return std::accumulate(units.begin(), units.end(), 0L,
                           [&](long sum, const UnitHealth& u) { return sum + count(u.counts); });
}

template <typename Holds>
std::vector<int> unitsWhere(const std::vector<UnitHealth>& units, Holds holds) {
    std::vector<int> addresses;
    for (const auto& u : units)
        if (holds(u))
            addresses.push_back(u.address);
    return addresses;
}

// An answer never comes from unit 0, so the driver passes 0x00 bytes before one over; they are
// what an unbiased line's idle level reads as when the driver's turnaround lets it float.
void unbiasedLine(const std::vector<UnitHealth>& units, std::vector<std::string>& out) {
    const long led = total(units, [](const LinkCounts& c) { return c.zeroLedAnswers; });
    if (led == 0)
        return;
    // Every frame that came back counts, a damaged one too: zeros lead those as well.
    const long answers = total(units, [](const LinkCounts& c) {
        return c.answers + c.checksumErrors + c.badAnswers;
    });
    out.push_back(std::to_string(led) + " of " + std::to_string(std::max(answers, led)) +
                  " answers began with 0x00: the idle line is not biased — fit bias resistors "
                  "or switch on the adapter's");
}

// Some units' answers damaged and others' whole: their stubs; every unit's: the line.
void checksumErrors(const std::vector<UnitHealth>& units, std::vector<std::string>& out) {
    const auto withErrors =
        unitsWhere(units, [](const UnitHealth& u) { return u.counts.checksumErrors > 0; });
    if (withErrors.empty())
        return;
    const auto heardUnits = unitsWhere(units, [](const UnitHealth& u) { return heard(u.counts); });
    if (withErrors.size() < heardUnits.size())
        out.push_back("CRC errors only at " + unitsText(withErrors) + ": check " +
                      (withErrors.size() == 1 ? "its" : "their") + " wiring and termination");
    else if (heardUnits.size() == 1)
        out.push_back("CRC errors at " + unitsText(withErrors) +
                      ", the one unit asked: check the wiring, the termination at both ends of "
                      "the line and the line setting");
    else
        out.push_back("CRC errors at every unit: the line itself — check the termination at both "
                      "ends, the line setting and the cable");
}

std::string latencyAdvice(const LineFacts& line) {
    if (!line.latencyTimer)
        return "";
    const std::string tty = std::filesystem::path(line.device).filename().string();
    return "; it is " + std::to_string(line.latencyTimer->count()) + " ms on " + line.device +
           ": 'echo 1 > /sys/class/tty/" + tty +
           "/device/latency_timer' (as root) sets it to 1 ms until the adapter is plugged in "
           "again";
}

// Every unit later than its answer delay by about the same: what stands between all of them
// and this machine, not any module. Two units at least, so that a module cannot be the cause.
void likeSlowness(const std::vector<UnitHealth>& units, const LineFacts& line,
                  std::vector<std::string>& out) {
    std::vector<double> late;
    for (const auto& u : units) {
        if (!heard(u.counts))
            continue;
        if (!u.times)
            return;
        late.push_back(u.times->medianMs - u.answerDelayMs.value_or(0));
    }
    if (late.size() < 2)
        return;
    const auto [least, most] = std::minmax_element(late.begin(), late.end());
    if (*least < kSlowAnswerMs || *most - *least > kLikeSlownessMs)
        return;
    const std::string by = "every unit slow by " + std::to_string(std::lround(*least)) + " ms: ";
    out.push_back(line.serial ? by + "the adapter's latency timer" + latencyAdvice(line)
                              : by + "the gateway or the network between");
}

void collisions(const std::vector<UnitHealth>& units, std::vector<std::string>& out) {
    const long mismatches = total(units, [](const LinkCounts& c) { return c.echoMismatches; });
    if (mismatches == 0)
        return;
    const auto at =
        unitsWhere(units, [](const UnitHealth& u) { return u.counts.echoMismatches > 0; });
    out.push_back(std::to_string(mismatches) + (mismatches == 1 ? " request" : " requests") +
                  " came back otherwise than sent (" + unitsText(at) +
                  "): another device drove the line (a collision) or the wiring is faulty — "
                  "make sure no other master polls the bus");
}

void strayBytes(const std::vector<UnitHealth>& units, std::vector<std::string>& out) {
    const long stray = total(units, [](const LinkCounts& c) { return c.strayBytes; });
    if (stray == 0)
        return;
    out.push_back(std::to_string(stray) + (stray == 1 ? " stray byte" : " stray bytes") +
                  " between frames: noise or another device on the line — check the shield and "
                  "the termination, and that no other master polls the bus");
}

void silences(const std::vector<UnitHealth>& units, std::vector<std::string>& out) {
    for (const auto& u : units) {
        const LinkCounts& c = u.counts;
        if (c.exchanges > 0 && c.noAnswers == c.exchanges)
            out.push_back("unit " + std::to_string(u.address) + " never answered (" +
                          std::to_string(c.exchanges) +
                          " requests): check its address, its line setting and its supply");
        else if (c.noAnswers > 0)
            out.push_back("unit " + std::to_string(u.address) + " missed " +
                          std::to_string(c.noAnswers) + " of " + std::to_string(c.exchanges) +
                          " answers: a loose terminal or a module that restarts — check its "
                          "wiring and its supply");
    }
}

// A module answers its inputs' read without an exception; a gateway answers 10 or 11 for a
// unit behind it that does not answer it.
void exceptions(const std::vector<UnitHealth>& units, std::vector<std::string>& out) {
    for (const auto& u : units) {
        const LinkCounts& c = u.counts;
        const std::string unit = "unit " + std::to_string(u.address);
        if (c.exceptions > 0 && c.exceptions == c.exchanges)
            out.push_back(unit + " answered all " + std::to_string(c.exchanges) +
                          " requests with an exception: as a gateway answers for a unit that "
                          "does not answer behind it — check the unit's address, its line "
                          "setting and its supply");
        else if (c.exceptions > 0)
            out.push_back(unit + " answered " + std::to_string(c.exceptions) + " of " +
                          std::to_string(c.exchanges) +
                          " requests with an exception: as a gateway answers for a unit that "
                          "missed an answer behind it — check the unit's wiring and its supply");
    }
}

} // namespace

std::vector<HealthBus> healthBusesOf(const plan::Cabinet& cabinet) {
    std::vector<HealthBus> buses;
    for (const BusModules& onBus : busesOf(cabinet)) {
        if (onBus.modules.empty())
            continue;
        const plan::CabinetBus& bus = cabinet.buses[onBus.bus];
        HealthBus health{bus.name, bus.connection, {}};
        for (const std::size_t m : onBus.modules)
            health.units.push_back({cabinet.modules[m].tag, cabinet.modules[m].address});
        buses.push_back(std::move(health));
    }
    return buses;
}

std::optional<AnswerTimes> answerTimesOf(std::vector<double> milliseconds) {
    if (milliseconds.empty())
        return std::nullopt;
    std::sort(milliseconds.begin(), milliseconds.end());
    const auto rank = [&](double fraction) {
        const auto n = static_cast<std::size_t>(
            std::ceil(fraction * static_cast<double>(milliseconds.size())));
        return milliseconds[std::max<std::size_t>(n, 1) - 1];
    };
    return AnswerTimes{rank(0.5), rank(0.99), milliseconds.back()};
}

LineFacts lineFactsOf(const std::string& connection) {
    LineFacts facts;
    const auto link = driver::parseConnection(connection);
    if (!link)
        return facts;
    if (const auto* serial = std::get_if<driver::SerialLink>(&*link)) {
        facts.device = serial->device;
        facts.latencyTimer = driver::latencyTimerOf(serial->device);
    } else {
        facts.serial = false;
    }
    return facts;
}

std::vector<std::string> diagnose(const std::vector<UnitHealth>& units, const LineFacts& line) {
    std::vector<std::string> out;
    unbiasedLine(units, out);
    checksumErrors(units, out);
    likeSlowness(units, line, out);
    collisions(units, out);
    strayBytes(units, out);
    silences(units, out);
    exceptions(units, out);
    return out;
}

namespace {

LinkCounts& operator+=(LinkCounts& sum, const LinkCounts& more) {
    for (auto field :
         {&LinkCounts::exchanges, &LinkCounts::answers, &LinkCounts::exceptions,
          &LinkCounts::noAnswers, &LinkCounts::checksumErrors, &LinkCounts::badAnswers,
          &LinkCounts::echoes, &LinkCounts::echoMismatches, &LinkCounts::zeroLedAnswers,
          &LinkCounts::leadingZeros, &LinkCounts::strayBytes})
        sum.*field += more.*field;
    return sum;
}

// One bus's link for one health run: the module, made anew when its port comes back, with
// what the drivers let go of had counted, since a new driver counts from zero.
class HealthLink {
public:
    HealthLink(const HealthChoices& choices, const HealthBus& target,
               const std::function<bool()>& stop)
        : choices_(choices), target_(target), stop_(stop), guard_(choices.listenFirst, stop),
          watch_(target.connection, choices.reconnect), kept_(target.units.size()) {}

    // `step` on the module at unit `u`: true when it answered, false when what came back (or
    // nothing) failed it. The port going away is waited for and the step asked again; a link
    // that cannot be used throws, the port gone for good with PortWatch's one message.
    bool ask(std::size_t u, const std::function<void(Module&)>& step) {
        for (;;) {
            try {
                open();
                module_->setAddress(target_.units[u].address);
                module_->forgetLastFailure();
                step(*module_);
                answered(false);
                return true;
            } catch (const OtherMasterPolls&) {
                throw;
            } catch (const text::Failure& failure) {
                if (module_ && module_->lastFailureWasAnswer()) {
                    answered(defersTurn(module_->lastFailureStatus(), failure.message()));
                    return false;
                }
                if (!waitedFor(u, module_ && !module_->lastFailureWasTheLink()))
                    throw;
            }
        }
    }

    // Whether the last step's unit goes last in the next round.
    bool deferred() const { return deferred_; }
    // How often the port went away and came back.
    long returns() const { return returns_; }

    LinkCounts counts(std::size_t u) const {
        LinkCounts counts = kept_[u];
        if (module_)
            counts += module_->linkCounts(target_.units[u].address).value_or(LinkCounts{});
        return counts;
    }

    // The line guarded and the driver made, unless they are.
    void open() {
        if (module_)
            return;
        guard_.check(target_.connection);
        module_.emplace(wide(target_.connection), target_.units.front().address,
                        choices_.timeoutMilliseconds, choices_.silenceAdvice);
        if (!module_->linkCounts(target_.units.front().address))
            throw text::Failure(u"the driver keeps no counts of its link, so there is nothing "
                                u"to tell; install the driver that came with this program");
        watch_.opened();
    }

private:
    void answered(bool deferred) {
        deferred_ = deferred;
        if (away_)
            ++returns_;
        away_ = false;
    }

    // After a failure that is no answer's: true when the port went away and is back, so that
    // the step is asked again; false to let the failure end the bus.
    bool waitedFor(std::size_t u, bool notTheLink) {
        if (notTheLink)
            return false;
        // Let go of the line, so that the port can be looked for and opened afresh.
        for (std::size_t k = 0; k < kept_.size(); ++k)
            kept_[k] = counts(k);
        module_.reset();
        switch (watch_.afterFailure(true, stop_)) {
        case PortWatch::Fate::CameBack:
            away_ = true;
            return true;
        case PortWatch::Fate::Gone: {
            const HealthUnit& unit = target_.units[u];
            throw text::Failure(
                wide(watch_.goneMessage(unit.tag.empty() ? std::to_string(unit.address) : unit.tag,
                                        target_.units.size() - 1)));
        }
        case PortWatch::Fate::Stayed:
            break;
        }
        return false;
    }

    const HealthChoices& choices_;
    const HealthBus& target_;
    const std::function<bool()>& stop_;
    LineGuard guard_;
    PortWatch watch_;
    std::optional<Module> module_;
    std::vector<LinkCounts> kept_; // by the drivers let go of, unit by unit
    bool deferred_ = false;
    bool away_ = false;
    long returns_ = 0;
};

// A unit's answer delay from block 1, read once: the first round.
void readAnswerDelays(HealthLink& link, BusHealth& bus, Turns& turns,
                      const std::function<bool()>& stop) {
    const device::ConfigurationField& delay = device::configurationFields()[0];
    for (const std::size_t u : turns.round()) {
        if (stop())
            return;
        const bool answered = link.ask(u, [&](Module& module) {
            bus.units[u].answerDelayMs = module.readConfigurationBytes()[delay.offset];
        });
        turns.told(u, !answered && link.deferred());
    }
}

// The units' inputs in rounds until `end`, after block 1's; each answered read's time kept
// for its unit.
void readInTurn(HealthLink& link, BusHealth& bus, Turns& turns, Clock::time_point end,
                std::size_t index, const HealthProgress& progress,
                const std::function<bool()>& stop, std::vector<std::vector<double>>& times) {
    long exchanges = 0;
    while (!stop() && Clock::now() < end) {
        for (const std::size_t u : turns.round()) {
            if (stop())
                break;
            const bool answered = link.ask(u, [&](Module& module) {
                module.readInputs();
                if (const auto us = module.lastAnswerMicroseconds(bus.units[u].address))
                    times[u].push_back(static_cast<double>(*us) / 1000.0);
            });
            turns.told(u, !answered && link.deferred());
            ++exchanges;
            if (progress.step)
                progress.step(
                    {index, false, exchanges,
                     std::max(0.0, std::chrono::duration<double>(end - Clock::now()).count())});
        }
    }
}

std::string returnsText(long returns) {
    return "the port went away and came back " +
           (returns == 1 ? std::string("once") : std::to_string(returns) + " times") +
           " while it was read: a loose plug, an adapter that restarts or a gateway that "
           "reboots — check the plug, the adapter's supply and the gateway";
}

void checkBus(const HealthChoices& choices, const HealthBus& target, std::size_t index,
              const HealthProgress& progress, const std::function<bool()>& stop, BusHealth& bus) {
    bus.name = target.name;
    bus.connection = target.connection;
    for (const HealthUnit& unit : target.units)
        bus.units.push_back({unit.tag, unit.address, {}, std::nullopt, std::nullopt});
    HealthLink link(choices, target, stop);
    std::vector<std::vector<double>> times(bus.units.size());
    std::optional<Clock::time_point> start; // the reading's, not the listening's
    try {
        link.open();
        start = Clock::now();
        const auto end = *start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(choices.seconds));
        Turns turns(bus.units.size());
        readAnswerDelays(link, bus, turns, stop);
        readInTurn(link, bus, turns, end, index, progress, stop, times);
    } catch (const text::Failure& failure) {
        bus.failure = text::toUtf8(failure.message());
    }
    if (start)
        bus.seconds = std::chrono::duration<double>(Clock::now() - *start).count();
    for (std::size_t u = 0; u < bus.units.size(); ++u) {
        bus.units[u].counts = link.counts(u);
        bus.units[u].times = answerTimesOf(times[u]);
    }
    bus.diagnoses = diagnose(bus.units, lineFactsOf(target.connection));
    if (link.returns() > 0)
        bus.diagnoses.insert(bus.diagnoses.begin(), returnsText(link.returns()));
    if (progress.step)
        progress.step({index, true, 0, 0});
}

} // namespace

HealthReport checkHealth(const HealthChoices& choices, const std::vector<HealthBus>& buses,
                         const HealthProgress& progress, const std::function<bool()>& stop) {
    HealthReport report;
    report.buses.resize(buses.size());
    onEveryBus(
        buses.size(),
        [&](std::size_t b) {
            if (!buses[b].units.empty())
                checkBus(choices, buses[b], b, progress, stop, report.buses[b]);
        },
        [&] {
            if (progress.tick)
                progress.tick();
        },
        progress.every);
    return report;
}

} // namespace commission
