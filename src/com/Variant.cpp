/*
 * Implements a small set of the automation VARIANT helpers: resetting, releasing owned strings,
 * arrays and interface pointers, deep copying, and converting to VT_I4 or VT_R8. A conversion goes
 * through readNumber, which turns each supported source kind into a Number holding an exact whole
 * form where the kind has one and a real form. toInteger32 rounds the real form half to even when
 * there is no whole form, then range-checks it. toReal64 takes the real form. VariantChangeTypeEx
 * builds its result in a local and overwrites the destination only on success, and it ignores the
 * locale and flags.
 */
#include "com/Interfaces.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

// Leaves the variant empty with no payload, so a later VariantClear on it only resets it again.
void VariantInit(VARIANT* v) {
    v->vt = VT_EMPTY;
    v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
    v->llVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v)
        return E_INVALIDARG;
    // A by-reference variant owns nothing, so for it only the tag is reset. If destroying an owned
    // array fails, the variant is returned unchanged with that error.
    if (v->vt & VT_ARRAY) {
        if (!(v->vt & VT_BYREF)) {
            const HRESULT hr = SafeArrayDestroy(v->parray);
            if (FAILED(hr))
                return hr;
        }
    } else if (!(v->vt & VT_BYREF)) {
        switch (v->vt) {
        case VT_BSTR:
            SysFreeString(v->bstrVal);
            break;
        case VT_UNKNOWN:
            if (v->punkVal)
                v->punkVal->Release();
            break;
        case VT_DISPATCH:
            if (v->pdispVal)
                v->pdispVal->Release();
            break;
        default:
            break;
        }
    }
    // Resetting after the release means the variant never keeps a pointer to freed memory, so
    // clearing it twice is harmless.
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (!destination || !source)
        return E_INVALIDARG;
    // Starts from a bitwise copy, which is enough for scalar and by-reference kinds. Owned
    // payloads are then duplicated or AddRef'd, and any failure returns before the destination is
    // touched.
    VARIANT copy = *source;
    if (!(source->vt & VT_BYREF)) {
        if (source->vt & VT_ARRAY) {
            const HRESULT hr = SafeArrayCopy(source->parray, &copy.parray);
            if (FAILED(hr))
                return hr;
        } else if (source->vt == VT_BSTR && source->bstrVal) {
            copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
            if (!copy.bstrVal)
                return E_OUTOFMEMORY;
        } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal) {
            // punkVal and pdispVal share storage in the union, so one AddRef covers both kinds;
            // the copy shares the same pointer.
            source->punkVal->AddRef();
        }
    }
    // The destination's old payload is released only after the copy has succeeded, and only when
    // it is a different variant.
    if (destination != source)
        VariantClear(destination);
    *destination = copy;
    return S_OK;
}

namespace {

// A value on its way to the target kind: its whole-number form where the source kind has one
// (integers, and currency rounded), and its real form.
struct Number {
    // Set for integer kinds, booleans and currency; empty for reals, dates and parsed strings,
    // whose real form toInteger32 rounds itself.
    std::optional<long long> whole;
    double real = 0;

    static Number integer(long long v) { return {v, static_cast<double>(v)}; }
    static Number fromReal(double v) { return {std::nullopt, v}; }
};

// Rounds to the nearest whole number, ties to the even one, without touching the rounding mode.
double roundHalfEven(double x) {
    // Examples: 2.5 gives below 2 and fraction 0.5, and 2 is even, so 2; 3.5 gives 4; -2.5 gives
    // below -3, fmod(-3, 2) is -1, so -2.
    const double below = std::floor(x);
    const double fraction = x - below; // exact: both lie within one unit of each other
    if (fraction > 0.5)
        return below + 1;
    if (fraction < 0.5)
        return below;
    return std::fmod(below, 2.0) == 0 ? below : below + 1;
}

// Rounds a currency value scaled by 10000 half to even in integer arithmetic. 25000 (2.5) gives
// quotient 2 and twice 10000 with an even quotient, so 2; 35000 gives 4; -35000 truncates to -3,
// which is odd, so -4; 12345 gives 1. The remainder is below 10000, so doubling it cannot
// overflow.
long long currencyRounded(long long scaled) {
    long long quotient = scaled / 10000;
    const long long remainder = scaled % 10000;
    const long long twice = 2 * (remainder < 0 ? -remainder : remainder);
    const long long away = remainder < 0 ? -1 : 1;
    if (twice > 10000 || (twice == 10000 && quotient % 2 != 0))
        quotient += away;
    return quotient;
}

// A decimal number with a full stop as separator, surrounded by optional blanks.
std::optional<double> parseNumber(const BSTR text) {
    std::string ascii;
    const UINT length = SysStringLen(text);
    // Only ASCII is accepted; a character above 0x7F refuses the whole string.
    for (UINT i = 0; i < length; ++i) {
        if (text[i] > 0x7F)
            return std::nullopt;
        ascii += static_cast<char>(text[i]);
    }
    // Only spaces are trimmed, not tabs. An empty or all-space string gives no number.
    const auto first = ascii.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::nullopt;
    const auto last = ascii.find_last_not_of(' ');
    std::string_view number(ascii.data() + first, last - first + 1);
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts '-' but not '+'. The check that
    // follows then refuses a second sign, and words such as "inf" or "nan".
    if (number.front() == '+' || number.front() == '-') {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (number.empty() ||
        !(std::isdigit(static_cast<unsigned char>(number.front())) || number.front() == '.'))
        return std::nullopt;
    double value = 0;
    // The general format also accepts an exponent ("1e3"). The end check refuses trailing
    // characters ("1.5x"), and an out-of-range value comes back as an error.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                              std::chars_format::general);
    if (error != std::errc{} || end != number.data() + number.size())
        return std::nullopt;
    return negative ? -value : value;
}

HRESULT readNumber(const VARIANT& v, Number& n) {
    // Array and by-reference sources are never converted.
    if (v.vt & (VT_ARRAY | VT_BYREF))
        return DISP_E_TYPEMISMATCH;
    // Preset so that VT_EMPTY reads as 0.
    n = Number::integer(0);
    switch (v.vt) {
    case VT_EMPTY:
        return S_OK;
    case VT_I1:
        n = Number::integer(v.cVal);
        return S_OK;
    case VT_UI1:
        n = Number::integer(v.bVal);
        return S_OK;
    case VT_I2:
        n = Number::integer(v.iVal);
        return S_OK;
    case VT_UI2:
        n = Number::integer(v.uiVal);
        return S_OK;
    case VT_I4:
    case VT_INT:
        n = Number::integer(v.lVal);
        return S_OK;
    case VT_UI4:
    case VT_UINT:
        n = Number::integer(v.ulVal);
        return S_OK;
    case VT_I8:
        n = Number::integer(v.llVal);
        return S_OK;
    case VT_UI8:
        // Above the long long range there is no whole form to give, so the read fails.
        if (v.ullVal > static_cast<ULONGLONG>(std::numeric_limits<long long>::max()))
            return DISP_E_OVERFLOW;
        n = Number::integer(static_cast<long long>(v.ullVal));
        return S_OK;
    case VT_BOOL:
        // VARIANT_TRUE is -1, so true converts to -1.
        n = Number::integer(v.boolVal);
        return S_OK;
    case VT_CY:
        // Both forms are kept: cyVal 15000 gives whole 2 (1.5 rounded to even) and real 1.5.
        n = {currencyRounded(v.cyVal.int64), static_cast<double>(v.cyVal.int64) / 10000};
        return S_OK;
    case VT_R4:
        n = Number::fromReal(v.fltVal);
        return S_OK;
    case VT_R8:
    case VT_DATE:
        n = Number::fromReal(v.dblVal);
        return S_OK;
    case VT_BSTR:
        // A string gives only a real form, so "3.5" becomes 4 as VT_I4.
        if (const auto parsed = parseNumber(v.bstrVal)) {
            n = Number::fromReal(*parsed);
            return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
    case VT_NULL:
    case VT_ERROR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
    case VT_VARIANT:
        return DISP_E_TYPEMISMATCH;
    default:
        return DISP_E_BADVARTYPE;
    }
}

HRESULT toInteger32(const VARIANT& source, LONG& result) {
    Number n;
    if (const HRESULT hr = readNumber(source, n); FAILED(hr))
        return hr;
    if (!n.whole) {
        // Bounding the value before the cast keeps the conversion to long long defined. A NaN
        // fails every comparison, so the negated test refuses it as overflow.
        if (!(std::fabs(n.real) < 0x1p62)) // also refuses NaN
            return DISP_E_OVERFLOW;
        n.whole = static_cast<long long>(roundHalfEven(n.real));
    }
    const long long whole = *n.whole;
    // Anything outside 32 bits is refused; 3e9, for example, overflows.
    if (whole < std::numeric_limits<LONG>::min() || whole > std::numeric_limits<LONG>::max())
        return DISP_E_OVERFLOW;
    result = static_cast<LONG>(whole);
    return S_OK;
}

HRESULT toReal64(const VARIANT& source, double& result) {
    Number n;
    if (const HRESULT hr = readNumber(source, n); FAILED(hr))
        return hr;
    result = n.real;
    return S_OK;
}

} // namespace

HRESULT VariantChangeTypeEx(VARIANT* destination, const VARIANT* source, LCID /*locale*/,
                            USHORT /*flags*/, VARTYPE vt) {
    if (!destination || !source)
        return E_INVALIDARG;
    // The result is built apart from the destination, so a failed or unsupported conversion leaves
    // the destination as it was. Every target other than VT_I4 and VT_R8 gives E_NOTIMPL.
    VARIANT result;
    VariantInit(&result);
    result.vt = vt;
    HRESULT hr;
    switch (vt) {
    case VT_I4:
        hr = toInteger32(*source, result.lVal);
        break;
    case VT_R8:
        hr = toReal64(*source, result.dblVal);
        break;
    default:
        hr = E_NOTIMPL;
        break;
    }
    if (FAILED(hr))
        return hr;
    VariantClear(destination);
    *destination = result;
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, USHORT flags, VARTYPE vt) {
    // The locale is ignored by VariantChangeTypeEx, so this only forwards.
    return VariantChangeTypeEx(destination, source, LOCALE_USER_DEFAULT, flags, vt);
}
