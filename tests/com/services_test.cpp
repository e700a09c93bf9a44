/*
 * Checks the COM runtime services: per-thread apartment initialisation counting, a class registry
 * looked up by ProgID and CLSID, the reference-counting ComPtr, per-thread error information and
 * system message texts. Counter and CounterFactory are minimal objects on com::Object whose
 * constructors and destructors change counters the test owns, so a test sees exactly when the last
 * reference goes. Apartment, registry and error-info tests run their bodies through onFreshThread,
 * because that state belongs to a thread and must start uninitialised there.
 */
#include "com/Object.h"
#include "com/Owned.h"
#include "com/Services.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

constexpr CLSID kCounterClsid = com::guid("{3B0A6F10-2C4D-4E8F-9A1B-C2D3E4F50617}");
constexpr std::u16string_view kCounterProgId = u"Vord.Test.Counter.1";

// An object that reports when it is gone.
class Counter final : public com::Object<IUnknown> {
public:
    // The int is held by reference, so it must outlive every Counter made from it.
    explicit Counter(int& alive) : alive_(alive) { ++alive_; }
    ~Counter() override { --alive_; }
    // The out pointer is nulled first, so a refused interface leaves null; success adds the
    // caller's reference.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        *object = nullptr;
        if (riid != IID_IUnknown)
            return E_NOINTERFACE;
        *object = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }

private:
    int& alive_;
};

class CounterFactory final : public com::Object<IClassFactory> {
public:
    CounterFactory(int& alive, int& factoriesAlive) : alive_(alive), factories_(factoriesAlive) {
        ++factories_;
    }
    ~CounterFactory() override { --factories_; }
    HRESULT QueryInterface(REFIID riid, void** object) override {
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory)
            return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // A new Counter starts with one reference, as the count of 3 in the ComPtr test shows. The
    // Release drops it, so on success only the caller's reference keeps the Counter alive, and on
    // a refused interface the Counter is destroyed at once.
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** object) override {
        auto* counter = new Counter(alive_);
        const HRESULT hr = counter->QueryInterface(riid, object);
        counter->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    int& alive_;
    int& factories_;
};

// Each test runs on a thread of its own, whose apartment and error information start clean.
template <class Body> void onFreshThread(Body body) {
    // Joining makes the body finish before the test goes on.
    std::thread(body).join();
}

} // namespace

TEST(Apartment, CountsInitialisationsPerThreadInOneModel) {
    onFreshThread([] {
        APTTYPE type;
        APTTYPEQUALIFIER qualifier;
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
        // A second CoInitialize on the same thread returns S_FALSE and counts, so two
        // CoUninitialize calls are needed: after the first the thread is still initialised, after
        // the second it is not. A request for the multithreaded model meanwhile is refused.
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_STA);
        onFreshThread([] { // another thread has its own state
            APTTYPE otherType;
            APTTYPEQUALIFIER otherQualifier;
            EXPECT_EQ(CoGetApartmentType(&otherType, &otherQualifier), CO_E_NOTINITIALIZED);
        });
        CoUninitialize();
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        CoUninitialize();
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
    });
}

TEST(ClassRegistry, CreationFailsWithThePlatformStatuses) {
    onFreshThread([] {
        CLSID clsid;
        // An unknown ProgID fails the same way before and after initialisation.
        EXPECT_EQ(CLSIDFromProgID(u"No.Such.Class", &clsid), CO_E_CLASSSTRING);

        com::ComPtr<IUnknown> object;
        EXPECT_EQ(CoCreateInstance(kCounterClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   object.putVoid()),
                  CO_E_NOTINITIALIZED);

        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoCreateInstance(kCounterClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   object.putVoid()),
                  REGDB_E_CLASSNOTREG);
        // A failed creation leaves the out pointer null.
        EXPECT_EQ(object.get(), nullptr);

        int alive = 0, factories = 0;
        {
            // attach takes over the reference the constructor made, without adding one.
            auto factory = com::ComPtr<IClassFactory>::attach(new CounterFactory(alive, factories));
            const com::ClassRegistration registration(std::u16string(kCounterProgId), kCounterClsid,
                                                      factory.get());
            ASSERT_EQ(registration.status(), S_OK);
            // The factory stays alive after our reference goes, so factories is still 1.
            factory.reset(); // the registry keeps its own reference
            EXPECT_EQ(factories, 1);

            ASSERT_EQ(CLSIDFromProgID(kCounterProgId.data(), &clsid), S_OK);
            EXPECT_EQ(clsid, kCounterClsid);
            // Registered for in-process use only: another context does not find it.
            EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                       object.putVoid()),
                      REGDB_E_CLASSNOTREG);
            // The combined context includes in-process, so the class is found.
            EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                       IID_IUnknown, object.putVoid()),
                      S_OK);
            EXPECT_EQ(alive, 1);
            com::ComPtr<IDispatch> dispatch;
            EXPECT_EQ(object->QueryInterface(IID_IDispatch, dispatch.putVoid()), E_NOINTERFACE);
            object.reset();
            EXPECT_EQ(alive, 0);
        }
        // Destroying the registration releases the factory and unregisters the ProgID.
        EXPECT_EQ(factories, 0);
        EXPECT_EQ(CLSIDFromProgID(kCounterProgId.data(), &clsid), CO_E_CLASSSTRING);
        CoUninitialize();
    });
}

TEST(ComPtr, CountsReferences) {
    int alive = 0;
    auto first = com::ComPtr<IUnknown>::attach(new Counter(alive));
    {
        com::ComPtr<IUnknown> copy = first; // AddRef
        com::ComPtr<IUnknown> moved = std::move(copy);
        EXPECT_EQ(copy.get(), nullptr);
        EXPECT_EQ(moved->AddRef(), 3u); // first, moved, and this call
        moved->Release();
    }
    EXPECT_EQ(alive, 1);
    // put() hands out a slot for an out parameter; it releases the Counter first, so alive drops
    // to 0.
    IUnknown** slot = first.put(); // an out parameter releases what was held
    EXPECT_EQ(*slot, nullptr);
    EXPECT_EQ(alive, 0);
}

TEST(ErrorInfo, IsPerThreadAndTakenOnce) {
    onFreshThread([] {
        // failWith returns the status it was given and leaves the description as the thread's
        // error information.
        EXPECT_EQ(com::failWith(E_FAIL, u"Module 1 did not answer"), E_FAIL);
        onFreshThread([] {
            com::ComPtr<IErrorInfo> elsewhere;
            EXPECT_EQ(GetErrorInfo(0, elsewhere.put()), S_FALSE);
        });
        com::ComPtr<IErrorInfo> info;
        ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
        com::Bstr description;
        ASSERT_EQ(info->GetDescription(description.put()), S_OK);
        EXPECT_EQ(description.view(), u"Module 1 did not answer");
        // Taking the information clears it, so a second take finds nothing and put() leaves the
        // pointer null.
        EXPECT_EQ(GetErrorInfo(0, info.put()), S_FALSE);
        EXPECT_EQ(info.get(), nullptr);

        // Setting none clears what was there.
        com::failWith(E_FAIL, u"stale");
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(GetErrorInfo(0, info.put()), S_FALSE);
    });
}

TEST(SystemMessage, HasThePlatformWording) {
    // The texts end in a carriage return and line feed, as the platform gives them; a status with
    // no known text yields an empty string.
    EXPECT_EQ(com::systemMessage(REGDB_E_CLASSNOTREG), u"Class not registered\r\n");
    EXPECT_EQ(com::systemMessage(CO_E_CLASSSTRING), u"Invalid class string\r\n");
    EXPECT_EQ(com::systemMessage(E_NOINTERFACE), u"No such interface supported\r\n");
    EXPECT_EQ(com::systemMessage(E_FAIL), u"Unspecified error\r\n");
    EXPECT_EQ(com::systemMessage(CO_E_NOTINITIALIZED), u"CoInitialize has not been called.\r\n");
    EXPECT_EQ(com::systemMessage(hresultFromBits(0x80041234)), u"");
}
