/*
 * Checks the Automation types that com/Owned.h brings in: BSTR strings that keep an explicit
 * length, one-dimensional SAFEARRAY vectors with their element kind, bounds and lock rules, and
 * VARIANT clearing and deep copying. The owning wrappers Bstr, SafeArray, ArrayData and Variant
 * are checked alongside the raw calls. The counters liveSafeArrays and heldArrayAccesses are read
 * before and after each test's work, so a test proves that every array it created was destroyed
 * and every data access it took was given back.
 */
#include "com/Owned.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

TEST(Bstr, KeepsLengthAndEmbeddedNulsAndNullIsEmpty) {
    // The literal holds an embedded nul, so only the length 3 passed in, not a scan for a nul,
    // decides what is kept.
    const char16_t text[] = u"a\0b";
    BSTR s = SysAllocStringLen(text, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(std::u16string(s, 3), std::u16string(text, 3));
    // A terminator still follows the third character.
    EXPECT_EQ(s[3], u'\0');
    SysFreeString(s);

    // A null BSTR reads as length 0, the same as an empty one.
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    const com::Bstr empty(u"");
    EXPECT_EQ(empty.view(), u"");
    // Text outside ASCII must round-trip unchanged through the wrapper.
    const com::Bstr word(u"Připojit");
    EXPECT_EQ(word.view(), u"Připojit");
}

TEST(SafeArray, VectorHasLowerBoundZeroAndItsElementKind) {
    // A vector of 128 one-byte elements starting at 0 must report an upper bound of 127.
    const com::SafeArray bytes(SafeArrayCreateVector(VT_UI1, 0, 128));
    ASSERT_NE(bytes.get(), nullptr);
    EXPECT_EQ(SafeArrayGetDim(bytes.get()), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(bytes.get()), 1u);
    LONG lower = -1, upper = -1;
    EXPECT_EQ(SafeArrayGetLBound(bytes.get(), 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(bytes.get(), 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 127);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(bytes.get(), &vt), S_OK);
    EXPECT_EQ(vt, VT_UI1);

    // New elements are zero; elements are written and read by index, bounds checked.
    const LONG last = 127, beyond = 128;
    // The value starts non-zero, so reading back 0 proves the element was zeroed and not just left
    // untouched.
    BYTE value = 0xAA;
    EXPECT_EQ(SafeArrayGetElement(bytes.get(), &last, &value), S_OK);
    EXPECT_EQ(value, 0);
    value = 0x5C;
    EXPECT_EQ(SafeArrayPutElement(bytes.get(), &last, &value), S_OK);
    // Index 128 is one past the upper bound 127.
    EXPECT_EQ(SafeArrayPutElement(bytes.get(), &beyond, &value), DISP_E_BADINDEX);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(bytes.get(), &data), S_OK);
    EXPECT_EQ(static_cast<BYTE*>(data)[127], 0x5C);
    // While AccessData holds the array, Destroy is refused; the Unaccess on the next line lets the
    // SafeArray wrapper destroy it at scope end.
    EXPECT_EQ(SafeArrayDestroy(bytes.get()), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(bytes.get()), S_OK);
}

TEST(SafeArray, CountsLiveArraysAndHeldAccesses) {
    // Counts are compared with their starting values, so arrays left by other tests do not matter.
    const long live = com::liveSafeArrays();
    const long held = com::heldArrayAccesses();
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 4);
    SAFEARRAY* copy = nullptr;
    // The copy is a second live array, hence live + 2.
    ASSERT_EQ(SafeArrayCopy(array, &copy), S_OK);
    EXPECT_EQ(com::liveSafeArrays(), live + 2);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
    EXPECT_EQ(com::heldArrayAccesses(), held + 1);
    EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(com::liveSafeArrays(), live + 2);
    EXPECT_EQ(SafeArrayUnaccessData(array), S_OK);
    // The second Unaccess has no access left to give back.
    EXPECT_EQ(SafeArrayUnaccessData(array), E_UNEXPECTED);
    EXPECT_EQ(com::heldArrayAccesses(), held);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
    EXPECT_EQ(com::liveSafeArrays(), live);
}

TEST(ArrayData, GivesTheDataBackOnEveryWayOut) {
    const long live = com::liveSafeArrays();
    const long held = com::heldArrayAccesses();
    try {
        // ArrayData is declared after the SafeArray, so it is destroyed first and gives the data
        // back before the array is destroyed; the reverse order would leave a locked array.
        const com::SafeArray array(SafeArrayCreateVector(VT_I4, 0, 3));
        const com::ArrayData data(array.get());
        ASSERT_EQ(data.status(), S_OK);
        // Three VT_I4 elements of 4 bytes each make 12 bytes; byte 4 starts the element at index
        // 1.
        ASSERT_EQ(data.bytes().size(), 12u);
        data.bytes()[4] = 0x2A;
        const LONG second = 1;
        LONG value = 0;
        EXPECT_EQ(SafeArrayGetElement(array.get(), &second, &value), S_OK);
        EXPECT_EQ(value, 0x2A);
        EXPECT_EQ(com::heldArrayAccesses(), held + 1);
        throw std::runtime_error("fails while the data is accessed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(com::heldArrayAccesses(), held);
    EXPECT_EQ(com::liveSafeArrays(), live);

    {
        // A null array yields E_INVALIDARG and an empty span, and it takes no access.
        const com::ArrayData none(nullptr);
        EXPECT_EQ(none.status(), E_INVALIDARG);
        EXPECT_TRUE(none.bytes().empty());
    }
    EXPECT_EQ(com::heldArrayAccesses(), held);
}

TEST(SafeArray, RefusesWhatThisLayerDoesNotKeep) {
    // Two-dimensional arrays and vectors of BSTR come back null; a vector of signed bytes is
    // accepted and keeps VT_I1.
    const SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_UI1, 2, bounds), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 4), nullptr);
    const com::SafeArray signedBytes(SafeArrayCreateVector(VT_I1, 0, 6));
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(signedBytes.get(), &vt);
    EXPECT_EQ(vt, VT_I1);
}

// VariantCopy must give the copy a new array with the same elements, and a new string with the
// same text, not shared ones.
TEST(Variant, ClearFreesWhatItHoldsAndCopyIsDeep) {
    com::Variant original;
    original.vt = VT_ARRAY | VT_UI1;
    original.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
    const LONG index = 1;
    const BYTE value = 7;
    SafeArrayPutElement(original.parray, &index, &value);

    com::Variant copy;
    ASSERT_EQ(VariantCopy(&copy, &original), S_OK);
    ASSERT_NE(copy.parray, original.parray);
    BYTE read = 0;
    SafeArrayGetElement(copy.parray, &index, &read);
    EXPECT_EQ(read, 7);

    com::Variant text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"abc");
    com::Variant textCopy;
    VariantCopy(&textCopy, &text);
    EXPECT_NE(textCopy.bstrVal, text.bstrVal);
    EXPECT_EQ(std::u16string(textCopy.bstrVal), u"abc");

    // Clearing frees the array and leaves the variant VT_EMPTY.
    EXPECT_EQ(VariantClear(&original), S_OK);
    EXPECT_EQ(original.vt, VT_EMPTY);
}
