#pragma once
// Apartments, the class registry, object creation and per-thread error information.

#include "com/ComPtr.h"

#include <string>

// ---- Apartments: one initialisation count per thread, in one model.
enum APTTYPE { APTTYPE_CURRENT = -1, APTTYPE_STA = 0, APTTYPE_MTA = 1 };
enum APTTYPEQUALIFIER { APTTYPEQUALIFIER_NONE = 0 };

// S_OK on the thread's first call, S_FALSE on a further one in the same model,
// RPC_E_CHANGED_MODE for another model. Each success is paired with one CoUninitialize.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD model);
void CoUninitialize();
HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier);

// ---- Classes. The registry is this process's: components register a ProgID and a class
// object here instead of in a system database.
inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags,
                              DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         void** object);

namespace com {

// Enters a ProgID into the registry; a later entry for the same ProgID replaces it.
HRESULT registerProgID(std::u16string progId, REFCLSID clsid);
HRESULT unregisterProgID(const std::u16string& progId);

// A class made creatable for as long as this object lives: the ProgID entry and the class
// object. The class object needs an initialised thread, as CoRegisterClassObject does.
class ClassRegistration {
public:
    ClassRegistration(std::u16string progId, REFCLSID clsid, IClassFactory* factory,
                      DWORD context = CLSCTX_INPROC_SERVER);
    ~ClassRegistration();
    ClassRegistration(const ClassRegistration&) = delete;
    ClassRegistration& operator=(const ClassRegistration&) = delete;

    HRESULT status() const { return status_; }

private:
    std::u16string progId_;
    DWORD cookie_ = 0;
    HRESULT status_;
};

} // namespace com

// ---- Error information: one slot per thread, taken once by GetErrorInfo.
HRESULT CreateErrorInfo(ICreateErrorInfo** info);
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info); // S_FALSE and null when there is none

namespace com {

// The system's message text for a status, worded and ended as the platform writes it
// (most end in a line break); empty for a status it has no text for.
std::u16string systemMessage(HRESULT status);

// Sets error information with this description on the calling thread and returns `status`,
// the usual last step of a component's failing operation.
HRESULT failWith(HRESULT status, const std::u16string& description, REFGUID source = GUID_NULL);

} // namespace com
