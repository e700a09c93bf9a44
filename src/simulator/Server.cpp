/*
 * Runs the simulator's event loop over pseudo-terminal endpoints, Modbus TCP clients and
 * RTU-over-TCP clients, each held as a Connection whose cutter splits incoming bytes into frames
 * that the bus serves; answers wait in a queue until their release time. run() tends every
 * connection (cutting, sending, closing, replugging, idle timeouts) while collecting the earliest
 * wake time, then waits in ppoll. When wired, endpoint bytes instead become bursts on a shared
 * wire, and tendWire delivers them to the other endpoints, the optional poller and the modules'
 * cutter `heard_`, whose answers go back out as the modules' own talker. Text accumulates in
 * output_ until flush hands it to the writer, and the stop descriptor ends the loop after a
 * report.
 */
#include "simulator/Server.h"

#include "simulator/AnswerQueue.h"
#include "simulator/FlashFile.h"
#include "simulator/FrameCutter.h"
#include "simulator/Framing.h"
#include "simulator/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <poll.h>
#include <unistd.h>
#include <variant>

namespace simulator {

namespace {

// The stop pipe and the two listeners come first in what the loop waits on.
constexpr std::size_t kFirstConnection = 3;

// The Modbus exception code for a gateway whose target device failed to respond.
constexpr std::uint8_t kGatewayTargetFailed = 11;

// Handed to the bus as the callback for a changed configuration; a module with no flash path is
// skipped, and a failed save is only reported on stderr.
void keepInFlash(const Module& module) {
    if (module.flash.empty())
        return;
    if (const auto saved = saveFlash(module.flash, module.memory.configuration()); !saved)
        std::cerr << "vord-module-sim: cannot keep the configuration of module " << module.address
                  << ": " << saved.problem() << std::endl;
}

} // namespace

// What a connection carries: RTU on a pseudo-terminal, Modbus TCP, or RTU over a TCP stream.
enum class Link { Pty, Tcp, RtuTcp };

struct Server::Connection {
    Connection(int descriptor, Link carries, Time now)
        : fd(descriptor), link(carries), lastActive(now) {
        // The variant starts as an RtuFrameCutter; TCP swaps in the TCP cutter, while RTU over TCP
        // keeps the RTU cutter marked as streamed.
        if (link == Link::Tcp)
            cutter.emplace<TcpFrameCutter>();
        else if (link == Link::RtuTcp)
            std::get<RtuFrameCutter>(cutter).streamed();
    }
    modbus::Framing framing() const {
        return link == Link::Tcp ? modbus::Framing::Tcp : modbus::Framing::Rtu;
    }
    bool socket() const { return link != Link::Pty; }
    // Idle means no partial frame in the cutter, no queued answer and no close pending; only idle
    // sockets are timed out.
    bool idle() const {
        return std::visit([](const auto& k) { return k.empty(); }, cutter) && answers.empty() &&
               !closing;
    }

    int fd;
    Link link;
    std::variant<RtuFrameCutter, TcpFrameCutter> cutter;
    AnswerQueue answers;
    Time lastActive;
    Time lastAnswer{};    // when answer bytes were last written, for --gateway-gap
    bool closing = false; // a close fault is due at closeAt
    Time closeAt{};
    bool closed = false;
    bool wantsWrite = false;
    // Sockets keep -1, and deliver and serveHeard skip them by it.
    int endpoint = -1; // a pseudo-terminal's: 0 the main one, k hub endpoint k
};

Server::Server(const Options& options, std::span<Module> modules, std::ostream& out)
    : options_(options), modules_(modules.begin(), modules.end()), writer_(out),
      bus_(modules, options.faults, options.trace, Clock::now(), keepInFlash) {
    // Reserved up front because trace lines are appended for every frame between flushes.
    output_.reserve(1 << 16);
}

// Output is flushed first; only socket descriptors are closed here, since pseudo-terminal
// descriptors belong to their PseudoTerminal objects.
Server::~Server() {
    flush();
    for (const auto& c : connections_)
        if (c->fd >= 0 && c->socket())
            ::close(c->fd);
}

com::Outcome<void> Server::open() {
    if (options_.pty) {
        const int endpoints = options_.hub.value_or(0);
        // Talkers are indexed 0..endpoints for the pseudo-terminals, then endpoints+1 for the
        // modules and endpoints+2 for the poller; two endpoints give five talkers.
        talkers_.assign(static_cast<std::size_t>(endpoints) + 3, {});
        modulesTalker_ = endpoints + 1;
        pollerTalker_ = endpoints + 2;
        if (!options_.poll.empty())
            poller_.emplace(options_.poll, characterTimeOf(busSetting(options_)),
                            kPollerAnswerTimeout);
        // Anchors the --chunk periods that deliver rounds arrival times up to.
        chunkEpoch_ = Clock::now();
        // Endpoints open in order 0, 1, 2…, which openEndpoint needs; the first failure is
        // returned without opening the rest.
        for (int k = 0; k <= endpoints; ++k)
            if (auto opened = openEndpoint(k, Clock::now()); !opened)
                return opened;
    }
    if (options_.tcpPort) {
        if (auto listening = listener_.open(options_.listen, *options_.tcpPort); !listening)
            return listening;
        print("tcp: " + listener_.where());
    }
    if (options_.rtuTcpPort) {
        if (auto listening = rtuListener_.open(options_.listen, *options_.rtuTcpPort); !listening)
            return listening;
        print("rtutcp: " + rtuListener_.where());
    }
    print("ready");
    flush();
    return {};
}

com::Outcome<void> Server::openEndpoint(int endpoint, Time now) {
    // Each hub endpoint is appended, so endpoint k ends up at hub_[k-1], where terminalOf looks
    // for it.
    if (endpoint > 0)
        hub_.push_back(std::make_unique<PseudoTerminal>());
    PseudoTerminal& terminal = terminalOf(endpoint);
    if (auto opened = terminal.open(); !opened)
        return opened;
    connections_.push_back(std::make_unique<Connection>(terminal.master(), Link::Pty, now));
    connections_.back()->endpoint = endpoint;
    return announce(endpoint);
}

// The main pseudo-terminal keeps the lines it has always printed; endpoint k prints
// "endpoint k: PATH" and "endpoint k alias: LINK".
com::Outcome<void> Server::announce(int endpoint) {
    PseudoTerminal& terminal = terminalOf(endpoint);
    // `name` ends with a space for the alias line; the path line drops it, so endpoint 2 prints
    // "endpoint 2: PATH" and "endpoint 2 alias: LINK".
    const std::string name = endpoint == 0 ? "" : "endpoint " + std::to_string(endpoint) + " ";
    print((endpoint == 0 ? "pty" : name.substr(0, name.size() - 1)) + ": " + terminal.path());
    if (aliasOf(endpoint).empty())
        return {};
    if (auto published = terminal.publish(aliasOf(endpoint)); !published)
        return published;
    print(name + "alias: " + terminal.aliasPath());
    return {};
}

PseudoTerminal& Server::terminalOf(int endpoint) {
    // at() throws for an endpoint whose terminal has not been opened.
    return endpoint == 0 ? pty_ : *hub_.at(static_cast<std::size_t>(endpoint - 1));
}

const std::string& Server::aliasOf(int endpoint) const {
    // A static empty string lets endpoints without an alias be returned by reference.
    static const std::string none;
    if (endpoint == 0)
        return options_.alias;
    const auto k = static_cast<std::size_t>(endpoint - 1);
    return k < options_.hubAliases.size() ? options_.hubAliases[k] : none;
}

void Server::replug(Connection& c, Time now) {
    PseudoTerminal& terminal = terminalOf(c.endpoint);
    auto replugged = terminal.open();
    if (replugged) {
        // A new adapter: nothing of the old line's traffic is carried over.
        const int endpoint = c.endpoint;
        // The whole Connection is rebuilt, so the cutter, answer queue and close flags start
        // fresh; the constructor sets endpoint to -1, hence the restore.
        c = Connection(terminal.master(), Link::Pty, now);
        c.endpoint = endpoint;
        replugged = announce(endpoint);
        if (replugged)
            return;
    }
    std::cerr << "vord-module-sim: cannot open a new pseudo-terminal: " << replugged.problem()
              << std::endl;
    // open() keeps the old terminal when it fails, so clearing the flag lets the connection go on
    // serving it instead of retrying every pass.
    c.closing = false;
}

com::Outcome<void> Server::run(int stopFd) {
    std::vector<pollfd> watched;
    for (;;) {
        Time now = Clock::now();
        Time wake = Time::max();
        // Wire bursts are delivered before connections are tended, so a delivered burst's answers
        // can go out in the same pass.
        if (options_.wired())
            tendWire(now, wake);
        for (auto& c : connections_)
            tend(*c, now, wake);
        // Closed connections are removed before `watched` is built, so watched[kFirstConnection +
        // i] stays connections_[i].
        std::erase_if(connections_, [](const auto& c) { return c->closed; });
        flush();

        watched.clear();
        watched.push_back({stopFd, POLLIN, 0});
        for (const TcpListener* l : {&listener_, &rtuListener_}) {
            watched.push_back({l->waitOn(now), POLLIN, 0});
            // A paused listener's resume time lowers `wake` so that the loop comes back to accept
            // again.
            if (l->pausedUntil() > now)
                wake = std::min(wake, l->pausedUntil());
        }
        for (const auto& c : connections_)
            watched.push_back(
                {c->fd,
                 static_cast<short>((c->closing ? 0 : POLLIN) | (c->wantsWrite ? POLLOUT : 0)), 0});
        timespec timeout{};
        // With no deadline, ppoll gets a null timeout and waits until a descriptor is ready or a
        // signal arrives.
        if (wake != Time::max()) {
            const auto left = std::max(Clock::duration::zero(), wake - now);
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout = {static_cast<time_t>(nanos / 1'000'000'000),
                       static_cast<long>(nanos % 1'000'000'000)};
        }
        if (::ppoll(watched.data(), watched.size(), wake == Time::max() ? nullptr : &timeout,
                    nullptr) < 0) {
            // An interrupted wait starts the pass over, with a fresh clock and wake time.
            if (errno == EINTR)
                continue;
            return com::problem(failed("poll"));
        }
        // The stop descriptor wins over everything else that became ready in the same wait.
        if (watched[0].revents) {
            report();
            flush();
            return {};
        }
        now = Clock::now();
        // The loop's own list may grow while it is walked.
        const std::size_t served = connections_.size();
        for (std::size_t i = 0; i < served; ++i) {
            // Connections appended during this walk have no entry in `watched` and are polled from
            // the next pass on.
            const short got = watched[kFirstConnection + i].revents;
            Connection& c = *connections_[i];
            // Clearing the flag lets the next send() retry the queued bytes.
            if (got & POLLOUT)
                c.wantsWrite = false;
            if (got & (POLLIN | POLLHUP | POLLERR))
                receive(c, now);
        }
        if (watched[1].revents)
            acceptClients(listener_, now);
        if (watched[2].revents)
            acceptClients(rtuListener_, now);
    }
}

void Server::acceptClients(TcpListener& listener, Time now) {
    // Only sockets count against maxClients; pseudo-terminal endpoints do not.
    const auto clients = [this] {
        return std::count_if(connections_.begin(), connections_.end(),
                             [](const auto& c) { return c->socket(); });
    };
    const Link link = &listener == &rtuListener_ ? Link::RtuTcp : Link::Tcp;
    // Accepts until the listener returns a negative descriptor, telling it each time whether the
    // limit is reached.
    for (int fd; (fd = listener.accept(now, clients() >= options_.maxClients)) >= 0;)
        connections_.push_back(std::make_unique<Connection>(fd, link, now));
}

void Server::receive(Connection& c, Time now) {
    std::uint8_t buffer[4096];
    // A short read has taken all there was: poll() tells when there is more.
    for (ssize_t n = sizeof buffer; n == static_cast<ssize_t>(sizeof buffer);) {
        n = ::read(c.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            // A pseudo-terminal whose slave we hold open does not end.
            if (c.socket())
                close(c, nullptr);
            return;
        }
        // Bytes that arrive while a close fault is due are drained and discarded.
        if (c.closing)
            continue;
        c.lastActive = now;
        std::span<const std::uint8_t> got(buffer, static_cast<std::size_t>(n));
        // On a wired line a pseudo-terminal's bytes go onto the wire instead of straight to its
        // own cutter.
        if (c.endpoint >= 0 && options_.wired()) {
            hear(c, got, now);
            continue;
        }
        while (!got.empty() && !c.closed && !c.closing) {
            // The cutter returns how many bytes it took, and cut() serves every frame those bytes
            // complete before the rest is offered; the wake time is dropped because run()
            // recomputes it on its next pass.
            got = got.subspan(std::visit([&](auto& k) { return k.receive(got, now); }, c.cutter));
            Time ignored = Time::max();
            cut(c, now, ignored);
        }
    }
}

void Server::cut(Connection& c, Time now, Time& wake) {
    // With pacing on, the character time is read from the terminal again whenever bytes are
    // pending, since a client may change its speed between frames.
    if (auto* rtu = std::get_if<RtuFrameCutter>(&c.cutter); rtu && options_.paced && !rtu->empty())
        rtu->setCharacterTime(characterTime(c)); // read again for every frame
    while (!c.closed && !c.closing) {
        const Cut cut = std::visit([now](auto& k) { return k.next(now); }, c.cutter);
        switch (cut.kind) {
        case Cut::Kind::Nothing:
            // The cutter says when it will next have something to decide, such as an inter-frame
            // gap running out.
            wake = std::min(wake, cut.at);
            return;
        case Cut::Kind::Frame:
            // A frame is served at the time it was cut, not at the loop's `now`.
            serve(c, cut.bytes, cut.at);
            break;
        case Cut::Kind::Dropped:
            if (options_.trace)
                trace(c, true, cut.bytes, modbus::unitOf(c.framing(), cut.bytes), cut.why);
            break;
        case Cut::Kind::Closed:
            close(c, cut.why);
            return;
        }
    }
}

void Server::serve(Connection& c, std::span<const std::uint8_t> frame, Time now) {
    // A dropped request is counted and traced by gatewayDrops and never reaches the bus.
    if (gatewayDrops(c, frame, now))
        return;
    // The setting the client has on the line as the frame is cut; TCP has none.
    std::optional<LineSetting> sent;
    if (c.link == Link::Pty)
        if (const auto kept = pty_.kept())
            sent = sentAt(options_, kept->baud, kept->stopBits);
    const Served served = bus_.serve(c.framing(), frame, now, sent);
    if (options_.trace) {
        trace(c, true, frame, served.unit, served.requestWords);
        if (served.outcome != Served::Outcome::Ignored)
            trace(c, false, served.answer, served.unit, served.answerWords);
    }
    // A gateway answers for a unit that it heard nothing from in its time, a late answer
    // discarded; unit 0 it passes on as a broadcast.
    const bool heardNothing = served.outcome == Served::Outcome::Silent ||
                              served.outcome == Served::Outcome::Ignored ||
                              (served.outcome == Served::Outcome::Answer && options_.gatewayMs &&
                               served.start > now + std::chrono::milliseconds(*options_.gatewayMs));
    // Only Modbus TCP gets a gateway; unit 0 is left out, as the comment above says.
    if (c.link == Link::Tcp && options_.gatewayMs && served.unit > 0 && heardNothing) {
        gatewayAnswers(c, frame, served.unit, now);
    } else if (served.outcome == Served::Outcome::Close) {
        c.closing = true;
        // The close waits until already queued answers have gone out, and no earlier than the
        // answer's own start.
        c.closeAt = std::max(served.start, c.answers.tail());
    } else if (served.outcome == Served::Outcome::Answer &&
               !c.answers.add(served.answer, served.start, served.drip, characterTime(c)) &&
               c.socket()) {
        close(c, "answers not read: connection closed");
    }
    // A line nobody reads loses what does not fit, as a bus would.
}

bool Server::gatewayDrops(Connection& c, std::span<const std::uint8_t> frame, Time now) {
    if (c.link != Link::Tcp || options_.gatewayGapMs == 0)
        return false;
    // A request passes when no answer is queued and the gap has passed since the last answer was
    // written; with a 50 ms gap, a request 30 ms after an answer is dropped.
    if (c.answers.empty() && now >= c.lastAnswer + std::chrono::milliseconds(options_.gatewayGapMs))
        return false;
    const int unit = modbus::unitOf(c.framing(), frame);
    ++gateway_[static_cast<std::size_t>(unit)].drops;
    if (options_.trace)
        trace(c, true, frame, unit,
              "gateway: a request within --gateway-gap of the last answer, dropped unanswered");
    return true;
}

void Server::gatewayAnswers(Connection& c, std::span<const std::uint8_t> frame, int unit,
                            Time now) {
    // The function code is the first byte after the MBAP header.
    const std::uint8_t function = frame[modbus::headerLength(modbus::Framing::Tcp)];
    // The exception reply sets the function's exception bit and carries code 11.
    const std::uint8_t pdu[] = {static_cast<std::uint8_t>(function | modbus::kExceptionBit),
                                kGatewayTargetFailed};
    buildAnswerFrame(gatewayAnswer_, modbus::Framing::Tcp, frame, unit, pdu);
    ++gateway_[static_cast<std::size_t>(unit)].exceptions;
    if (options_.trace)
        trace(c, false, gatewayAnswer_, unit,
              "gateway: no answer from the unit, exception 11 gateway target device failed to "
              "respond");
    // The exception is due --gateway-ms after the request, carries no drip pattern and no
    // character time.
    if (!c.answers.add(gatewayAnswer_, now + std::chrono::milliseconds(*options_.gatewayMs), {},
                       {}))
        close(c, "answers not read: connection closed");
}

void Server::tend(Connection& c, Time now, Time& wake) {
    if (c.closed)
        return;
    // Cutting comes before sending, so answers to frames cut here can go out in the same pass.
    cut(c, now, wake);
    if (!c.closed)
        send(c, now, wake);
    if (c.closed)
        return;
    // A close fault takes effect only once every queued answer has been written and closeAt has
    // come; a pseudo-terminal is replugged instead of closed.
    if (c.closing && c.answers.empty()) {
        if (now < c.closeAt)
            wake = std::min(wake, c.closeAt);
        else if (c.link == Link::Pty)
            replug(c, now);
        else
            close(c, nullptr);
        return;
    }
    // The idle timeout counts from lastActive, which reads and writes both refresh.
    if (c.socket() && options_.idleSeconds > 0 && c.idle()) {
        const Time due = c.lastActive + std::chrono::seconds(options_.idleSeconds);
        if (now >= due)
            close(c, "idle: connection closed");
        else
            wake = std::min(wake, due);
    }
}

void Server::send(Connection& c, Time now, Time& wake) {
    // Moves answers whose time has come into the pending bytes.
    c.answers.release(now);
    for (auto bytes = c.answers.pending(); !bytes.empty(); bytes = c.answers.pending()) {
        const ssize_t n = ::write(c.fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The kernel buffer is full; run() now polls for POLLOUT and the next pass sends the
            // rest.
            c.wantsWrite = true;
            break;
        }
        if (n <= 0 && c.socket()) {
            close(c, nullptr);
            return;
        }
        // A pseudo-terminal that takes nothing loses it.
        const Time wrote = Clock::now();
        c.answers.wrote(n <= 0 ? bytes.size() : static_cast<std::size_t>(n), wrote);
        c.lastActive = now;
        c.lastAnswer = wrote;
    }
    // Lowers `wake` to when the queue next has bytes to release.
    wake = std::min(wake, c.answers.wake());
}

void Server::close(Connection& c, const char* why) {
    // Closes without a reason, such as a peer hang-up, are not traced.
    if (why && options_.trace) {
        output_ += clock_.stamp();
        output_ += c.link == Link::RtuTcp ? " rtutcp " : " tcp ";
        output_ += why;
        output_ += '\n';
    }
    ::close(c.fd);
    c.fd = -1;
    // The connection is only marked; run() erases it after tend has passed over it.
    c.closed = true;
}

Clock::duration Server::characterTime(const Connection& c) const {
    // Only paced pseudo-terminals get a character time, with data bits from --line or 8;
    // everything else is timed as zero.
    return c.link == Link::Pty && options_.paced
               ? pty_.characterTime(options_.line ? options_.line->dataBits : 8, options_.parity)
               : Clock::duration::zero();
}

void Server::print(std::string_view line) {
    output_ += line;
    output_ += '\n';
    // Tells the writer on the next flush that the output holds announced lines.
    announced_ = true;
}

void Server::trace(const Connection& c, bool received, std::span<const std::uint8_t> frame,
                   int unit, std::string_view words) {
    modbus::appendTraceLine(output_, clock_.stamp(), c.framing(), received, frame, unit, words);
    output_ += '\n';
}

LineSetting Server::settingOf(int endpoint) {
    const auto kept = terminalOf(endpoint).kept();
    // When the terminal cannot be read, the endpoint is taken to use the bus's configured setting.
    if (!kept)
        return busSetting(options_);
    return {kept->baud, options_.line ? options_.line->dataBits : 8, kept->stopBits, kept->parity};
}

void Server::hear(Connection& c, std::span<const std::uint8_t> bytes, Time now) {
    talk(c.endpoint, bytes, now, settingOf(c.endpoint));
}

// Counts a talker's write burst, traces it, and puts it on the wire.
void Server::talk(int talker, std::span<const std::uint8_t> bytes, Time now,
                  const LineSetting& line) {
    // Bytes and write counts are kept per talker for the report.
    Talker& counts = talkers_[static_cast<std::size_t>(talker)];
    counts.bytes += static_cast<long>(bytes.size());
    ++counts.writes;
    if (options_.trace) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        output_ += clock_.stamp();
        output_ += talker == modulesTalker_  ? " modules"
                   : talker == pollerTalker_ ? " poller"
                                             : " endpoint " + std::to_string(talker);
        output_ += " wrote";
        for (const std::uint8_t byte : bytes) {
            output_ += ' ';
            output_ += kHex[byte >> 4];
            output_ += kHex[byte & 0x0F];
        }
        output_ += '\n';
    }
    // The burst is put on the wire at the talker's line setting, which is what a listener at
    // another setting reads it against.
    wire_.send(talker, bytes, now, line);
}

void Server::tendWire(Time now, Time& wake) {
    // Every burst that has fully arrived by `now` is delivered before anything else.
    while (const Burst* burst = wire_.arrived(now))
        deliver(*burst, now);
    // Runs the modules' cutter so that gaps that have run out since the last burst turn pending
    // bytes into frames.
    cutHeard(now, wake);
    answers_.release(now);
    if (const auto bytes = answers_.pending(); !bytes.empty()) {
        // All released answer bytes go out as one modules burst, at the setting of the request
        // they answer.
        talk(modulesTalker_, bytes, now, answerAt_);
        answers_.wrote(bytes.size(), now);
    }
    // The poller puts a request on the wire only when due() returns one, and lowers `wake` itself.
    if (poller_)
        if (const auto request = poller_->due(now, wake))
            talk(pollerTalker_, *request, now, busSetting(options_));
    wake = std::min({wake, answers_.wake(), wire_.wake()});
}

void Server::deliver(const Burst& burst, Time now) {
    // An endpoint with --chunk takes what came in a period at its end.
    Time at = now;
    if (options_.chunkMs > 0) {
        const auto period = std::chrono::milliseconds(options_.chunkMs);
        // With a 10 ms chunk and the epoch at 0, a burst arriving at 23 ms, or at exactly 20 ms,
        // is handed over at 30 ms.
        at = chunkEpoch_ + ((now - chunkEpoch_) / period + 1) * period;
    }
    for (auto& c : connections_) {
        // The writer itself hears its burst only with --echo on; sockets, closed endpoints and
        // endpoints awaiting a close fault hear nothing.
        if (c->endpoint < 0 || c->closed || c->closing ||
            (c->endpoint == burst.talker && !options_.echo))
            continue;
        // Each endpoint reads the burst at its own line setting.
        auto heard = wire_.readAt(burst, settingOf(c->endpoint));
        if (c->endpoint == burst.talker)
            heard = echoOf(c->endpoint, heard);
        // A line nobody reads loses what does not fit, as a bus would.
        c->answers.add(heard, at, {}, {});
    }
    // The poller hears every burst but its own, read at the bus's setting.
    if (poller_ && burst.talker != pollerTalker_)
        poller_->heard(wire_.readAt(burst, busSetting(options_)), now);
    // The modules hear the requests, not their own answers.
    if (burst.talker == modulesTalker_)
        return;
    // Kept for serveHeard: answers go out at the requester's setting, and a close fault replugs
    // the requester.
    heardAt_ = burst.line;
    heardFrom_ = burst.talker;
    if (options_.paced)
        heard_.setCharacterTime(characterTimeOf(burst.line));
    // Fed to the modules' cutter in the same way receive() feeds a connection's, serving frames as
    // they complete.
    for (auto got = wire_.readAt(burst, burst.line); !got.empty();) {
        got = got.subspan(heard_.receive(got, now));
        Time ignored = Time::max();
        cutHeard(now, ignored);
    }
}

void Server::cutHeard(Time now, Time& wake) {
    for (;;) {
        const Cut cut = heard_.next(now);
        switch (cut.kind) {
        case Cut::Kind::Nothing:
            wake = std::min(wake, cut.at);
            return;
        case Cut::Kind::Frame:
            serveHeard(cut.bytes, cut.at);
            break;
        case Cut::Kind::Dropped:
        // The shared cutter is never closed; its drops and closes are only traced.
        case Cut::Kind::Closed:
            if (options_.trace) {
                modbus::appendTraceLine(output_, clock_.stamp(), modbus::Framing::Rtu, true,
                                        cut.bytes, modbus::unitOf(modbus::Framing::Rtu, cut.bytes),
                                        cut.why);
                output_ += '\n';
            }
            break;
        }
    }
}

void Server::serveHeard(std::span<const std::uint8_t> frame, Time now) {
    const Served served = bus_.serve(modbus::Framing::Rtu, frame, now, heardAt_);
    if (options_.trace) {
        modbus::appendTraceLine(output_, clock_.stamp(), modbus::Framing::Rtu, true, frame,
                                served.unit, served.requestWords);
        output_ += '\n';
        if (served.outcome != Served::Outcome::Ignored) {
            modbus::appendTraceLine(output_, clock_.stamp(), modbus::Framing::Rtu, false,
                                    served.answer, served.unit, served.answerWords);
            output_ += '\n';
        }
    }
    if (served.outcome == Served::Outcome::Answer) {
        // The answer burst is sent at the setting the request arrived at.
        answerAt_ = heardAt_;
        answers_.add(served.answer, served.start, served.drip, {});
    } else if (served.outcome == Served::Outcome::Close) {
        // The adapter whose request it was is replugged.
        for (auto& c : connections_)
            if (c->endpoint == heardFrom_ && c->endpoint >= 0) {
                c->closing = true;
                c->closeAt = std::max(served.start, c->answers.tail());
            }
    }
}

// What a writer reads back of its own bytes: every --echo-damage'th echo with its last byte
// inverted, as another driver on the line or a fault in the wiring leaves it.
std::span<const std::uint8_t> Server::echoOf(int endpoint, std::span<const std::uint8_t> bytes) {
    Talker& writer = talkers_[static_cast<std::size_t>(endpoint)];
    ++writer.echoes;
    // With --echo-damage 3, echoes 3, 6, 9… are damaged; 0 damages none, and an empty echo is
    // passed through.
    if (options_.echoDamage == 0 || writer.echoes % options_.echoDamage != 0 || bytes.empty())
        return bytes;
    ++writer.damagedEchoes;
    damaged_.assign(bytes.begin(), bytes.end());
    damaged_.back() ^= 0xFF;
    // The returned span points into damaged_, so it holds only until the next damaged echo.
    return damaged_;
}

// What each module played, and the gateway for it: the referee of the driver's own counts.
void Server::reportUnits() {
    // Appends ", NAME COUNT" to the line being built.
    const auto item = [this](const char* name, long count) {
        reportLine_ += ", ";
        reportLine_ += name;
        reportLine_ += ' ';
        reportLine_ += std::to_string(count);
    };
    // Marks units already printed, so gateway counts appear once, on the first module with that
    // address.
    std::array<bool, 256> told{};
    for (std::size_t m = 0; m < modules_.size(); ++m) {
        const Module& module = modules_[m];
        const auto unit = static_cast<std::size_t>(module.address);
        // Counts earlier modules with the same address: the third module at address 5 prints "unit
        // 5 #3".
        const auto same =
            std::count_if(modules_.begin(), modules_.begin() + static_cast<long>(m),
                          [&](const Module& o) { return o.address == module.address; });
        reportLine_ = "unit " + std::to_string(unit) +
                      (same > 0 ? " #" + std::to_string(same + 1) : "") + ": requests " +
                      std::to_string(module.requests);
        item("answers", module.counts.answers);
        item("exceptions", module.counts.exceptions);
        for (const auto& rule : kFaultKinds)
            if (const long n = module.counts.struck[static_cast<std::size_t>(rule.kind)]; n > 0) {
                item(std::string(rule.name).c_str(), n);
                // The zeros fault also reports how many zero bytes it sent.
                if (rule.kind == FaultKind::Zeros)
                    item("zero bytes", module.counts.zeroBytes);
            }
        if (!told[unit]) {
            if (gateway_[unit].exceptions > 0)
                item("gateway exceptions", gateway_[unit].exceptions);
            if (gateway_[unit].drops > 0)
                item("gateway drops", gateway_[unit].drops);
        }
        told[unit] = true;
        print(reportLine_);
    }
    // Units the gateway answered for that no module is.
    for (std::size_t unit = 0; unit < gateway_.size(); ++unit) {
        if (told[unit] || (gateway_[unit].exceptions == 0 && gateway_[unit].drops == 0))
            continue;
        reportLine_ = "unit " + std::to_string(unit) + ": requests 0";
        item("answers", 0);
        item("exceptions", 0);
        if (gateway_[unit].exceptions > 0)
            item("gateway exceptions", gateway_[unit].exceptions);
        if (gateway_[unit].drops > 0)
            item("gateway drops", gateway_[unit].drops);
        print(reportLine_);
    }
}

// The referee of what each endpoint sent and each module played, in a form scripts read.
void Server::report() {
    reportUnits();
    // Wire counts exist only on a wired line.
    if (!options_.wired())
        return;
    const auto wrote = [this](int talker) {
        const Talker& t = talkers_[static_cast<std::size_t>(talker)];
        return " wrote " + std::to_string(t.bytes) + " bytes in " + std::to_string(t.writes) +
               " writes";
    };
    // Endpoints run 0..modulesTalker_-1, since modulesTalker_ is the endpoint count plus one.
    for (int endpoint = 0; endpoint < modulesTalker_; ++endpoint)
        print("endpoint " + std::to_string(endpoint) + " (" + terminalOf(endpoint).path() + ")" +
              wrote(endpoint));
    print("modules" + wrote(modulesTalker_));
    if (options_.echo)
        for (int endpoint = 0; endpoint < modulesTalker_; ++endpoint) {
            const Talker& t = talkers_[static_cast<std::size_t>(endpoint)];
            print("endpoint " + std::to_string(endpoint) + " echoes: sent " +
                  std::to_string(t.echoes) + ", damaged " + std::to_string(t.damagedEchoes));
        }
    if (poller_) {
        print("poller" + wrote(pollerTalker_));
        print(poller_->summary());
    }
}

void Server::flush() {
    // announced_ is reset so that only prints made after this flush count for the next one.
    writer_.hand(output_, announced_);
    announced_ = false;
}

} // namespace simulator
