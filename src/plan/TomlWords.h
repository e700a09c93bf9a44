#pragma once
// A cabinet file that is not TOML, told in the technician's words rather than the reader's.

#include <string>
#include <string_view>

namespace plan {

// "PATH:LINE: column COLUMN: what is wrong near 'TEXT'; what to do", from the TOML reader's own
// description of the fault and where it lies (LINE and COLUMN from 1; LINE 0 where none is
// known). Faults the reader words unlike any known one are "not valid TOML here".
std::string tomlSyntaxProblem(std::string_view path, std::string_view content,
                              std::string_view description, int line, int column);

} // namespace plan
