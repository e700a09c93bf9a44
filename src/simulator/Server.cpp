#include "simulator/Server.h"

#include "serial/PortAliases.h"
#include "serial/SerialLine.h"
#include "simulator/FlashFile.h"
#include "simulator/Framing.h"
#include "simulator/SystemError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace simulator {

namespace {

using Clock = Server::Clock;
using Time = Clock::time_point;
using std::chrono::milliseconds;

// A TCP request must be whole this long after its first byte, or the connection is closed:
// the stream cannot be read in step again.
constexpr auto kTcpFrameTimeout = milliseconds(1000);
// On RTU only a pause ends a frame whose length its first bytes do not tell, or drops one that
// stayed incomplete; a pseudo-terminal carries a client's write whole, so this is generous.
constexpr auto kRtuPauseAtLeast = milliseconds(20);
// A client that does not read its answers is not served without bound.
constexpr std::size_t kMostQueuedBytes = 64 * 1024;
constexpr std::size_t kMostBufferedBytes = 2 * modbus::kLongestTcpFrame;
constexpr auto kAcceptPause = milliseconds(200);

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A pseudo-terminal keeps the speed and the stop bits a client sets, but always reports 8 data
// bits (as RTU has) and no parity, so the parity comes from the command line.
int bitsPerCharacter(const termios& line, char parity) {
    return 1 + 8 + (parity == 'N' ? 0 : 1) + (line.c_cflag & CSTOPB ? 2 : 1);
}

} // namespace

struct Server::Connection {
    struct Release {
        std::size_t end; // bytes of `out` before this may go
        Time at;
        Clock::duration after; // and no sooner after the bytes before went out
    };

    int fd = -1;
    modbus::Framing framing = modbus::Framing::Tcp;
    std::vector<std::uint8_t> in;
    Time firstIn{}; // of the frame in `in`
    Time lastIn{};
    Time lastActive{};
    std::size_t discard = 0; // bytes of an oversized TCP frame still to skip
    std::vector<std::uint8_t> out;
    std::size_t sent = 0;
    std::vector<Release> releases;
    std::size_t released = 0;
    // When the last spaced byte was due; the first byte of an answer counts from its write.
    Time lastDue{};
    bool dueFromWrite = false;
    bool closing = false; // a close fault is due at closeAt
    Time closeAt{};
    bool closed = false;
    bool wantsWrite = false;

    Connection(int descriptor, modbus::Framing kind, Time now)
        : fd(descriptor), framing(kind), lastActive(now) {
        in.reserve(kMostBufferedBytes);
        out.reserve(4 * modbus::kLongestTcpFrame);
        releases.reserve(4 * modbus::kLongestTcpFrame);
    }
    bool idle() const { return in.empty() && sent == out.size() && !closing; }
    Time tail() const { return releases.empty() ? Time{} : releases.back().at; }
};

Server::Server(const Options& options, std::span<Module> modules, std::ostream& out)
    : options_(options), modules_(modules), writer_(out), started_(Clock::now()) {
    output_.reserve(1 << 16);
    meaning_.reserve(256);
    pdu_.reserve(modbus::kLongestPdu);
    answer_.reserve(2 * modbus::kLongestTcpFrame + 1);
}

Server::~Server() {
    flush();
    for (const auto& c : connections_)
        if (c->fd >= 0)
            ::close(c->fd);
    if (listen_ >= 0)
        ::close(listen_);
    if (spare_ >= 0)
        ::close(spare_);
    if (slave_ >= 0)
        ::close(slave_);
    if (!aliasPath_.empty())
        serial::withdrawPortAlias(aliasPath_, ptyPath_);
}

bool Server::open(std::string* problem) {
    if (options_.pty && !openPty(problem))
        return false;
    if (options_.tcpPort && !openTcp(problem))
        return false;
    print("ready");
    flush();
    return true;
}

bool Server::openPty(std::string* problem) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char path[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, path, sizeof path) != 0) {
        *problem = failed("cannot create a pseudo-terminal");
        if (master >= 0)
            ::close(master);
        return false;
    }
    const int slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (slave < 0 || ::tcgetattr(slave, &settings) != 0) {
        *problem = failed(path);
        ::close(master);
        if (slave >= 0)
            ::close(slave);
        return false;
    }
    // Raw, or the line discipline would echo requests back and mangle binary frames.
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B38400);
    settings.c_cflag |= CSTOPB;
    if (::tcsetattr(slave, TCSANOW, &settings) != 0) {
        *problem = failed(path);
        ::close(master);
        ::close(slave);
        return false;
    }
    setNonBlocking(master);
    const Time now = Clock::now();
    if (connections_.empty() || connections_.front()->framing != modbus::Framing::Rtu) {
        connections_.insert(connections_.begin(),
                            std::make_unique<Connection>(master, modbus::Framing::Rtu, now));
    } else {
        // A new adapter: nothing of the old line's traffic is carried over.
        Connection& rtu = *connections_.front();
        ::close(rtu.fd);
        rtu = Connection(master, modbus::Framing::Rtu, now);
    }
    if (slave_ >= 0)
        ::close(slave_);
    slave_ = slave;
    ptyPath_ = path;
    print("pty: " + ptyPath_);
    if (!options_.alias.empty()) {
        aliasPath_ = serial::publishPortAlias(options_.alias, ptyPath_, problem);
        if (aliasPath_.empty())
            return false;
        print("alias: " + aliasPath_);
    }
    return true;
}

void Server::replugPty() {
    std::string problem;
    if (!openPty(&problem)) {
        std::cerr << "vord-module-sim: cannot open a new pseudo-terminal: " << problem << std::endl;
        if (!connections_.empty() && connections_.front()->framing == modbus::Framing::Rtu)
            connections_.front()->closing = false;
    }
}

bool Server::openTcp(std::string* problem) {
    const bool six = options_.listen.find(':') != std::string::npos;
    const std::string where = (six ? "[" + options_.listen + "]" : options_.listen) + ":";
    sockaddr_storage address{};
    socklen_t size = 0;
    if (six) {
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(*options_.tcpPort));
        ::inet_pton(AF_INET6, options_.listen.c_str(), &a.sin6_addr);
        size = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(*options_.tcpPort));
        ::inet_pton(AF_INET, options_.listen.c_str(), &a.sin_addr);
        size = sizeof a;
    }
    listen_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int yes = 1;
    if (listen_ < 0 || ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        (six && ::setsockopt(listen_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0) ||
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listen_, 64) != 0) {
        *problem = failed("cannot listen on " + where + std::to_string(*options_.tcpPort));
        return false;
    }
    size = sizeof address;
    if (::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        *problem = failed("getsockname");
        return false;
    }
    const int port = six ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    print("tcp: " + where + std::to_string(port));
    return true;
}

bool Server::run(int stopFd, std::string* problem) {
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
        const bool accepting = listen_ >= 0 && now >= acceptPausedUntil_;
        if (listen_ >= 0 && !accepting)
            wake = std::min(wake, acceptPausedUntil_);
        watched.push_back({accepting ? listen_ : -1, POLLIN, 0});
        for (const auto& c : connections_) {
            short events = c->closing ? 0 : POLLIN;
            if (c->wantsWrite)
                events |= POLLOUT;
            watched.push_back({c->fd, events, 0});
        }
        timespec timeout{};
        timespec* limit = nullptr;
        if (wake != Time::max()) {
            const auto left = std::max(Clock::duration::zero(), wake - now);
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout = {static_cast<time_t>(nanos / 1'000'000'000),
                       static_cast<long>(nanos % 1'000'000'000)};
            limit = &timeout;
        }
        if (::ppoll(watched.data(), watched.size(), limit, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            *problem = failed("poll");
            return false;
        }
        if (watched[0].revents) {
            flush();
            return true;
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
    for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
                return;
            // Out of descriptors: refuse the client rather than leave it waiting, and never
            // spin on a listening socket that stays readable.
            if (spare_ >= 0) {
                ::close(spare_);
                spare_ = -1;
                const int refused = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (refused >= 0)
                    refuse(refused, "no file descriptors left");
                spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (refused >= 0 && spare_ >= 0)
                    continue;
            }
            acceptPausedUntil_ = now + kAcceptPause;
            return;
        }
        const auto clients =
            std::count_if(connections_.begin(), connections_.end(),
                          [](const auto& c) { return c->framing == modbus::Framing::Tcp; });
        if (clients >= options_.maxClients) {
            refuse(fd, "too many connections (--max-clients)");
            continue;
        }
        connections_.push_back(std::make_unique<Connection>(fd, modbus::Framing::Tcp, now));
    }
}

void Server::refuse(int fd, const char* why) {
    // A reset, so that the client learns at once instead of waiting for an answer.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    const Time now = Clock::now();
    if (now - lastRefusalReport_ >= std::chrono::seconds(1)) {
        lastRefusalReport_ = now;
        std::cerr << "vord-module-sim: refusing TCP clients: " << why << std::endl;
    }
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
            if (c.framing == modbus::Framing::Tcp)
                close(c, nullptr);
            // A pseudo-terminal whose slave we hold open does not end.
            return;
        }
        if (c.closing)
            continue;
        c.lastActive = now;
        std::span<const std::uint8_t> got(buffer, static_cast<std::size_t>(n));
        while (!got.empty() && !c.closed) {
            if (c.discard > 0) {
                const std::size_t skip = std::min(c.discard, got.size());
                c.discard -= skip;
                got = got.subspan(skip);
                continue;
            }
            const std::size_t room = kMostBufferedBytes - c.in.size();
            const std::size_t take = std::min(room, got.size());
            if (c.in.empty())
                c.firstIn = now;
            c.in.insert(c.in.end(), got.begin(), got.begin() + static_cast<long>(take));
            got = got.subspan(take);
            c.lastIn = now;
            if (take == 0) { // a flood with no frame in it
                if (c.framing == modbus::Framing::Tcp) {
                    close(c, "a flood of bytes that holds no request: connection closed");
                    return;
                }
                c.in.clear();
                continue;
            }
            if (c.framing == modbus::Framing::Tcp) {
                takeTcpFrames(c, now);
            } else {
                Time ignored = Time::max();
                takeRtuFrames(c, now, ignored);
            }
        }
    }
}

void Server::takeTcpFrames(Connection& c, Time now) {
    while (!c.in.empty() && !c.closed && !c.closing) {
        const auto length =
            modbus::frameLength(modbus::Framing::Tcp, modbus::Direction::Request, c.in);
        if (length.state == modbus::FrameLength::State::NeedMore)
            return;
        if (length.state == modbus::FrameLength::State::Invalid) {
            if (length.fault != modbus::FrameFault::BadLength || modbus::wordAt(c.in, 4) < 2) {
                close(c, "a frame that is not Modbus TCP: connection closed");
                return;
            }
            // Too long for any request: answered from its header, the rest skipped.
            if (c.in.size() < modbus::kMbapHeaderLength + 1)
                return;
            modbus::Request request;
            request.function = c.in[modbus::kMbapHeaderLength];
            request.malformed = true;
            const std::size_t whole = 6 + std::size_t{modbus::wordAt(c.in, 4)};
            serve(c, std::span(c.in).first(modbus::kMbapHeaderLength + 1), request, now);
            const std::size_t have = std::min(whole, c.in.size());
            c.discard = whole - have;
            c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(have));
            c.firstIn = now;
            continue;
        }
        if (c.in.size() < length.bytes)
            return;
        const auto frame = std::span(c.in).first(length.bytes);
        serve(c, frame, modbus::parseRequest(modbus::pduOf(modbus::Framing::Tcp, frame)), now);
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(length.bytes));
        c.firstIn = now;
    }
}

Clock::duration Server::characterTime() const {
    termios line{};
    if (slave_ < 0 || ::tcgetattr(slave_, &line) != 0)
        return Clock::duration::zero();
    const int baud = serial::baudOfSpeed(::cfgetospeed(&line));
    if (baud == 0)
        return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(bitsPerCharacter(line, options_.parity)) / baud));
}

void Server::takeRtuFrames(Connection& c, Time now, Time& wake) {
    if (c.in.empty())
        return;
    const Clock::duration character = options_.paced ? characterTime() : Clock::duration::zero();
    const Clock::duration pause = std::max<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(character * 7 / 2), kRtuPauseAtLeast);
    while (!c.in.empty() && !c.closing) {
        const auto length =
            modbus::frameLength(modbus::Framing::Rtu, modbus::Direction::Request, c.in);
        const bool known = length.state == modbus::FrameLength::State::Known;
        std::size_t bytes = c.in.size();
        if (known && c.in.size() >= length.bytes) {
            bytes = length.bytes;
        } else if (now < c.lastIn + pause) {
            // The frame may still grow; only a pause ends or drops it.
            wake = std::min(wake, c.lastIn + pause);
            return;
        } else if (known || length.state == modbus::FrameLength::State::NeedMore) {
            if (options_.trace) {
                meaning_ = "incomplete frame: dropped";
                trace(c, true, c.in, c.in[0]);
            }
            c.in.clear();
            return;
        }
        // On a paced line the frame is there once its last byte and the silence after it
        // have taken their time on the wire.
        const Time ready = c.firstIn + character * static_cast<long>(bytes) + character * 7 / 2;
        if (now < ready) {
            wake = std::min(wake, ready);
            return;
        }
        const auto frame = std::span(c.in).first(bytes);
        if (bytes < 4 ||
            modbus::crc16(frame.first(bytes - 2)) != (frame[bytes - 2] | frame[bytes - 1] << 8)) {
            // A module stays silent to a damaged frame, and so to all that came with it.
            if (options_.trace) {
                meaning_ = "checksum error: no answer";
                trace(c, true, c.in, c.in[0]);
            }
            c.in.clear();
            return;
        }
        serve(c, frame, modbus::parseRequest(modbus::pduOf(modbus::Framing::Rtu, frame)), ready);
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(bytes));
        c.firstIn = ready;
    }
}

void Server::serve(Connection& c, std::span<const std::uint8_t> frame,
                   const modbus::Request& request, Time now) {
    const int unit = modbus::unitOf(c.framing, frame);
    const bool broadcast = c.framing == modbus::Framing::Rtu && unit == 0;
    Module* module = nullptr;
    for (auto& m : modules_)
        if (m.address == unit)
            module = &m;
    std::size_t requestMeaning = 0;
    if (options_.trace) {
        meaning_.clear();
        modbus::appendRequestMeaning(meaning_, request);
        requestMeaning = meaning_.size();
        if (broadcast)
            meaning_ += ", broadcast: no answer";
        else if (!module)
            meaning_ += ", not this module: no answer";
        trace(c, true, frame, unit);
    }
    if (broadcast) {
        for (auto& m : modules_)
            if (modbus::isWrite(request) && !m.memory.check(request) &&
                m.memory.write(request.first, request.written()))
                store(m);
        return;
    }
    if (!module)
        return;

    ++module->requests;
    const FaultPlan* plan = nullptr;
    for (const auto& p : options_.faults)
        if (!plan && selects(p, module->requests, request))
            plan = &p;
    const Fault* refusal = plan ? faultOf(*plan, FaultKind::Exception) : nullptr;
    const int delay = module->memory.answerDelayMilliseconds();

    pdu_.clear();
    if (refusal)
        modbus::appendExceptionPdu(pdu_, request.function, *refusal->argument);
    else if (module->memory.answer(request, std::chrono::duration<double>(now - started_).count(),
                                   pdu_))
        store(*module);
    buildAnswerFrame(answer_, c.framing, frame, unit, pdu_);
    if (plan)
        damageAnswer(*plan, c.framing, answer_);

    const Fault* late = plan ? faultOf(*plan, FaultKind::Late) : nullptr;
    const Time start = now + milliseconds(delay) + milliseconds(late ? *late->argument : 0);
    const bool silent = plan && faultOf(*plan, FaultKind::Silent);
    const bool closes = plan && faultOf(*plan, FaultKind::Close);
    if (options_.trace) {
        meaning_.resize(requestMeaning); // the request's own words, as on its line
        if (pdu_[0] & modbus::kExceptionBit) {
            meaning_ += ", exception ";
            meaning_ += std::to_string(pdu_[1]);
            meaning_ += ' ';
            modbus::appendExceptionName(meaning_, pdu_[1]);
        }
        if (plan) {
            meaning_ += ", fault ";
            meaning_ += plan->text;
        }
        if (silent)
            meaning_ += ": no answer";
        else if (closes)
            meaning_ += c.framing == modbus::Framing::Rtu
                            ? ": a new pseudo-terminal instead of an answer"
                            : ": connection closed instead of an answer";
        trace(c, false, silent || closes ? std::span<const std::uint8_t>() : answer_, unit);
    }
    if (silent)
        return;
    if (closes) {
        c.closing = true;
        c.closeAt = std::max(start, c.tail());
        return;
    }
    const Fault* drip = plan ? faultOf(*plan, FaultKind::Drip) : nullptr;
    queue(c, start, drip ? *drip->argument : 0);
}

void Server::queue(Connection& c, Time start, int dripMilliseconds) {
    if (c.out.size() - c.sent + answer_.size() > kMostQueuedBytes) {
        close(c, "answers not read: connection closed");
        return;
    }
    const Clock::duration character = c.framing == modbus::Framing::Rtu && options_.paced
                                          ? characterTime()
                                          : Clock::duration::zero();
    const Clock::duration step =
        std::max<Clock::duration>(milliseconds(dripMilliseconds), character);
    start = std::max(start, c.tail());
    const std::size_t base = c.out.size();
    c.out.insert(c.out.end(), answer_.begin(), answer_.end());
    if (step == Clock::duration::zero()) {
        c.releases.push_back({c.out.size(), start, {}});
        return;
    }
    // Byte by byte: a paced byte is there once its last bit has crossed the line.
    for (std::size_t i = 0; i < answer_.size(); ++i)
        c.releases.push_back(
            {base + i + 1, i == 0 ? start + character : start, i == 0 ? Clock::duration{} : step});
}

void Server::tend(Connection& c, Time now, Time& wake) {
    if (c.closed)
        return;
    if (c.framing == modbus::Framing::Rtu) {
        takeRtuFrames(c, now, wake);
    } else if (!c.in.empty() || c.discard > 0) {
        if (now - c.firstIn >= kTcpFrameTimeout) {
            close(c, "an incomplete request timed out: connection closed");
            return;
        }
        wake = std::min(wake, c.firstIn + kTcpFrameTimeout);
    }
    send(c, now, wake);
    if (c.closed)
        return;
    if (c.closing && c.sent == c.out.size()) {
        if (now < c.closeAt) {
            wake = std::min(wake, c.closeAt);
        } else if (c.framing == modbus::Framing::Rtu) {
            c.closing = false;
            replugPty();
            return;
        } else {
            close(c, nullptr);
            return;
        }
    }
    if (c.framing == modbus::Framing::Tcp && options_.idleSeconds > 0 && c.idle()) {
        const Time due = c.lastActive + std::chrono::seconds(options_.idleSeconds);
        if (now >= due)
            close(c, "idle: connection closed");
        else
            wake = std::min(wake, due);
    }
}

void Server::send(Connection& c, Time now, Time& wake) {
    const auto dueAt = [&c](const Connection::Release& r) {
        return r.after == Clock::duration{} ? r.at : std::max(r.at, c.lastDue + r.after);
    };
    // One release at a time when they are spaced, so that each waits for the one before. A
    // spaced byte counts from when the one before was due, not from when the loop got to it, so
    // the loop's own lateness does not add up over an answer; a late first byte moves them all.
    while (c.released < c.releases.size() && dueAt(c.releases[c.released]) <= now &&
           (c.releases[c.released].after == Clock::duration{} || c.released == 0 ||
            c.sent >= c.releases[c.released - 1].end)) {
        const Connection::Release& r = c.releases[c.released];
        c.dueFromWrite = r.after == Clock::duration{};
        if (!c.dueFromWrite)
            c.lastDue = dueAt(r);
        ++c.released;
    }
    const std::size_t allowed = c.released > 0 ? c.releases[c.released - 1].end : 0;
    while (c.sent < allowed) {
        const ssize_t n = ::write(c.fd, c.out.data() + c.sent, allowed - c.sent);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.wantsWrite = true;
            break;
        }
        if (n <= 0) {
            if (c.framing == modbus::Framing::Tcp) {
                close(c, nullptr);
                return;
            }
            c.sent = allowed;
            break;
        }
        c.sent += static_cast<std::size_t>(n);
        c.lastActive = now;
        if (c.dueFromWrite) {
            c.lastDue = Clock::now();
            c.dueFromWrite = false;
        }
    }
    if (c.released < c.releases.size())
        wake = std::min(wake, dueAt(c.releases[c.released]));
    if (c.sent == c.out.size() && c.released == c.releases.size()) {
        c.out.clear();
        c.releases.clear();
        c.sent = 0;
        c.released = 0;
    }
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

void Server::store(Module& module) {
    if (module.flash.empty())
        return;
    std::string problem;
    if (!saveFlash(module.flash, module.memory.configuration(), &problem))
        std::cerr << "vord-module-sim: cannot keep the configuration of module " << module.address
                  << ": " << problem << std::endl;
}

void Server::print(std::string_view line) {
    output_ += line;
    output_ += '\n';
    announced_ = true;
}

void Server::trace(Connection& c, bool received, std::span<const std::uint8_t> frame, int unit) {
    modbus::appendTraceLine(output_, clock_.stamp(), c.framing, received, frame, unit, meaning_);
    output_ += '\n';
}

void Server::flush() {
    writer_.hand(output_, announced_);
    announced_ = false;
}

} // namespace simulator
