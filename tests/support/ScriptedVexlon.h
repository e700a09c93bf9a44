#pragma once
// A driver component for tests: it is registered under the driver's ProgID, records every call
// it receives, and fails where the test script says so.

#include "com/Services.h"
#include "device/Vexlon.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct ScriptedFailure {
    HRESULT status;
    std::u16string description; // empty: no error information is set
    int onCall = 0;             // fail only the n-th call of the operation (1-based); 0: every one
};

// What WriteBlock was handed: the array's element kind and its elements.
struct WrittenBlock {
    LONG block;
    LONG offset;
    VARTYPE elementType;
    std::vector<int> elements;
};

// What every instance made by one registration shares: the script and the record.
struct Script {
    // Operation name ("SetConnection", "SetAddress", ...) to the failure it returns.
    std::map<std::string, ScriptedFailure> failures;
    HRESULT creationStatus = S_OK; // what the class factory answers
    bool withoutVexlon = false;    // instances answer only IUnknown and IDispatch

    // The module's blocks as bytes. ReadBlock answers an array of the bytes asked for (unless
    // readAnswersNoArray) and GetValue decodes the kind asked for from them, little-endian.
    std::map<LONG, std::vector<std::uint8_t>> blocks;
    bool readAnswersNoArray = false;
    // When set and it returns true, it has put GetValue's answer into the variant instead.
    std::function<bool(LONG offset, LONG kind, VARIANT* result)> valueOverride;
    std::vector<WrittenBlock> writes;

    // One line per event, e.g. "create #1", "SetConnection #1 serialPort:COM3/38400/8/2",
    // "SetAddress #1 1", "release #1 (services up)".
    std::vector<std::string> log;
    std::map<int, ULONG> references; // live instances by number
    int created = 0;

    std::map<std::string, int> calls; // how often each operation was called

    void note(std::string line) { log.push_back(std::move(line)); }
    // The log lines of one operation, e.g. every "GetValue #1 ...".
    std::vector<std::string> logOf(const std::string& operation) const;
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

} // namespace testing_support
