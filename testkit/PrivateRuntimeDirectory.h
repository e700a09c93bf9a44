#pragma once
// A runtime directory of the test's own while it lasts, so that port aliases and locks never
// touch the user's.

#include "TempDir.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace testing_support {

class PrivateRuntimeDirectory {
public:
    PrivateRuntimeDirectory() {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            previous_ = old;
        ::setenv("XDG_RUNTIME_DIR", directory_.path().c_str(), 1);
    }
    ~PrivateRuntimeDirectory() {
        if (previous_)
            ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    PrivateRuntimeDirectory(const PrivateRuntimeDirectory&) = delete;
    PrivateRuntimeDirectory& operator=(const PrivateRuntimeDirectory&) = delete;

    const std::string& path() const { return directory_.path(); }

private:
    TempDir directory_;
    std::optional<std::string> previous_;
};

} // namespace testing_support
