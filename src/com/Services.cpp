/*
 * Implements, inside the process, the apartment, class-registry and error-information services.
 * Apartment state is a per-thread count and model, so each thread initialises itself; the registry
 * is one mutex-guarded static shared by all threads, holding ProgID names and class objects keyed
 * by cookie. CoCreateInstance needs an initialised thread, finds a class object, asks it for
 * IClassFactory and lets the factory make the object. Error information lives in a per-thread slot
 * that SetErrorInfo fills and GetErrorInfo empties; failWith builds and stores a record in one
 * call.
 */
#include "com/Services.h"
#include "com/Object.h"

#include <map>
#include <mutex>
#include <vector>

// ---- Apartments.

namespace {

struct Apartment {
    int initialisations = 0;
    DWORD model = COINIT_APARTMENTTHREADED;
};

thread_local Apartment apartment;

} // namespace

HRESULT CoInitializeEx(void* /*reserved*/, DWORD model) {
    // Only the two model bits are compared with an earlier call; other bits in model are ignored.
    const DWORD threading = model & (COINIT_APARTMENTTHREADED | COINIT_MULTITHREADED);
    // A later initialisation must use the first one's model: a multithreaded call after an
    // apartment-threaded one returns RPC_E_CHANGED_MODE and is not counted.
    if (apartment.initialisations > 0) {
        if (apartment.model != threading)
            return RPC_E_CHANGED_MODE;
        ++apartment.initialisations;
        return S_FALSE;
    }
    apartment.model = threading;
    apartment.initialisations = 1;
    return S_OK;
}

HRESULT CoInitialize(void* reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

// Extra calls stop at zero instead of going negative; the model stays until the next first
// initialisation replaces it.
void CoUninitialize() {
    if (apartment.initialisations > 0)
        --apartment.initialisations;
}

HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier) {
    if (!type || !qualifier)
        return E_INVALIDARG;
    *qualifier = APTTYPEQUALIFIER_NONE;
    // An uninitialised thread reports APTTYPE_CURRENT along with CO_E_NOTINITIALIZED.
    if (apartment.initialisations == 0) {
        *type = APTTYPE_CURRENT;
        return CO_E_NOTINITIALIZED;
    }
    *type = apartment.model == COINIT_MULTITHREADED ? APTTYPE_MTA : APTTYPE_STA;
    return S_OK;
}

// ---- The class registry: ProgIDs and running class objects, shared by the process.

namespace {

struct ClassObject {
    CLSID clsid;
    com::ComPtr<IUnknown> object;
    // The CLSCTX bits the object was registered for; a creation matches when it shares any of
    // them.
    DWORD context;
};

struct Registry {
    std::mutex lock;
    std::map<std::u16string, CLSID> progIds;
    std::map<DWORD, ClassObject> classObjects;
    // Cookies start at 1 and only count up, so 0 can mean no registration, which
    // ClassRegistration's destructor relies on.
    DWORD nextCookie = 1;
};

Registry& registry() {
    // Built on first use, so the registry exists before any registration whatever the order of
    // static initialisation.
    static Registry instance;
    return instance;
}

bool initialised() {
    return apartment.initialisations > 0;
}

} // namespace

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    if (!progId || !clsid)
        return E_INVALIDARG;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    // Names match exactly, case included, as the map compares the stored strings.
    const auto found = r.progIds.find(progId);
    if (found == r.progIds.end()) {
        *clsid = GUID_NULL;
        return CO_E_CLASSSTRING;
    }
    *clsid = found->second;
    return S_OK;
}

// Flags are ignored: each registration may serve any number of creations until revoked. The
// registry keeps its own reference to classObject.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD /*flags*/,
                              DWORD* cookie) {
    if (!classObject || !cookie)
        return E_INVALIDARG;
    *cookie = 0;
    if (!initialised())
        return CO_E_NOTINITIALIZED;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    *cookie = r.nextCookie++;
    r.classObjects.emplace(*cookie,
                           ClassObject{clsid, com::ComPtr<IUnknown>(classObject), context});
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
    com::ComPtr<IUnknown> released; // let go outside the lock: a Release may reach the registry
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    const auto found = r.classObjects.find(cookie);
    if (found == r.classObjects.end())
        return E_INVALIDARG;
    // Moving the reference out leaves its Release to the destructor of released, which runs after
    // guard's because released was declared first.
    released = std::move(found->second.object);
    r.classObjects.erase(found);
    return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!initialised())
        return CO_E_NOTINITIALIZED;
    com::ComPtr<IUnknown> classObject;
    {
        Registry& r = registry();
        std::lock_guard guard(r.lock);
        // The map iterates in cookie order, so the oldest matching registration wins; CLSCTX_ALL
        // shares a bit with every registration.
        for (const auto& [cookie, entry] : r.classObjects) {
            if (entry.clsid == clsid && (entry.context & context)) {
                // Copying adds a reference, so the class object stays alive after the lock is
                // dropped even if another thread revokes it.
                classObject = entry.object;
                break;
            }
        }
    }
    if (!classObject)
        return REGDB_E_CLASSNOTREG;
    com::ComPtr<IClassFactory> factory;
    if (const HRESULT hr = classObject->QueryInterface(IID_IClassFactory, factory.putVoid());
        FAILED(hr))
        return hr;
    // Aggregation and the requested interface are left for the factory to check.
    return factory->CreateInstance(outer, riid, object);
}

namespace com {

HRESULT registerProgID(std::u16string progId, REFCLSID clsid) {
    if (progId.empty())
        return E_INVALIDARG;
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.progIds[std::move(progId)] = clsid;
    return S_OK;
}

HRESULT unregisterProgID(const std::u16string& progId) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    // erase on a map returns 1 or 0, so an unknown name gives E_INVALIDARG.
    return r.progIds.erase(progId) ? S_OK : E_INVALIDARG;
}

ClassRegistration::ClassRegistration(std::u16string progId, REFCLSID clsid, IClassFactory* factory,
                                     DWORD context)
    : progId_(std::move(progId)) {
    // The name is entered whatever happens, as an installation would; creating the class
    // then fails with the class object's status.
    const HRESULT named = registerProgID(progId_, clsid);
    // On failure cookie_ stays 0, from its initialiser or from the write of 0, so the destructor
    // revokes nothing.
    status_ = CoRegisterClassObject(clsid, factory, context, REGCLS_MULTIPLEUSE, &cookie_);
    // A class object failure takes precedence; otherwise status_ is the name's status,
    // E_INVALIDARG for an empty ProgID.
    if (SUCCEEDED(status_))
        status_ = named;
}

ClassRegistration::~ClassRegistration() {
    // Removes the name whatever it now maps to, including an entry that a later registration of
    // the same ProgID made.
    unregisterProgID(progId_);
    if (cookie_)
        CoRevokeClassObject(cookie_);
}

} // namespace com

// ---- Error information.

namespace {

// Both error interfaces share one count: each AddRef and Release forwards to the Object base, so a
// reference taken through one interface may be released through the other.
class ErrorInfo final : public com::Object<IErrorInfo>, public ICreateErrorInfo {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object)
            return E_POINTER;
        // IUnknown is answered with the IErrorInfo base, so every IUnknown query returns the same
        // pointer.
        if (riid == IID_IUnknown || riid == IID_IErrorInfo)
            *object = static_cast<IErrorInfo*>(this);
        else if (riid == IID_ICreateErrorInfo)
            *object = static_cast<ICreateErrorInfo*>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        com::Object<IErrorInfo>::AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return com::Object<IErrorInfo>::AddRef(); }
    ULONG Release() override { return com::Object<IErrorInfo>::Release(); }

    HRESULT GetGUID(GUID* guid) override { return give(guid, guid_); }
    HRESULT GetSource(BSTR* source) override { return give(source, source_); }
    HRESULT GetDescription(BSTR* description) override { return give(description, description_); }
    HRESULT GetHelpFile(BSTR* helpFile) override { return give(helpFile, helpFile_); }
    HRESULT GetHelpContext(DWORD* helpContext) override { return give(helpContext, helpContext_); }

    HRESULT SetGUID(REFGUID guid) override { return take(guid_, guid); }
    HRESULT SetSource(LPOLESTR source) override { return take(source_, text(source)); }
    HRESULT SetDescription(LPOLESTR description) override {
        return take(description_, text(description));
    }
    HRESULT SetHelpFile(LPOLESTR helpFile) override { return take(helpFile_, text(helpFile)); }
    HRESULT SetHelpContext(DWORD helpContext) override { return take(helpContext_, helpContext); }

private:
    // A null string is stored as empty.
    static std::u16string text(LPCOLESTR s) { return s ? std::u16string(s) : std::u16string(); }

    template <class T> static HRESULT take(T& field, const T& value) {
        field = value;
        return S_OK;
    }
    template <class T> static HRESULT give(T* out, const T& value) {
        if (!out)
            return E_POINTER;
        *out = value;
        return S_OK;
    }
    // Each call allocates a new BSTR for the caller to free; an empty field gives an empty BSTR,
    // not null.
    static HRESULT give(BSTR* out, const std::u16string& value) {
        if (!out)
            return E_POINTER;
        *out = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    GUID guid_ = GUID_NULL;
    std::u16string source_, description_, helpFile_;
    DWORD helpContext_ = 0;
};

// A ComPtr, so replacing or clearing the slot releases the record it held.
thread_local com::ComPtr<IErrorInfo> threadErrorInfo;

} // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
    if (!info)
        return E_POINTER;
    auto* created = new ErrorInfo;
    *info = created; // the creation's reference goes to the caller
    return S_OK;
}

HRESULT SetErrorInfo(ULONG /*reserved*/, IErrorInfo* info) {
    // Adds a reference to info and releases the previous record; a null info clears the slot.
    threadErrorInfo = com::ComPtr<IErrorInfo>(info);
    return S_OK;
}

HRESULT GetErrorInfo(ULONG /*reserved*/, IErrorInfo** info) {
    if (!info)
        return E_POINTER;
    *info = threadErrorInfo.detach();
    return *info ? S_OK : S_FALSE;
}

namespace com {

HRESULT failWith(HRESULT status, const std::u16string& description, REFGUID source) {
    ComPtr<ICreateErrorInfo> created;
    if (SUCCEEDED(CreateErrorInfo(created.put()))) {
        // SetDescription takes a non-const pointer, which the local copy supplies.
        std::u16string copy = description;
        created->SetGUID(source);
        created->SetDescription(copy.data());
        ComPtr<IErrorInfo> info;
        // If any step fails, the thread's earlier record stays in place and status is still
        // returned.
        if (SUCCEEDED(created->QueryInterface(IID_IErrorInfo, info.putVoid())))
            SetErrorInfo(0, info.get());
    }
    return status;
}

} // namespace com
