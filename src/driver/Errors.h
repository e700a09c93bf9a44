#pragma once
// The driver's failures: each a status of its own and one place that words it.

#include "com/Types.h"
#include "modbus/Frame.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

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
    OtherMaster,      // RTU: another master's requests were heard; nothing was sent
    EchoMismatch,     // RTU: the request came back otherwise than it was sent; nothing taken
    OtherFraming,     // the peer answers in the other framing (RTU on tcp:, MBAP on rtutcp:);
                      // the reason is the whole text, which names the form to use
};

inline constexpr std::string_view kEchoMismatchText =
    "what came back differs from what was sent: another device drove the line (a collision) or "
    "the wiring is faulty";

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

// What was heard of another master on a line before anything was sent on it.
struct OtherMasterHeard {
    std::string line;       // as describeLink names it
    std::vector<int> units; // polled, ascending, each once
    long requests = 0;
    std::chrono::milliseconds heard{}; // how long the line was listened to
    // With no units: bursts of bytes that made no frame at `listenedAt`, such as another master
    // at another setting gives, "38400/8/2/N".
    long unframedBursts = 0;
    std::string listenedAt;
};

// "another master is polling units 3, 7 on /dev/ttyUSB0 (12 requests in 1000 ms); nothing was
// sent; ADVICE"; with no units, "another master is polling /dev/ttyUSB0 at another setting than
// 38400/8/2/N (9 bursts of bytes in 1000 ms made no frame at it); nothing was sent; ADVICE".
std::string otherMasterText(const OtherMasterHeard& heard, std::string_view advice);

// The driver's own advice after it, for the window's operator as for a command's.
inline constexpr std::string_view kOtherMasterAdvice =
    "stop it, or watch the bus with 'vordctl listen'";

} // namespace driver
