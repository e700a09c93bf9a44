#include "commission/Reconnect.h"

#include "driver/Connection.h"
#include "driver/ModbusLink.h"
#include "serial/PortAliases.h"

#include <algorithm>
#include <sys/stat.h>
#include <thread>

namespace commission {

namespace {

// Long enough for a gateway's TCP handshake on a busy machine; the look is only an opening.
constexpr int kLookTimeoutMilliseconds = 1000;

std::optional<std::string> liveAlias(const std::string& port) {
    int number = 0;
    if (!serial::isComName(port, &number))
        return std::nullopt;
    for (const serial::PortAlias& alias : serial::portAliases()) {
        int aliasNumber = 0;
        if (!alias.stale && serial::isComName(alias.name, &aliasNumber) && aliasNumber == number)
            return alias.target;
    }
    return std::nullopt;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string secondsText(std::chrono::milliseconds span) {
    const auto ms = span.count();
    return ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
}

} // namespace

PortWatch::PortWatch(std::string connection, ReconnectChoices choices)
    : connection_(std::move(connection)), choices_(choices) {
    const auto link = driver::parseConnection(connection_);
    if (!link)
        return;
    if (const auto* serialLink = std::get_if<driver::SerialLink>(&*link))
        port_ = serialLink->port;
    else
        endpoint_ = driver::describeLink(*link);
}

void PortWatch::opened() {
    if (opened_)
        return;
    opened_ = true;
    if (!port_.empty())
        aliasTo_ = liveAlias(port_);
}

// A COMn that was an alias is back only as that alias: the machine's own /dev/ttyS34, which the
// name falls back to once the stale alias is removed, is another port.
bool PortWatch::isBack() const {
    if (aliasTo_) {
        const auto target = liveAlias(port_);
        if (!target || !exists(*target))
            return false;
    } else if (!port_.empty() && !exists(serial::resolvePortName(port_))) {
        return false;
    }
    const auto link = driver::parseConnection(connection_);
    if (!link)
        return false;
    driver::ModbusLink look(*link, 1, kLookTimeoutMilliseconds);
    return !look.open();
}

PortWatch::Fate PortWatch::afterFailure(bool linkFailed, const std::function<bool()>& stop) {
    if (gone_)
        return Fate::Gone;
    if (!linkFailed || !opened_)
        return Fate::Stayed;
    const auto until = std::chrono::steady_clock::now() + choices_.within;
    for (;;) {
        // Stopped, the job tells its own ending; the port is not known to be gone.
        if (stop())
            return Fate::Stayed;
        if (isBack())
            return Fate::CameBack;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            break;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(choices_.every, until - now));
    }
    gone_ = true;
    return Fate::Gone;
}

std::string PortWatch::goneMessage(const std::string& tag, std::size_t notAsked) const {
    std::string port = portName();
    if (aliasTo_)
        port += " (was " + *aliasTo_ + ")";
    std::string message = port + " went away at module " + tag + "; " + std::to_string(notAsked) +
                          (notAsked == 1 ? " module" : " modules") + " not asked";
    if (choices_.within.count() > 0)
        message += " (waited " + secondsText(choices_.within) + " for it to come back)";
    return message;
}

std::string PortWatch::portName() const {
    return port_.empty() ? endpoint_ : port_;
}

std::string PortWatch::notAskedText() const {
    return "not asked: " + portName() + " went away";
}

} // namespace commission
