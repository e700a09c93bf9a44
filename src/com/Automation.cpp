/*
 * Implements automation strings and one-dimensional safe arrays on the C heap. A BSTR points just
 * past a 32-bit byte count at the start of its block, so freeing it or reading its length steps
 * back one uint32. A safe array's descriptor lives inside a TypedSafeArray, which stores the
 * element kind just before it; typed() recovers that block from the descriptor pointer handed out.
 * Two atomic counters record arrays created and not yet destroyed, and data accesses not yet given
 * back; com::liveSafeArrays and com::heldArrayAccesses report them.
 */
#include "com/Automation.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

// ---- Strings: a 32-bit byte count stands before the characters, as automation expects.

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    // Caps the length so that the byte count, with room to spare, still fits in the 32-bit prefix.
    if (length > (std::numeric_limits<std::uint32_t>::max() - 8) / sizeof(OLECHAR))
        return nullptr;
    const std::size_t bytes = std::size_t{length} * sizeof(OLECHAR);
    // The block holds the prefix, the characters and room for the terminator written below.
    auto* block = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) + bytes + 2));
    if (!block)
        return nullptr;
    // The prefix counts bytes, not characters; SysStringLen divides them back.
    block[0] = static_cast<std::uint32_t>(bytes);
    auto* chars = reinterpret_cast<OLECHAR*>(block + 1);
    // A null source gives a zero-filled string of the requested length.
    if (text)
        std::memcpy(chars, text, bytes);
    else
        std::memset(chars, 0, bytes);
    chars[length] = 0;
    return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
    // Null text gives a null BSTR without allocating. Otherwise the length runs up to the first
    // zero character.
    if (!text)
        return nullptr;
    UINT length = 0;
    while (text[length])
        ++length;
    return SysAllocStringLen(text, length);
}

void SysFreeString(BSTR text) {
    if (text)
        std::free(reinterpret_cast<std::uint32_t*>(text) - 1);
}

UINT SysStringLen(BSTR text) {
    // A null BSTR reads as length 0.
    return text ? reinterpret_cast<std::uint32_t*>(text)[-1] / sizeof(OLECHAR) : 0;
}

// ---- Safe arrays: the element kind is kept just before the descriptor.

namespace {

// Atomic, so changes made from several threads are all counted.
std::atomic<long> liveArrays{0};
std::atomic<long> heldAccesses{0};

// The descriptor handed out is `array`. SafeArrayDestroy deletes the whole block through typed(),
// so every array must come from SafeArrayCreate.
struct TypedSafeArray {
    VARTYPE vt;
    SAFEARRAY array;
};

TypedSafeArray* typed(SAFEARRAY* array) {
    return reinterpret_cast<TypedSafeArray*>(reinterpret_cast<char*>(array) -
                                             offsetof(TypedSafeArray, array));
}

// Kinds not listed get size 0, which SafeArrayCreate refuses.
ULONG elementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
        return 8;
    default:
        return 0;
    }
}

// The element's place, or null when the index lies outside the bounds.
void* element(SAFEARRAY* array, const LONG* indices) {
    const SAFEARRAYBOUND& bound = array->rgsabound[0];
    // Computed in long long so that subtracting the lower bound cannot overflow. With lLbound 1
    // and 3 elements, index 3 gives offset 2, and index 4 is refused.
    const long long index = static_cast<long long>(*indices) - bound.lLbound;
    if (index < 0 || index >= static_cast<long long>(bound.cElements))
        return nullptr;
    return static_cast<char*>(array->pvData) + index * array->cbElements;
}

} // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds) {
    const ULONG size = elementSize(vt);
    // Arrays with more than one dimension, or of an unsized kind, are refused.
    if (cDims != 1 || !bounds || size == 0)
        return nullptr;
    // Value-initialised, so cLocks starts at 0.
    auto* block = new (std::nothrow) TypedSafeArray{};
    if (!block)
        return nullptr;
    const std::size_t bytes = std::size_t{bounds->cElements} * size;
    // An empty array still gets a one-byte block, so a null pvData can only mean the allocation
    // failed.
    block->array.pvData = std::calloc(bytes ? bytes : 1, 1);
    if (!block->array.pvData) {
        delete block;
        return nullptr;
    }
    block->vt = vt;
    block->array.cDims = 1;
    block->array.fFeatures = FADF_HAVEVARTYPE;
    block->array.cbElements = size;
    block->array.rgsabound[0] = *bounds;
    // Counted only once creation has succeeded.
    ++liveArrays;
    return &block->array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
    const SAFEARRAYBOUND bound{elements, lowerBound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    if (!array)
        return S_OK;
    // A locked array is neither freed nor uncounted.
    if (array->cLocks > 0)
        return DISP_E_ARRAYISLOCKED;
    std::free(array->pvData);
    delete typed(array);
    --liveArrays;
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy) {
    if (!copy)
        return E_POINTER;
    *copy = nullptr;
    if (!source)
        return S_OK;
    // The copy gets the source's kind and bounds, with its own unlocked descriptor. The elements
    // are copied byte for byte.
    SAFEARRAY* result = SafeArrayCreate(typed(source)->vt, 1, source->rgsabound);
    if (!result)
        return E_OUTOFMEMORY;
    std::memcpy(result->pvData, source->pvData,
                std::size_t{source->rgsabound[0].cElements} * source->cbElements);
    *copy = result;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) {
    return array ? array->cDims : 0;
}

UINT SafeArrayGetElemsize(SAFEARRAY* array) {
    return array ? array->cbElements : 0;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (!array || !bound)
        return E_INVALIDARG;
    if (dim != 1)
        return DISP_E_BADINDEX;
    *bound = array->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (!array || !bound)
        return E_INVALIDARG;
    if (dim != 1)
        return DISP_E_BADINDEX;
    *bound = static_cast<LONG>(array->rgsabound[0].lLbound +
                               static_cast<long long>(array->rgsabound[0].cElements) - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
    if (!array || !vt)
        return E_INVALIDARG;
    *vt = typed(array)->vt;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
    if (!array || !data)
        return E_INVALIDARG;
    // Each access locks the array, so SafeArrayDestroy refuses it until a matching
    // SafeArrayUnaccessData.
    ++array->cLocks;
    ++heldAccesses;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
    if (!array)
        return E_INVALIDARG;
    // An unmatched unaccess is refused, and neither counter changes.
    if (array->cLocks == 0)
        return E_UNEXPECTED;
    --array->cLocks;
    --heldAccesses;
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* value) {
    if (!array || !indices || !value)
        return E_INVALIDARG;
    const void* place = element(array, indices);
    if (!place)
        return DISP_E_BADINDEX;
    // Copies one element's bytes, so `value` must have room for cbElements bytes.
    std::memcpy(value, place, array->cbElements);
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* value) {
    if (!array || !indices || !value)
        return E_INVALIDARG;
    void* place = element(array, indices);
    if (!place)
        return DISP_E_BADINDEX;
    std::memcpy(place, value, array->cbElements);
    return S_OK;
}

long com::liveSafeArrays() {
    return liveArrays;
}

long com::heldArrayAccesses() {
    return heldAccesses;
}
