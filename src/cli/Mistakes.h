#pragma once
// How vord, vordctl and vord-module-sim word a command line they cannot run: one wording for all.

#include <string>
#include <string_view>

namespace cli {

namespace detail {
inline std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}
} // namespace detail

inline std::string unknownOption(std::string_view name) {
    return "unknown option " + detail::quoted(name);
}

inline std::string needsValue(std::string_view name) {
    return "option " + detail::quoted(name) + " needs a value";
}

inline std::string takesNoValue(std::string_view name) {
    return "option " + detail::quoted(name) + " takes no value";
}

inline std::string unexpectedArgument(std::string_view argument) {
    return "unexpected argument " + detail::quoted(argument);
}

// A value outside the option's rule: "option '--tcp' takes a port from 0 to 65535, not 'x'".
inline std::string refusedValue(std::string_view name, std::string_view takes,
                                std::string_view value) {
    return "option " + detail::quoted(name) + " takes " + std::string(takes) + ", not " +
           detail::quoted(value);
}

// A value its rule refuses with a reason of its own.
inline std::string refusedValueBecause(std::string_view name, std::string_view value,
                                       std::string_view reason) {
    return "option " + detail::quoted(name) + ": " + detail::quoted(value) + ": " +
           std::string(reason);
}

inline std::string needsOption(std::string_view name, std::string_view other) {
    return "option " + detail::quoted(name) + " needs " + detail::quoted(other);
}

// Two ways of saying one thing: "option '-c' cannot go with a cabinet file".
inline std::string cannotGoWith(std::string_view name, std::string_view other) {
    return "option " + detail::quoted(name) + " cannot go with " + std::string(other);
}

// The whole text for standard error, ending in the pointer to the program's help.
inline std::string mistakeText(std::string_view program, std::string_view mistake) {
    return std::string(program) + ": " + std::string(mistake) + "\nTry '" + std::string(program) +
           " --help'.\n";
}

} // namespace cli
