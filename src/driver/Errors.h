#pragma once
// The driver's failures: each a status of its own and one place that words it.

#include "com/Types.h"
#include "modbus/Frame.h"

#include <string>

namespace driver {

enum class DriverError {
    BadConnectionText = 1,
    BadAddress,
    BadArgument,
    NotConnected,
    CannotOpen,       // the link could not be opened: no such port, refused, unknown host
    LinkBroken,       // the link failed while in use
    NoAnswer,         // nothing within the answer timeout
    BadChecksum,      // the answer arrived damaged
    Exception,        // the module answered with a Modbus exception
    BadAnswer,        // an answer that does not fit the request
    IncompleteAnswer, // part of an answer within the answer timeout and the frame's own time
    LineBusy,         // bytes kept arriving before a request; nothing was sent
    TwoAnswers,       // RTU: a second, different frame of the unit came with its answer
    InUse,            // another VORD program holds the line (RTU) or the unit (TCP); nothing
                      // was sent. The reason is the holder: "vordctl apply, process 4242"
};

// Whether `error` is of the whole link, named without a module: its opening, and on a serial
// line another program holding it.
inline bool ofTheWholeLink(DriverError error, modbus::Framing framing) {
    return error == DriverError::CannotOpen ||
           (error == DriverError::InUse && framing == modbus::Framing::Rtu);
}

// The failure's status as IVexlon publishes it (device/Vexlon.h).
HRESULT statusOf(DriverError error);

// The failure as the operator reads it: `what` is the failing step, `where` names the module
// and the link, `reason` the system's or the bus's word for it. An empty `what` for the
// opening itself, which the failure names.
std::string describe(DriverError error, const std::string& what, const std::string& where,
                     const std::string& reason);

} // namespace driver
