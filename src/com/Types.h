/*
 * Defines the fixed-width aliases, status codes, GUID type and class-context and apartment
 * constants that the rest of the layer builds on, without platform headers. HRESULT is a signed
 * 32-bit value whose top bit marks failure, so SUCCEEDED and FAILED test only the sign. Failure
 * codes are written as unsigned bit patterns and converted by hresultFromBits. GUIDs compare field
 * by field, which is how the registry and QueryInterface match identifiers.
 */
#pragma once
// Basic types of the component object services: status codes and identifiers.

#include <cstdint>

using BYTE = std::uint8_t;
using CHAR = char;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using INT = int;
using UINT = unsigned int;
using FLOAT = float;
using DOUBLE = double;
using BOOL = int;
using LCID = DWORD;
using DISPID = LONG;
using SCODE = LONG;
using HRESULT = LONG;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

constexpr bool SUCCEEDED(HRESULT hr) {
    // Any value with the top bit clear succeeds, S_FALSE (1) included, so a caller that needs S_OK
    // exactly must compare with it.
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}

// The codes are 32-bit patterns; the cast keeps their platform values.
constexpr HRESULT hresultFromBits(std::uint32_t bits) {
    // Converting an out-of-range value to a signed type wraps modulo 2^32 since C++20, so
    // 0x80004005 becomes -2147467259.
    return static_cast<HRESULT>(bits);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_UNEXPECTED = hresultFromBits(0x8000FFFF);
inline constexpr HRESULT E_NOTIMPL = hresultFromBits(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hresultFromBits(0x80004002);
inline constexpr HRESULT E_POINTER = hresultFromBits(0x80004003);
inline constexpr HRESULT E_ABORT = hresultFromBits(0x80004004);
inline constexpr HRESULT E_FAIL = hresultFromBits(0x80004005);
inline constexpr HRESULT E_ACCESSDENIED = hresultFromBits(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = hresultFromBits(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hresultFromBits(0x80070057);
inline constexpr HRESULT RPC_E_CHANGED_MODE = hresultFromBits(0x80010106);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = hresultFromBits(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = hresultFromBits(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = hresultFromBits(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = hresultFromBits(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = hresultFromBits(0x80020006);
inline constexpr HRESULT DISP_E_BADVARTYPE = hresultFromBits(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = hresultFromBits(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = hresultFromBits(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = hresultFromBits(0x8002000B);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = hresultFromBits(0x8002000D);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = hresultFromBits(0x8002000E);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = hresultFromBits(0x80040110);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = hresultFromBits(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = hresultFromBits(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = hresultFromBits(0x800401F3);

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];

    // Compares Data1, Data2 and Data3, then every byte of Data4.
    friend constexpr bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// All fields zero; CLSIDFromProgID writes it for an unknown name.
inline constexpr GUID GUID_NULL{};

// Class contexts and apartment models.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
// The OR of the four contexts, 0x17; the 0x8 bit is not part of it.
inline constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Multithreaded is 0, so CoInitializeEx treats any model without the 0x2 bit as multithreaded.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
