#include "driver/Errors.h"

namespace driver {

HRESULT statusOf(DriverError error) {
    return hresultFromBits(0x80040200u + static_cast<std::uint32_t>(error));
}

namespace {

const char* exceptionWords(int code) {
    switch (code) {
    case 1:
        return "illegal function";
    case 2:
        return "illegal data address";
    case 3:
        return "illegal data value";
    case 4:
        return "server device failure";
    case 5:
        return "acknowledge";
    case 6:
        return "server device busy";
    case 7:
        return "negative acknowledge";
    case 8:
        return "memory parity error";
    case 10:
        return "gateway path unavailable";
    case 11:
        return "gateway target device failed to respond";
    }
    return nullptr;
}

} // namespace

void appendExceptionName(std::string& out, int code) {
    if (const char* words = exceptionWords(code)) {
        out += words;
    } else {
        out += "exception ";
        out += std::to_string(code);
    }
}

std::string exceptionName(int code) {
    std::string name;
    appendExceptionName(name, code);
    return name;
}

std::string describe(DriverError error, const std::string& what, const std::string& where,
                     const std::string& reason) {
    switch (error) {
    case DriverError::BadConnectionText:
    case DriverError::BadAddress:
    case DriverError::BadArgument:
        return what + ": " + reason;
    case DriverError::NotConnected:
        return what + ": no link is set; SetConnection comes first";
    case DriverError::CannotOpen:
        return what + ": cannot open " + where + ": " + reason;
    case DriverError::LinkBroken:
        return what + ": the link to " + where + " broke (" + reason + ")";
    case DriverError::NoAnswer:
        return what + ": " + where + " did not answer within " + reason;
    case DriverError::BadChecksum:
        return what + ": the answer of " + where + " arrived with a checksum error";
    case DriverError::Exception:
        return what + ": " + where + " answered with the Modbus exception \"" + reason + "\"";
    case DriverError::BadAnswer:
        return what + ": the answer of " + where + " does not fit the request (" + reason + ")";
    case DriverError::IncompleteAnswer:
        return what + ": " + where + " answered only " + reason;
    case DriverError::LineBusy:
        return what + ": " + where + " kept sending for " + reason +
               " after a failed exchange; nothing was sent";
    }
    return what + ": " + reason;
}

} // namespace driver
