#include "driver/ModbusLink.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace driver {

ModbusLink::ModbusLink(Link link, int address, int timeoutMilliseconds)
    : link_(std::move(link)), address_(address), timeoutMilliseconds_(timeoutMilliseconds) {}

ModbusLink::~ModbusLink() {
    close();
}

std::optional<LinkFailure> ModbusLink::open() {
    close();
    if (const auto* serial = std::get_if<SerialLink>(&link_))
        context_ = modbus_new_rtu(serial->device.c_str(), serial->baud, serial->parity,
                                  serial->dataBits, serial->stopBits);
    else
        context_ = modbus_new_tcp_pi(std::get<TcpLink>(link_).host.c_str(),
                                     std::get<TcpLink>(link_).port.c_str());
    if (!context_)
        return LinkFailure{DriverError::CannotOpen, std::strerror(errno)};
    setAddress(address_);
    setTimeout(timeoutMilliseconds_);
    if (modbus_connect(context_) != 0) {
        const int error = errno;
        modbus_free(context_);
        context_ = nullptr;
        return LinkFailure{DriverError::CannotOpen, modbus_strerror(error)};
    }
    open_ = true;
    return std::nullopt;
}

void ModbusLink::close() {
    if (context_) {
        if (open_)
            modbus_close(context_);
        modbus_free(context_);
    }
    context_ = nullptr;
    open_ = false;
}

void ModbusLink::setAddress(int address) {
    address_ = address;
    if (context_)
        modbus_set_slave(context_, address);
}

void ModbusLink::setTimeout(int milliseconds) {
    timeoutMilliseconds_ = milliseconds;
    if (context_)
        modbus_set_response_timeout(context_, static_cast<std::uint32_t>(milliseconds / 1000),
                                    static_cast<std::uint32_t>(milliseconds % 1000) * 1000);
}

LinkFailure ModbusLink::failureFromErrno() {
    const int error = errno;
    if (error == ETIMEDOUT) {
        modbus_flush(context_); // a late answer must not pass for the next one
        return {DriverError::NoAnswer, std::to_string(timeoutMilliseconds_) + " ms"};
    }
    if (error == EMBBADCRC) {
        modbus_flush(context_);
        return {DriverError::BadChecksum, modbus_strerror(error)};
    }
    if (error >= EMBXILFUN && error <= EMBXGTAR)
        return {DriverError::Exception, exceptionName(error - MODBUS_ENOBASE)};
    if (error == EMBBADDATA || error == EMBMDATA || error == EMBBADEXC || error == EMBUNKEXC ||
        error == EMBBADSLAVE) {
        modbus_flush(context_);
        return {DriverError::BadAnswer, modbus_strerror(error)};
    }
    // Anything else is the link itself; the next call opens it afresh.
    close();
    return {DriverError::LinkBroken, modbus_strerror(error)};
}

std::optional<LinkFailure> ModbusLink::readRegisters(int first, int count, std::uint16_t* values) {
    for (int done = 0; done < count;) {
        const int chunk = std::min(count - done, MODBUS_MAX_READ_REGISTERS);
        if (modbus_read_registers(context_, first + done, chunk, values + done) != chunk)
            return failureFromErrno();
        done += chunk;
    }
    return std::nullopt;
}

std::optional<LinkFailure> ModbusLink::writeRegisters(int first, int count,
                                                      const std::uint16_t* values) {
    for (int done = 0; done < count;) {
        const int chunk = std::min(count - done, MODBUS_MAX_WRITE_REGISTERS);
        if (modbus_write_registers(context_, first + done, chunk, values + done) != chunk)
            return failureFromErrno();
        done += chunk;
    }
    return std::nullopt;
}

} // namespace driver
