#pragma once
// Calling the driver component as the window does, with its failures as the operator reads them.

#include "com/Owned.h"
#include "com/Utf.h"
#include "device/ByteArray.h"
#include "device/Status.h"
#include "driver/VexlonDriver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace driver_tests {

// The operator's text for a failed call, or "ok".
inline std::string outcome(HRESULT status) {
    return FAILED(status) ? com::utf8FromUtf16(device::driverFailureMessage(status)) : "ok";
}

class Driver {
public:
    Driver() : driver_(com::ComPtr<IVexlon>::attach(driver::createVexlonDriver())) {}

    IVexlon* operator->() const { return driver_.get(); }

    // `text` in UTF-8, as the operator typed it.
    std::string connect(const std::string& text, LONG address = 1) {
        return connect(com::utf16FromUtf8(text), address);
    }
    std::string connect(const std::u16string& text, LONG address = 1) {
        const com::Bstr connection(text);
        const HRESULT hr = driver_->SetConnection(connection.get());
        if (FAILED(hr))
            return outcome(hr);
        return outcome(driver_->SetAddress(address));
    }

    // The bytes of a block read, or nothing (with the failure in `failure`).
    std::vector<int> read(LONG block, LONG offset, LONG length, std::string* failure = nullptr) {
        com::Variant result;
        const HRESULT hr = driver_->ReadBlock(block, offset, length, result.put());
        if (failure)
            *failure = outcome(hr);
        if (FAILED(hr) || result.vt != (VT_ARRAY | VT_UI1))
            return {};
        std::vector<int> bytes;
        for (LONG i = 0; i < static_cast<LONG>(result.parray->rgsabound[0].cElements); ++i) {
            BYTE b = 0;
            SafeArrayGetElement(result.parray, &i, &b);
            bytes.push_back(b);
        }
        return bytes;
    }

    std::string write(LONG block, LONG offset, const std::vector<int>& bytes,
                      VARTYPE elementType = VT_UI1) {
        const com::SafeArray array(
            SafeArrayCreateVector(elementType, 0, static_cast<ULONG>(bytes.size())));
        for (LONG i = 0; i < static_cast<LONG>(bytes.size()); ++i) {
            // Wide enough for any element kind; the array takes its own element size from it.
            const std::uint64_t element = static_cast<std::uint8_t>(bytes[i]);
            SafeArrayPutElement(array.get(), &i, &element);
        }
        return outcome(driver_->WriteBlock(block, offset, device::byValue(array)));
    }

private:
    com::ComPtr<IVexlon> driver_;
};

} // namespace driver_tests
