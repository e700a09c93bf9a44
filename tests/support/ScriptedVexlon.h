#pragma once
// A driver component for tests: it is registered under the driver's ProgID, records every call
// it receives, and fails where the test script says so.

#include "com/Services.h"
#include "device/Vexlon.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct ScriptedFailure {
    HRESULT status;
    std::u16string description; // empty: no error information is set
};

// What every instance made by one registration shares: the script and the record.
struct Script {
    // Operation name ("SetConnection", "SetAddress", ...) to the failure it returns.
    std::map<std::string, ScriptedFailure> failures;
    HRESULT creationStatus = S_OK; // what the class factory answers
    bool withoutVexlon = false;    // instances answer only IUnknown and IDispatch

    // One line per event, e.g. "create #1", "SetConnection #1 serialPort:COM3/38400/8/2",
    // "SetAddress #1 1", "release #1 (services up)".
    std::vector<std::string> log;
    std::map<int, ULONG> references; // live instances by number
    int created = 0;

    void note(std::string line) { log.push_back(std::move(line)); }
};

// Registers the scripted class under the driver's ProgID for as long as it lives. The calling
// thread must have initialised the component services.
class ScriptedVexlonRegistration {
public:
    ScriptedVexlonRegistration();
    ~ScriptedVexlonRegistration();

    Script& script() { return *script_; }

private:
    std::shared_ptr<Script> script_;
    std::unique_ptr<com::ClassRegistration> registration_;
};

std::string utf8(std::u16string_view text);

} // namespace testing_support
