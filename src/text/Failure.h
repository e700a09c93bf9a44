#pragma once
// The one error type of the program: it carries a failure's message to the event loop, which
// shows it. Every rule, helper and handler that fails throws it.

#include <exception>
#include <string>

namespace text {

class Failure : public std::exception {
public:
    explicit Failure(std::u16string message) : message_(std::move(message)) {}
    const std::u16string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return "VORD failure"; }

private:
    std::u16string message_;
};

} // namespace text
