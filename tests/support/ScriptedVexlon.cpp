/*
 * Provides a fake IVexlon COM server for tests. Each instance acts on a Script shared with the
 * test: it notes every call in the log, counts calls per operation, and fails the calls the script
 * names. The registration puts a class factory behind kVexlonProgId. Each object the factory
 * creates gets a number and keeps its reference count in the script, so a test can see which
 * objects exist and whether COM was still set up at each final release. Reads come from the
 * script's blocks, and successful writes go to its writes.
 */
#include "ScriptedVexlon.h"

#include "com/Object.h"
#include "com/Utf.h"
#include "device/ByteArray.h"
#include "driver/Values.h"

namespace testing_support {

namespace {

constexpr CLSID kScriptedClsid = com::guid("{6A1E3C52-9B0D-4F7E-A1C2-3D4E5F607182}");

class ScriptedVexlon final : public com::SlotsOnlyDispatch<IVexlon> {
public:
    // Numbers start at 1 and count up across all objects of one script. The count starts at 1, for
    // the reference the factory holds.
    explicit ScriptedVexlon(std::shared_ptr<Script> script)
        : script_(std::move(script)), number_(++script_->created) {
        script_->references[number_] = 1;
        script_->note("create #" + std::to_string(number_));
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        // With withoutVexlon set, the object answers only as IUnknown and IDispatch.
        if (riid == IID_IUnknown || riid == IID_IDispatch ||
            (riid == IID_IVexlon && !script_->withoutVexlon)) {
            *object = static_cast<IVexlon*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++script_->references[number_]; }
    ULONG Release() override {
        // The count lives in the script under this object's number. At zero the entry is erased,
        // so any number left in references belongs to an object that is still alive.
        const ULONG left = --script_->references[number_];
        if (left == 0) {
            APTTYPE type;
            APTTYPEQUALIFIER qualifier;
            // CoGetApartmentType succeeds only while COM is initialized on this thread, so the
            // note records whether the last release came before or after COM was shut down.
            const bool up = SUCCEEDED(CoGetApartmentType(&type, &qualifier));
            script_->note("release #" + std::to_string(number_) +
                          (up ? " (services up)" : " (services down)"));
            script_->references.erase(number_);
            delete this;
        }
        return left;
    }

    HRESULT SetConnection(BSTR connection) override {
        return answer("SetConnection", com::utf8FromUtf16({connection ? connection : u"",
                                                           SysStringLen(connection)}));
    }
    HRESULT SetAddress(LONG address) override {
        return answer("SetAddress", std::to_string(address));
    }
    HRESULT SetTimeout(LONG milliseconds) override {
        return answer("SetTimeout", std::to_string(milliseconds));
    }
    // The value 1000 is written even when the scripted answer is a failure.
    HRESULT GetTimeout(LONG* milliseconds) override {
        *milliseconds = 1000;
        return answer("GetTimeout", "");
    }
    HRESULT ReadBlock(LONG block, LONG offset, LONG length, VARIANT* result) override {
        VariantInit(result);
        const HRESULT hr =
            answer("ReadBlock", std::to_string(block) + " " + std::to_string(offset) + " " +
                                    std::to_string(length));
        // A failed read returns before read_ changes, so GetValue keeps decoding the block read
        // before it.
        if (FAILED(hr))
            return hr;
        const std::vector<std::uint8_t>& bytes = script_->blocks[block];
        // Bytes past the end of the scripted block read as zero. For example, a 4-byte block read
        // at offset 2 with length 4 gives bytes 2 and 3, then two zeros.
        read_.assign(length, 0);
        for (LONG i = 0; i < length; ++i)
            if (offset + i < static_cast<LONG>(bytes.size()))
                read_[i] = bytes[offset + i];
        // With readAnswersNoArray set, the call succeeds but leaves the result VT_EMPTY.
        if (!script_->readAnswersNoArray) {
            com::SafeArray array = device::byteArray(VT_UI1, static_cast<ULONG>(length));
            device::copyBytes(array, read_);
            result->vt = VT_ARRAY | VT_UI1;
            result->parray = array.release();
        }
        return hr;
    }
    HRESULT GetValue(LONG offset, LONG kind, VARIANT* result) override {
        VariantInit(result);
        const HRESULT hr = answer("GetValue", std::to_string(offset) + " " + std::to_string(kind));
        // A valueOverride that returns true has filled the result itself, so decoding is skipped.
        if (FAILED(hr) || (script_->valueOverride && script_->valueOverride(offset, kind, result)))
            return hr;
        const int width = driver::valueWidth(kind);
        if (width == 0)
            return com::failWith(E_INVALIDARG, u"GetValue of an unknown kind");
        // The value must lie inside the block read last. With 6 bytes read, a kind 4 bytes wide
        // fits at offset 2 but not at offset 3.
        if (offset < 0 || offset + width > static_cast<LONG>(read_.size()))
            return com::failWith(E_INVALIDARG, u"GetValue beyond the bytes read");
        *result =
            driver::decodeValue(std::span(read_).subspan(static_cast<std::size_t>(offset)), kind);
        return hr;
    }
    HRESULT WriteBlock(LONG block, LONG offset, VARIANT data) override {
        WrittenBlock written{block, offset, VT_EMPTY, {}};
        if (data.vt & VT_ARRAY) {
            SafeArrayGetVartype(data.parray, &written.elementType);
            LONG lower = 0, upper = -1;
            SafeArrayGetLBound(data.parray, 1, &lower);
            SafeArrayGetUBound(data.parray, 1, &upper);
            for (LONG i = lower; i <= upper; ++i) {
                std::uint64_t element = 0; // room for an element of any kind the window might send
                SafeArrayGetElement(data.parray, &i, &element);
                // VT_I1 elements are sign-extended, so 0xFF is kept as -1; other types are taken
                // as read, so a VT_UI1 0xFF stays 255.
                written.elements.push_back(written.elementType == VT_I1
                                               ? static_cast<std::int8_t>(element)
                                               : static_cast<int>(element));
            }
            if (lower != 0)
                return com::failWith(E_INVALIDARG, u"array does not start at 0");
        }
        const HRESULT hr =
            answer("WriteBlock", std::to_string(block) + " " + std::to_string(offset) + " " +
                                     std::to_string(written.elements.size()));
        // Only writes whose scripted answer succeeds are kept in writes, while the log and the
        // call count see every one.
        if (SUCCEEDED(hr))
            script_->writes.push_back(std::move(written));
        return hr;
    }
    HRESULT Close() override { return answer("Close", ""); }

private:
    // The destructor is private, so the object is deleted only when Release reaches zero.
    ~ScriptedVexlon() = default;

    HRESULT answer(const std::string& operation, const std::string& arguments) {
        script_->note(operation + " #" + std::to_string(number_) +
                      (arguments.empty() ? "" : " " + arguments));
        // Calls are numbered per operation across all objects of the script. onCall 0 fails every
        // call; any other number fails only that call.
        const int call = ++script_->calls[operation];
        const auto failure = script_->failures.find(operation);
        if (failure == script_->failures.end() ||
            (failure->second.onCall != 0 && failure->second.onCall != call))
            return S_OK;
        // An empty description returns the bare status; otherwise failWith attaches the text.
        if (failure->second.description.empty())
            return failure->second.status;
        return com::failWith(failure->second.status, failure->second.description);
    }

    std::shared_ptr<Script> script_;
    int number_;
    std::vector<std::uint8_t> read_; // the block read last
};

class Factory final : public com::Object<IClassFactory> {
public:
    explicit Factory(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // A failing creationStatus stops creation before any object is made, so nothing is noted
        // in the log.
        if (FAILED(script_->creationStatus))
            return script_->creationStatus;
        auto* instance = new ScriptedVexlon(script_);
        // The new object starts with one reference. QueryInterface adds the caller's reference and
        // Release drops the first, so the caller ends up holding the only one. If QueryInterface
        // fails, the Release deletes the object.
        const HRESULT hr = instance->QueryInterface(riid, object);
        instance->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    std::shared_ptr<Script> script_;
};

} // namespace

// Gives the log lines that start with `operation` and a space; for example, "Close" matches every
// "Close #n". The space keeps one operation's name from matching a longer name that begins with
// it.
std::vector<std::string> Script::logOf(const std::string& operation) const {
    std::vector<std::string> lines;
    for (const std::string& line : log)
        if (line.rfind(operation + " ", 0) == 0)
            lines.push_back(line);
    return lines;
}

// The factory, and every object it creates, shares script_ with this registration.
ScriptedVexlonRegistration::ScriptedVexlonRegistration() : script_(std::make_shared<Script>()) {
    com::ComPtr<IClassFactory> factory = com::ComPtr<IClassFactory>::attach(new Factory(script_));
    registration_ = std::make_unique<com::ClassRegistration>(std::u16string(kVexlonProgId),
                                                             kScriptedClsid, factory.get());
}

ScriptedVexlonRegistration::~ScriptedVexlonRegistration() = default;

} // namespace testing_support
