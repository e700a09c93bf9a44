#pragma once
// A file's bytes as a string, and back, for tests that prepare or check files.

#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void writeText(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

} // namespace testing_support
