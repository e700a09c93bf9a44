#pragma once
// Owners that free automation values when they go out of scope.

#include "com/Automation.h"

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

private:
    SAFEARRAY* array_;
};

} // namespace com
