/*
 * Maps each DriverError to the IVexlon status a caller sees, and words the operator's message for
 * it. describe builds the text from three parts the caller supplies: the step that was running,
 * where it happened, and a reason whose meaning depends on the error, such as the waited time for
 * NoAnswer or the exception's name. otherMasterText words what was heard from another master on
 * the line.
 */
#include "driver/Errors.h"

#include "device/Vexlon.h"

namespace driver {

HRESULT statusOf(DriverError error) {
    switch (error) {
    case DriverError::BadConnectionText:
        return device::kVexlonBadConnectionText;
    case DriverError::BadAddress:
        return device::kVexlonBadAddress;
    case DriverError::BadArgument:
        return device::kVexlonBadArgument;
    case DriverError::NotConnected:
        return device::kVexlonNotConnected;
    case DriverError::CannotOpen:
        return device::kVexlonCannotOpen;
    case DriverError::LinkBroken:
        return device::kVexlonLinkBroken;
    case DriverError::NoAnswer:
        return device::kVexlonNoAnswer;
    case DriverError::BadChecksum:
        return device::kVexlonBadChecksum;
    case DriverError::Exception:
        return device::kVexlonException;
    case DriverError::BadAnswer:
        return device::kVexlonBadAnswer;
    case DriverError::IncompleteAnswer:
        return device::kVexlonIncompleteAnswer;
    case DriverError::LineBusy:
        return device::kVexlonLineBusy;
    case DriverError::TwoAnswers:
        return device::kVexlonTwoAnswers;
    // InUse shares CannotOpen's status, so a caller acting on the status cannot tell the two
    // apart; only the message differs.
    case DriverError::InUse:
        return device::kVexlonCannotOpen;
    case DriverError::OtherMaster:
        return device::kVexlonLineBusy; // as a line kept busy: nothing was sent
    case DriverError::EchoMismatch:
        return device::kVexlonEchoMismatch;
    case DriverError::OtherFraming:
        return device::kVexlonOtherFraming;
    }
    // Reached only for a value outside the enumerators, since every case returns.
    return E_UNEXPECTED;
}

std::string describe(DriverError error, const std::string& what, const std::string& where,
                     const std::string& reason) {
    // A step that is the opening itself goes unnamed: the failure says it.
    const std::string lead = what.empty() ? std::string() : what + ": ";
    switch (error) {
    case DriverError::BadConnectionText:
    case DriverError::BadAddress:
    case DriverError::BadArgument:
        // For these errors the reason is the whole message, after the step name.
        return lead + reason;
    case DriverError::NotConnected:
        return lead + "no link is set; connect to the module first";
    case DriverError::CannotOpen:
        // With no step, the sentence starts with a capital, as in "Cannot open COM3: ..."; with
        // one, it reads "<step>: cannot open COM3: ...".
        return (what.empty() ? "Cannot open " : lead + "cannot open ") + where + ": " + reason;
    case DriverError::LinkBroken:
        return lead + "the link to " + where + " broke (" + reason + ")";
    case DriverError::NoAnswer:
        // Here the reason is the time waited, already worded by the caller.
        return lead + where + " did not answer within " + reason;
    case DriverError::BadChecksum:
        return lead + "the answer of " + where + " arrived with a checksum error";
    case DriverError::Exception:
        return lead + where + " answered with the Modbus exception \"" + reason + "\"";
    case DriverError::BadAnswer:
        return lead + "the answer of " + where + " does not fit the request (" + reason + ")";
    case DriverError::IncompleteAnswer:
        return lead + where + " answered only " + reason;
    case DriverError::LineBusy:
        return lead + where + " kept sending for " + reason + "; nothing was sent";
    case DriverError::TwoAnswers:
        return lead + where +
               " answered twice with different frames: two modules may share the address, or "
               "the line echoes";
    case DriverError::InUse:
        return lead + where + " is in use by " + reason +
               "; nothing was sent; let it finish or stop it, then try again";
    case DriverError::OtherMaster:
        return lead + reason;
    case DriverError::EchoMismatch:
        return lead + where + ": " + std::string(kEchoMismatchText);
    case DriverError::OtherFraming:
        return lead + reason;
    }
    return lead + reason;
}

std::string otherMasterText(const OtherMasterHeard& heard, std::string_view advice) {
    // When no unit was recognised, the text speaks of a setting mismatch and counts unframed
    // bursts instead of requests.
    if (heard.units.empty()) {
        std::string text = "another master is polling " + heard.line + " at another setting than " +
                           heard.listenedAt + " (" + std::to_string(heard.unframedBursts) +
                           " bursts of bytes in " + std::to_string(heard.heard.count()) +
                           " ms made no frame at it); nothing was sent";
        return advice.empty() ? text : text + "; " + std::string(advice);
    }
    std::string text = "another master is polling ";
    text += heard.units.size() == 1 ? "unit " : "units ";
    // Units are joined with commas, so {3, 7} gives "units 3, 7".
    for (std::size_t i = 0; i < heard.units.size(); ++i)
        text += (i ? ", " : "") + std::to_string(heard.units[i]);
    // Singular or plural by count: 1 gives "1 request", 4 gives "4 requests".
    text += " on " + heard.line + " (" + std::to_string(heard.requests) +
            (heard.requests == 1 ? " request" : " requests") + " in " +
            std::to_string(heard.heard.count()) + " ms); nothing was sent";
    // Advice, when given, follows after "; " in both forms.
    if (!advice.empty())
        text += "; " + std::string(advice);
    return text;
}

} // namespace driver
