#pragma once
// A value, or the text of the problem that kept it from being made: what a parser or a step that
// can fail gives back, in place of an optional beside a problem written through a pointer.
//
//   com::Outcome<Link> parsed = parseConnection(text);
//   if (!parsed)
//       return fail(parsed.problem());
//   use(*parsed);
//
// A function that makes no value returns Outcome<void>: success, or the problem.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace com {

// The reason a step failed, worded for the reader: what, where and why, without a full stop.
struct Problem {
    std::string text;
};

inline Problem problem(std::string text) {
    return Problem{std::move(text)};
}

template <class T> class [[nodiscard]] Outcome {
public:
    // From anything a T is made of, as std::optional takes it.
    template <class U = T>
    requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Problem>)&&(
        !std::is_same_v<std::remove_cvref_t<U>, Outcome>)Outcome(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Outcome(Problem problem) : state_(std::in_place_index<1>, std::move(problem.text)) {}

    explicit operator bool() const { return state_.index() == 0; }

    T& operator*() & { return std::get<0>(state_); }
    const T& operator*() const& { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }

    // Only for an outcome that failed.
    const std::string& problem() const {
        assert(state_.index() == 1);
        return std::get<1>(state_);
    }

private:
    std::variant<T, std::string> state_;
};

template <> class [[nodiscard]] Outcome<void> {
public:
    Outcome() = default;
    Outcome(Problem problem) : problem_(std::move(problem.text)), failed_(true) {}

    explicit operator bool() const { return !failed_; }
    // Only for an outcome that failed.
    const std::string& problem() const {
        assert(failed_);
        return problem_;
    }

private:
    std::string problem_;
    bool failed_ = false;
};

} // namespace com
