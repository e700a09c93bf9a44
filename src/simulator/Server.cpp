#include "simulator/Server.h"

#include "driver/PortAliases.h"
#include "simulator/FlashFile.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace simulator {

namespace {

std::string failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

} // namespace

Server::Server(const Options& options, ModuleMemory& memory, std::ostream& out)
    : options_(options), memory_(memory), out_(out), started_(std::chrono::steady_clock::now()) {}

Server::~Server() {
    for (const int fd : clients_)
        ::close(fd);
    if (listen_ >= 0)
        ::close(listen_);
    if (tcp_)
        modbus_free(tcp_);
    if (rtu_)
        modbus_free(rtu_);
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
    if (mapping_)
        modbus_mapping_free(mapping_);
    if (!aliasPath_.empty()) {
        // Leave the link alone if another simulator has taken the name since.
        char target[PATH_MAX];
        const ssize_t length = ::readlink(aliasPath_.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == ptyPath_)
            ::unlink(aliasPath_.c_str());
    }
}

bool Server::open(std::string* problem) {
    mapping_ = modbus_mapping_new_start_address(0, 0, 0, 0, kFirstRegister,
                                                kLastRegister - kFirstRegister + 1, 0, 0);
    if (!mapping_) {
        *problem = failed("modbus_mapping_new_start_address");
        return false;
    }
    if (options_.pty && !openPty(problem))
        return false;
    if (options_.tcpPort && !openTcp(problem))
        return false;
    print("ready");
    return true;
}

bool Server::openPty(std::string* problem) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char path[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, path, sizeof path) != 0) {
        *problem = failed("cannot create a pseudo-terminal");
        return false;
    }
    ptyPath_ = path;
    slave_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (slave_ < 0 || ::tcgetattr(slave_, &settings) != 0) {
        *problem = failed(ptyPath_);
        return false;
    }
    // Raw, or the line discipline would echo requests back and mangle binary frames.
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, B38400);
    if (::tcsetattr(slave_, TCSANOW, &settings) != 0) {
        *problem = failed(ptyPath_);
        return false;
    }
    if (!newRtuContext()) {
        *problem = failed("modbus_new_rtu");
        return false;
    }
    print("pty: " + ptyPath_);
    if (!options_.alias.empty()) {
        aliasPath_ = driver::publishPortAlias(options_.alias, ptyPath_, problem);
        if (aliasPath_.empty())
            return false;
        print("alias: " + aliasPath_);
    }
    return true;
}

bool Server::newRtuContext() {
    if (rtu_)
        modbus_free(rtu_);
    rtu_ = modbus_new_rtu(ptyPath_.c_str(), 38400, 'N', 8, 2);
    return rtu_ && modbus_set_socket(rtu_, master_) == 0 &&
           modbus_set_slave(rtu_, options_.address) == 0;
}

bool Server::openTcp(std::string* problem) {
    const std::string where = options_.listen + ":" + std::to_string(*options_.tcpPort);
    tcp_ = modbus_new_tcp(options_.listen.c_str(), *options_.tcpPort);
    if (!tcp_) {
        *problem = failed("modbus_new_tcp");
        return false;
    }
    listen_ = modbus_tcp_listen(tcp_, 16);
    if (listen_ < 0) {
        *problem = failed("cannot listen on " + where);
        return false;
    }
    ::fcntl(listen_, F_SETFD, FD_CLOEXEC);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        *problem = failed("getsockname");
        return false;
    }
    print("tcp: " + options_.listen + ":" + std::to_string(ntohs(bound.sin_port)));
    return true;
}

bool Server::run(int stopFd, std::string* problem) {
    std::uint8_t frame[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        int highest = stopFd;
        for (const int fd : {stopFd, master_, listen_}) {
            if (fd >= 0) {
                FD_SET(fd, &readable);
                highest = std::max(highest, fd);
            }
        }
        for (const int fd : clients_) {
            FD_SET(fd, &readable);
            highest = std::max(highest, fd);
        }
        if (::select(highest + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            *problem = failed("select");
            return false;
        }
        if (FD_ISSET(stopFd, &readable))
            return true;
        if (master_ >= 0 && FD_ISSET(master_, &readable)) {
            // 0 is a frame for another unit, -1 a damaged one: a module stays silent to both.
            const int length = modbus_receive(rtu_, frame);
            if (length > 0) {
                answer(rtu_, Link::Rtu, {frame, static_cast<std::size_t>(length)});
            } else if (length == 0) {
                if (options_.trace)
                    print(clockStamp() + " rtu rx | unit " + std::to_string(frame[0]) +
                          ", not this module: no answer");
                // libmodbus would now skip the next frame as that unit's answer; on this
                // point-to-point link nobody answers, so the next frame is a request.
                if (!newRtuContext()) {
                    *problem = failed("modbus_new_rtu");
                    return false;
                }
            }
        }
        std::vector<int> closed;
        for (const int fd : clients_) {
            if (!FD_ISSET(fd, &readable))
                continue;
            modbus_set_socket(tcp_, fd);
            const int length = modbus_receive(tcp_, frame);
            if (length < 0)
                closed.push_back(fd);
            else if (length > 0)
                answer(tcp_, Link::Tcp, {frame, static_cast<std::size_t>(length)});
        }
        for (const int fd : closed) {
            ::close(fd);
            std::erase(clients_, fd);
        }
        if (listen_ >= 0 && FD_ISSET(listen_, &readable))
            acceptClient();
    }
}

void Server::acceptClient() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (fd >= FD_SETSIZE) {
        ::close(fd);
        return;
    }
    clients_.push_back(fd);
}

void Server::answer(modbus_t* context, Link link, std::span<const std::uint8_t> frame) {
    const int unit = unitOf(link, frame);
    const Request request = parseRequest(pduOf(link, frame));
    const bool broadcast = link == Link::Rtu && unit == 0;
    const bool mine = unit == options_.address;
    if (options_.trace) {
        std::string meaning = describeRequest(request);
        if (broadcast)
            meaning += ", broadcast: no answer";
        else if (!mine)
            meaning += ", not this module: no answer";
        print(traceLine(clockStamp(), link, true, frame, meaning));
    }
    if (!mine && !broadcast)
        return;

    const int delay = memory_.answerDelayMilliseconds();
    const auto exception = memory_.check(request);
    std::vector<std::uint16_t> read;
    if (!exception && isWrite(request)) {
        if (memory_.write(request.first, request.values))
            store();
    } else if (!exception) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        read = memory_.read(request.first, request.count, seconds);
    }
    if (broadcast)
        return;

    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::vector<std::uint8_t> pdu;
    if (exception) {
        pdu = exceptionPdu(request.function, *exception);
        modbus_reply_exception(context, frame.data(), static_cast<unsigned>(*exception));
    } else {
        pdu = answerPdu(request, read);
        std::copy(read.begin(), read.end(),
                  mapping_->tab_registers + (request.first - kFirstRegister));
        modbus_reply(context, frame.data(), static_cast<int>(frame.size()), mapping_);
    }
    if (options_.trace)
        print(traceLine(clockStamp(), link, false, answerFrame(link, frame, pdu),
                        describeAnswer(request, pdu)));
}

void Server::store() {
    if (options_.flash.empty())
        return;
    std::string problem;
    if (!saveFlash(options_.flash, memory_.configuration(), &problem))
        std::cerr << "vord-module-sim: cannot keep the configuration: " << problem << std::endl;
}

void Server::print(const std::string& line) {
    out_ << line << std::endl;
}

} // namespace simulator
