/*
 * Builds, fills and wraps one-dimensional byte SAFEARRAYs for the driver, and reads such arrays
 * back out of variants into vectors; failing system calls become text::Failure through
 * checkSystemStatus.
 */
#include "device/ByteArray.h"

#include "device/Status.h"

#include <algorithm>

namespace device {

com::SafeArray byteArray(VARTYPE elementType, ULONG count) {
    SAFEARRAY* array = SafeArrayCreateVector(elementType, 0, count);
    if (!array)
        checkSystemStatus(E_OUTOFMEMORY);
    return com::SafeArray(array);
}

// The span may be shorter than the array, in which case the remaining elements keep what they
// held.
void copyBytes(const com::SafeArray& array, std::span<const std::uint8_t> bytes) {
    const com::ArrayData data(array.get());
    checkSystemStatus(data.status());
    if (bytes.size() > data.bytes().size())
        checkSystemStatus(DISP_E_BADINDEX);
    std::copy(bytes.begin(), bytes.end(), data.bytes().begin());
}

// The variant borrows the array's pointer, so clearing the variant would destroy the array the
// SafeArray still owns.
VARIANT byValue(const com::SafeArray& array) {
    VARIANT data;
    VariantInit(&data);
    VARTYPE elementType = VT_EMPTY;
    SafeArrayGetVartype(array.get(), &elementType);
    data.vt = VT_ARRAY | elementType;
    data.parray = array.get();
    return data;
}

// Any other shape or element type, or a failing element read, gives an empty vector, so empty
// means either no bytes or unreadable; the lower bound need not be 0.
std::vector<std::uint8_t> bytesOf(const VARIANT& value) {
    const VARTYPE element = value.vt & ~VT_ARRAY;
    if (!(value.vt & VT_ARRAY) || !value.parray || (element != VT_UI1 && element != VT_I1) ||
        SafeArrayGetDim(value.parray) != 1)
        return {};
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(value.parray, 1, &lower);
    SafeArrayGetUBound(value.parray, 1, &upper);
    std::vector<std::uint8_t> bytes;
    for (LONG i = lower; i <= upper; ++i) {
        std::uint8_t byte = 0;
        if (FAILED(SafeArrayGetElement(value.parray, &i, &byte)))
            return {};
        bytes.push_back(byte);
    }
    return bytes;
}

} // namespace device
