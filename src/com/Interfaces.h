/*
 * Declares the abstract interfaces of the object model as structs of pure virtual functions, each
 * followed by its identifier constant, built by com::guid at compile time. IDispatch,
 * IClassFactory, IErrorInfo and ICreateErrorInfo all derive from IUnknown, so each is counted
 * through AddRef and Release and reached from another through QueryInterface with these
 * identifiers. DISPPARAMS and EXCEPINFO are the argument and exception records passed to
 * IDispatch::Invoke.
 */
#pragma once
// The interfaces of the component object services that this program and its driver use.

#include "com/Automation.h"
#include "com/Guid.h"

// Interfaces are destroyed through Release only, never through a pointer to the interface.
struct IUnknown {
    // On success stores a pointer that carries an added reference, which the caller must release;
    // on failure the ErrorInfo implementation stores null.
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
inline constexpr IID IID_IUnknown = com::guid("{00000000-0000-0000-C000-000000000046}");

struct ITypeInfo; // never handed out by this layer's components

struct DISPPARAMS {
    // Holds cArgs arguments, of which cNamedArgs are named by the identifiers in
    // rgdispidNamedArgs.
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    // Lets the callee leave the record to be filled in later; the caller invokes it with this
    // record.
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID member, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;

protected:
    ~IDispatch() = default;
};
inline constexpr IID IID_IDispatch = com::guid("{00020400-0000-0000-C000-000000000046}");

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};
inline constexpr IID IID_IClassFactory = com::guid("{00000001-0000-0000-C000-000000000046}");

struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;

protected:
    ~IErrorInfo() = default;
};
inline constexpr IID IID_IErrorInfo = com::guid("{1CF2B120-547D-101B-8E65-08002B2BD119}");

// Writes the fields that IErrorInfo reads back; ErrorInfo in the services implements both
// interfaces on one object.
struct ICreateErrorInfo : IUnknown {
    virtual HRESULT SetGUID(REFGUID guid) = 0;
    virtual HRESULT SetSource(LPOLESTR source) = 0;
    virtual HRESULT SetDescription(LPOLESTR description) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR helpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD helpContext) = 0;

protected:
    ~ICreateErrorInfo() = default;
};
inline constexpr IID IID_ICreateErrorInfo = com::guid("{22F03340-547D-101B-8E65-08002B2BD119}");
