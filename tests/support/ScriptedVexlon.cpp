#include "ScriptedVexlon.h"

#include "com/Object.h"

#include <QString>

namespace testing_support {

namespace {

constexpr CLSID kScriptedClsid = com::guid("{6A1E3C52-9B0D-4F7E-A1C2-3D4E5F607182}");

class ScriptedVexlon final : public IVexlon {
public:
    explicit ScriptedVexlon(std::shared_ptr<Script> script)
        : script_(std::move(script)), number_(++script_->created) {
        script_->references[number_] = 1;
        script_->note("create #" + std::to_string(number_));
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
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
        const ULONG left = --script_->references[number_];
        if (left == 0) {
            APTTYPE type;
            APTTYPEQUALIFIER qualifier;
            const bool up = SUCCEEDED(CoGetApartmentType(&type, &qualifier));
            script_->note("release #" + std::to_string(number_) +
                          (up ? " (services up)" : " (services down)"));
            script_->references.erase(number_);
            delete this;
        }
        return left;
    }

    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

    HRESULT SetConnection(BSTR connection) override {
        return answer("SetConnection", utf8({connection ? connection : u"",
                                             SysStringLen(connection)}));
    }
    HRESULT SetAddress(LONG address) override {
        return answer("SetAddress", std::to_string(address));
    }
    HRESULT SetTimeout(LONG milliseconds) override {
        return answer("SetTimeout", std::to_string(milliseconds));
    }
    HRESULT GetTimeout(LONG* milliseconds) override {
        *milliseconds = 1000;
        return answer("GetTimeout", "");
    }
    HRESULT ReadBlock(LONG block, LONG offset, LONG length, VARIANT* result) override {
        VariantInit(result);
        return answer("ReadBlock", std::to_string(block) + " " + std::to_string(offset) + " " +
                                       std::to_string(length));
    }
    HRESULT GetValue(LONG offset, LONG kind, VARIANT* result) override {
        VariantInit(result);
        return answer("GetValue", std::to_string(offset) + " " + std::to_string(kind));
    }
    HRESULT WriteBlock(LONG block, LONG offset, VARIANT) override {
        return answer("WriteBlock", std::to_string(block) + " " + std::to_string(offset));
    }
    HRESULT Close() override { return answer("Close", ""); }

private:
    ~ScriptedVexlon() = default;

    HRESULT answer(const std::string& operation, const std::string& arguments) {
        script_->note(operation + " #" + std::to_string(number_) +
                      (arguments.empty() ? "" : " " + arguments));
        const auto failure = script_->failures.find(operation);
        if (failure == script_->failures.end())
            return S_OK;
        if (failure->second.description.empty())
            return failure->second.status;
        return com::failWith(failure->second.status, failure->second.description);
    }

    std::shared_ptr<Script> script_;
    int number_;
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
        if (FAILED(script_->creationStatus))
            return script_->creationStatus;
        auto* instance = new ScriptedVexlon(script_);
        const HRESULT hr = instance->QueryInterface(riid, object);
        instance->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    std::shared_ptr<Script> script_;
};

} // namespace

std::string utf8(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

ScriptedVexlonRegistration::ScriptedVexlonRegistration() : script_(std::make_shared<Script>()) {
    com::ComPtr<IClassFactory> factory = com::ComPtr<IClassFactory>::attach(new Factory(script_));
    registration_ = std::make_unique<com::ClassRegistration>(std::u16string(kVexlonProgId),
                                                             kScriptedClsid, factory.get());
}

ScriptedVexlonRegistration::~ScriptedVexlonRegistration() = default;

} // namespace testing_support
