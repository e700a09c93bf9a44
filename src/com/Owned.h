#pragma once
// Owners that free automation values when they go out of scope.

#include "com/Automation.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace com {

class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::u16string_view text)
        : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Bstr() { SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    BSTR get() const { return text_; }
    BSTR* put() {
        SysFreeString(std::exchange(text_, nullptr));
        return &text_;
    }
    std::u16string_view view() const { return {text_ ? text_ : u"", SysStringLen(text_)}; }

private:
    BSTR text_ = nullptr;
};

// A VARIANT that clears itself; starts empty.
class Variant : public VARIANT {
public:
    Variant() { VariantInit(this); }
    ~Variant() { VariantClear(this); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;

    // Empties the variant for use as an out parameter.
    VARIANT* put() {
        VariantClear(this);
        return this;
    }
};

class SafeArray {
public:
    explicit SafeArray(SAFEARRAY* array) : array_(array) {}
    ~SafeArray() { SafeArrayDestroy(array_); }
    SafeArray(const SafeArray&) = delete;
    SafeArray& operator=(const SafeArray&) = delete;

    SAFEARRAY* get() const { return array_; }
    // Hands the array over to a new owner, such as a variant given to the caller.
    SAFEARRAY* release() { return std::exchange(array_, nullptr); }

private:
    SAFEARRAY* array_;
};

// An array's data, accessed while this lives and given back on every way out: an array left
// accessed cannot be destroyed.
class ArrayData {
public:
    explicit ArrayData(SAFEARRAY* array)
        : array_(array), status_(SafeArrayAccessData(array, &data_)) {}
    ~ArrayData() {
        if (SUCCEEDED(status_))
            SafeArrayUnaccessData(array_);
    }
    ArrayData(const ArrayData&) = delete;
    ArrayData& operator=(const ArrayData&) = delete;

    // S_OK, or why the data could not be accessed; then there are no bytes.
    HRESULT status() const { return status_; }
    // Every element's bytes, in index order.
    std::span<std::uint8_t> bytes() const {
        if (FAILED(status_))
            return {};
        return {static_cast<std::uint8_t*>(data_),
                std::size_t{array_->rgsabound[0].cElements} * array_->cbElements};
    }

private:
    SAFEARRAY* array_;
    void* data_ = nullptr;
    HRESULT status_;
};

} // namespace com
