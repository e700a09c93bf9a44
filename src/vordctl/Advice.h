#pragma once
// What vordctl tells the technician to do next, in the words of its own commands.

#include <string_view>

namespace vordctl {

// After the message of a module that did not answer.
inline constexpr std::u16string_view kSilenceAdvice =
    u"check the module's address, its line settings and the wiring, or look for it with "
    u"'vordctl scan'";

// After the message of a line that another master polls: nothing was sent on it.
inline constexpr std::string_view kOtherMasterAdvice =
    "stop it, or watch the bus with 'vordctl listen'";

} // namespace vordctl
