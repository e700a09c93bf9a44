#pragma once
// One Modbus link, RTU or TCP, through libmodbus: open, close, read and write registers.

#include "driver/Connection.h"
#include "driver/Errors.h"

#include <cstdint>
#include <optional>
#include <string>

struct _modbus;

namespace driver {

struct LinkFailure {
    DriverError error;
    std::string reason;
};

class ModbusLink {
public:
    ModbusLink(Link link, int address, int timeoutMilliseconds);
    ~ModbusLink();
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    std::optional<LinkFailure> open();
    void close();
    bool isOpen() const { return open_; }

    void setAddress(int address);
    void setTimeout(int milliseconds);
    const Link& link() const { return link_; }

    // Function 03, split into requests of at most 125 registers.
    std::optional<LinkFailure> readRegisters(int first, int count, std::uint16_t* values);
    // Function 16, split into requests of at most 123 registers.
    std::optional<LinkFailure> writeRegisters(int first, int count, const std::uint16_t* values);

private:
    LinkFailure failureFromErrno();

    Link link_;
    int address_;
    int timeoutMilliseconds_;
    _modbus* context_ = nullptr;
    bool open_ = false;
};

} // namespace driver
