#pragma once
// Reference counting for components implemented in this program.

#include "com/Interfaces.h"

#include <atomic>

namespace com {

// Base of an implementation: the object deletes itself when its last reference goes.
// It starts with one reference, owned by whoever created it.
template <class Interface> class Object : public Interface {
public:
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    Object() = default;
    virtual ~Object() = default;

private:
    std::atomic<ULONG> references_{1};
};

// The IDispatch part of an automation interface whose operations are called through its slots
// only: no type information and no calls by name.
template <class Interface> class SlotsOnlyDispatch : public Interface {
public:
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count)
            return E_POINTER;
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

protected:
    ~SlotsOnlyDispatch() = default;
};

} // namespace com
