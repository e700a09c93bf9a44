#include "simulator/Server.h"

#include "simulator/AnswerQueue.h"
#include "simulator/FlashFile.h"
#include "simulator/FrameCutter.h"
#include "simulator/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <poll.h>
#include <unistd.h>
#include <variant>

namespace simulator {

namespace {

void keepInFlash(const Module& module) {
    if (module.flash.empty())
        return;
    if (const auto saved = saveFlash(module.flash, module.memory.configuration()); !saved)
        std::cerr << "vord-module-sim: cannot keep the configuration of module " << module.address
                  << ": " << saved.problem() << std::endl;
}

} // namespace

struct Server::Connection {
    Connection(int descriptor, modbus::Framing framing, Time now)
        : fd(descriptor), lastActive(now) {
        if (framing == modbus::Framing::Tcp)
            cutter.emplace<TcpFrameCutter>();
    }
    modbus::Framing framing() const {
        return cutter.index() == 0 ? modbus::Framing::Rtu : modbus::Framing::Tcp;
    }
    bool idle() const {
        return std::visit([](const auto& k) { return k.empty(); }, cutter) && answers.empty() &&
               !closing;
    }

    int fd;
    std::variant<RtuFrameCutter, TcpFrameCutter> cutter;
    AnswerQueue answers;
    Time lastActive;
    bool closing = false; // a close fault is due at closeAt
    Time closeAt{};
    bool closed = false;
    bool wantsWrite = false;
};

Server::Server(const Options& options, std::span<Module> modules, std::ostream& out)
    : options_(options), writer_(out),
      bus_(modules, options.faults, options.trace, Clock::now(), keepInFlash) {
    output_.reserve(1 << 16);
}

Server::~Server() {
    flush();
    for (const auto& c : connections_)
        if (c->fd >= 0 && c->framing() == modbus::Framing::Tcp)
            ::close(c->fd);
}

com::Outcome<void> Server::open() {
    if (options_.pty) {
        if (auto opened = pty_.open(); !opened)
            return opened;
        connections_.push_back(
            std::make_unique<Connection>(pty_.master(), modbus::Framing::Rtu, Clock::now()));
        print("pty: " + pty_.path());
        if (!options_.alias.empty()) {
            if (auto published = pty_.publish(options_.alias); !published)
                return published;
            print("alias: " + pty_.aliasPath());
        }
    }
    if (options_.tcpPort) {
        if (auto listening = listener_.open(options_.listen, *options_.tcpPort); !listening)
            return listening;
        print("tcp: " + listener_.where());
    }
    print("ready");
    flush();
    return {};
}

void Server::replug(Connection& c, Time now) {
    auto replugged = pty_.open();
    if (replugged) {
        // A new adapter: nothing of the old line's traffic is carried over.
        c = Connection(pty_.master(), modbus::Framing::Rtu, now);
        print("pty: " + pty_.path());
        if (options_.alias.empty())
            return;
        replugged = pty_.publish(options_.alias);
        if (replugged) {
            print("alias: " + pty_.aliasPath());
            return;
        }
    }
    std::cerr << "vord-module-sim: cannot open a new pseudo-terminal: " << replugged.problem()
              << std::endl;
    c.closing = false;
}

com::Outcome<void> Server::run(int stopFd) {
    std::vector<pollfd> watched;
    for (;;) {
        Time now = Clock::now();
        Time wake = Time::max();
        for (auto& c : connections_)
            tend(*c, now, wake);
        std::erase_if(connections_, [](const auto& c) { return c->closed; });
        flush();

        watched.clear();
        watched.push_back({stopFd, POLLIN, 0});
        watched.push_back({listener_.waitOn(now), POLLIN, 0});
        if (listener_.pausedUntil() > now)
            wake = std::min(wake, listener_.pausedUntil());
        for (const auto& c : connections_)
            watched.push_back(
                {c->fd,
                 static_cast<short>((c->closing ? 0 : POLLIN) | (c->wantsWrite ? POLLOUT : 0)), 0});
        timespec timeout{};
        if (wake != Time::max()) {
            const auto left = std::max(Clock::duration::zero(), wake - now);
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout = {static_cast<time_t>(nanos / 1'000'000'000),
                       static_cast<long>(nanos % 1'000'000'000)};
        }
        if (::ppoll(watched.data(), watched.size(), wake == Time::max() ? nullptr : &timeout,
                    nullptr) < 0) {
            if (errno == EINTR)
                continue;
            return com::problem(failed("poll"));
        }
        if (watched[0].revents) {
            flush();
            return {};
        }
        now = Clock::now();
        // The loop's own list may grow while it is walked.
        const std::size_t served = connections_.size();
        for (std::size_t i = 0; i < served; ++i) {
            const short got = watched[2 + i].revents;
            Connection& c = *connections_[i];
            if (got & POLLOUT)
                c.wantsWrite = false;
            if (got & (POLLIN | POLLHUP | POLLERR))
                receive(c, now);
        }
        if (watched[1].revents)
            acceptClients(now);
    }
}

void Server::acceptClients(Time now) {
    const auto clients = [this] {
        return std::count_if(connections_.begin(), connections_.end(),
                             [](const auto& c) { return c->framing() == modbus::Framing::Tcp; });
    };
    for (int fd; (fd = listener_.accept(now, clients() >= options_.maxClients)) >= 0;)
        connections_.push_back(std::make_unique<Connection>(fd, modbus::Framing::Tcp, now));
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
            if (c.framing() == modbus::Framing::Tcp)
                close(c, nullptr);
            return;
        }
        if (c.closing)
            continue;
        c.lastActive = now;
        std::span<const std::uint8_t> got(buffer, static_cast<std::size_t>(n));
        while (!got.empty() && !c.closed && !c.closing) {
            got = got.subspan(std::visit([&](auto& k) { return k.receive(got, now); }, c.cutter));
            Time ignored = Time::max();
            cut(c, now, ignored);
        }
    }
}

void Server::cut(Connection& c, Time now, Time& wake) {
    if (auto* rtu = std::get_if<RtuFrameCutter>(&c.cutter); rtu && options_.paced && !rtu->empty())
        rtu->setCharacterTime(characterTime(c)); // read again for every frame
    while (!c.closed && !c.closing) {
        const Cut cut = std::visit([now](auto& k) { return k.next(now); }, c.cutter);
        switch (cut.kind) {
        case Cut::Kind::Nothing:
            wake = std::min(wake, cut.at);
            return;
        case Cut::Kind::Frame:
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
    // The setting the client has on the line as the frame is cut; TCP has none.
    std::optional<LineSetting> sent;
    if (c.framing() == modbus::Framing::Rtu)
        if (const auto kept = pty_.kept())
            sent = sentAt(options_, kept->baud, kept->stopBits);
    const Served served = bus_.serve(c.framing(), frame, now, sent);
    if (options_.trace) {
        trace(c, true, frame, served.unit, served.requestWords);
        if (served.outcome != Served::Outcome::Ignored)
            trace(c, false, served.answer, served.unit, served.answerWords);
    }
    if (served.outcome == Served::Outcome::Close) {
        c.closing = true;
        c.closeAt = std::max(served.start, c.answers.tail());
    } else if (served.outcome == Served::Outcome::Answer &&
               !c.answers.add(served.answer, served.start, served.drip, characterTime(c)) &&
               c.framing() == modbus::Framing::Tcp) {
        close(c, "answers not read: connection closed");
    }
    // A line nobody reads loses what does not fit, as a bus would.
}

void Server::tend(Connection& c, Time now, Time& wake) {
    if (c.closed)
        return;
    cut(c, now, wake);
    if (!c.closed)
        send(c, now, wake);
    if (c.closed)
        return;
    if (c.closing && c.answers.empty()) {
        if (now < c.closeAt)
            wake = std::min(wake, c.closeAt);
        else if (c.framing() == modbus::Framing::Rtu)
            replug(c, now);
        else
            close(c, nullptr);
        return;
    }
    if (c.framing() == modbus::Framing::Tcp && options_.idleSeconds > 0 && c.idle()) {
        const Time due = c.lastActive + std::chrono::seconds(options_.idleSeconds);
        if (now >= due)
            close(c, "idle: connection closed");
        else
            wake = std::min(wake, due);
    }
}

void Server::send(Connection& c, Time now, Time& wake) {
    c.answers.release(now);
    for (auto bytes = c.answers.pending(); !bytes.empty(); bytes = c.answers.pending()) {
        const ssize_t n = ::write(c.fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.wantsWrite = true;
            break;
        }
        if (n <= 0 && c.framing() == modbus::Framing::Tcp) {
            close(c, nullptr);
            return;
        }
        // A pseudo-terminal that takes nothing loses it.
        c.answers.wrote(n <= 0 ? bytes.size() : static_cast<std::size_t>(n), Clock::now());
        c.lastActive = now;
    }
    wake = std::min(wake, c.answers.wake());
}

void Server::close(Connection& c, const char* why) {
    if (why && options_.trace) {
        output_ += clock_.stamp();
        output_ += " tcp ";
        output_ += why;
        output_ += '\n';
    }
    ::close(c.fd);
    c.fd = -1;
    c.closed = true;
}

Clock::duration Server::characterTime(const Connection& c) const {
    return c.framing() == modbus::Framing::Rtu && options_.paced
               ? pty_.characterTime(options_.line ? options_.line->dataBits : 8, options_.parity)
               : Clock::duration::zero();
}

void Server::print(std::string_view line) {
    output_ += line;
    output_ += '\n';
    announced_ = true;
}

void Server::trace(const Connection& c, bool received, std::span<const std::uint8_t> frame,
                   int unit, std::string_view words) {
    modbus::appendTraceLine(output_, clock_.stamp(), c.framing(), received, frame, unit, words);
    output_ += '\n';
}

void Server::flush() {
    writer_.hand(output_, announced_);
    announced_ = false;
}

} // namespace simulator
