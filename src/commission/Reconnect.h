#pragma once
// A bus's port that goes away in the middle of a job (an adapter pulled, a gateway rebooted):
// told from a module's own failure, waited for to come back, and otherwise named once for the
// whole bus, as the technician gave it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace commission {

// Long enough for a USB adapter pulled and pushed back in: the kernel and udev make its node
// again within a few seconds, and the hand that replugs it takes longer; short enough that a
// bus that is gone does not hold the job's other results for long.
inline constexpr std::chrono::seconds kDefaultReconnect{20};
inline constexpr int kLongestReconnectSeconds = 3600;

// Every job's choice: how long a port that went away is waited for; zero: not at all.
struct ReconnectChoices {
    std::chrono::milliseconds within = kDefaultReconnect;
    // How often the port is looked for meanwhile.
    std::chrono::milliseconds every{100};
};

// One bus's link for one job, on the bus's own thread.
class PortWatch {
public:
    PortWatch(std::string connection, ReconnectChoices choices);

    // The link was opened: from now on a failure of the link itself is the port going away.
    // Notes where a COMn alias leads, for the message and for its return.
    void opened();

    enum class Fate {
        Stayed,   // the failure is the module's (the port is there), or the job was stopped
        CameBack, // it went away and is back: make the module anew and ask it again
        Gone,     // it went away and did not come back within the wait
    };
    // After a module's step failed; `linkFailed` whether the driver said the link itself could
    // not be opened or broke. Waits, `stop` asked between looks.
    Fate afterFailure(bool linkFailed, const std::function<bool()>& stop);

    // "COM35 (was /dev/pts/4) went away at module X3; 6 modules not asked (waited 20 s for it
    // to come back)".
    std::string goneMessage(const std::string& tag, std::size_t notAsked) const;

    // What a module's row says when the port went away before its turn: "not asked: COM35 went
    // away".
    std::string notAskedText() const;

    // Whether the port has been found gone for good; the bus asks no module after that.
    bool gone() const { return gone_; }

private:
    bool isBack() const;
    std::string portName() const;

    std::string connection_;
    ReconnectChoices choices_;
    bool opened_ = false;
    bool gone_ = false;
    std::string port_;                   // as the technician gave it: "COM35", "/dev/ttyUSB0"
    std::optional<std::string> aliasTo_; // where a COMn alias led when the link was opened
    std::string endpoint_;               // a TCP link's "host:port"
};

} // namespace commission
