#pragma once
// What a rule or helper that throws text::Failure says, for tests that compare messages.

#include "text/Failure.h"

#include <optional>
#include <string>

namespace testing_support {

// The message of the Failure that `call` throws; nothing when it returns normally.
template <class Call> std::optional<std::u16string> failureOf(Call&& call) {
    try {
        call();
    } catch (const text::Failure& failure) {
        return failure.message();
    }
    return std::nullopt;
}

} // namespace testing_support
