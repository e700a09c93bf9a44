#pragma once
// The module on its links: Modbus RTU on a pseudo-terminal and/or Modbus TCP, served from one
// select() loop. libmodbus does all framing on the wire.

#include "simulator/ModuleMemory.h"
#include "simulator/Options.h"
#include "simulator/Trace.h"

#include <chrono>
#include <modbus.h>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace simulator {

class Server {
public:
    Server(const Options& options, ModuleMemory& memory, std::ostream& out);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the links and prints where they are, then "ready".
    bool open(std::string* problem);
    // Serves until `stopFd` becomes readable.
    bool run(int stopFd, std::string* problem);

private:
    bool openPty(std::string* problem);
    bool openTcp(std::string* problem);
    bool newRtuContext();
    void acceptClient();
    void answer(modbus_t* context, Link link, std::span<const std::uint8_t> frame);
    void store();
    void print(const std::string& line);

    const Options& options_;
    ModuleMemory& memory_;
    std::ostream& out_;
    std::chrono::steady_clock::time_point started_;
    modbus_mapping_t* mapping_ = nullptr;
    modbus_t* rtu_ = nullptr;
    modbus_t* tcp_ = nullptr;
    int master_ = -1;
    int slave_ = -1; // kept open so that the master never sees a hang-up
    int listen_ = -1;
    std::vector<int> clients_;
    std::string ptyPath_;
    std::string aliasPath_;
};

} // namespace simulator
