/*
 * Checks that copying bytes into a component byte array fills only its leading elements and holds
 * no access to its data afterwards, and that a copy too large for the array fails with the array
 * unlocked and later freed. elementsOf reads the array back through a by-value view, so the check
 * does not rely on the copy path itself.
 */
#include "FailureOf.h"
#include "com/Owned.h"
#include "device/Blocks.h"
#include "device/ByteArray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// The array's elements, read one by one through the component services.
std::vector<std::uint8_t> elementsOf(const com::SafeArray& array) {
    VARIANT view = device::byValue(array);
    return device::bytesOf(view);
}

} // namespace

TEST(ByteArray, CopiesIntoTheFirstElementsAndGivesTheDataBack) {
    const long held = com::heldArrayAccesses();
    const com::SafeArray array = device::byteArray(VT_I1, device::kOutputCount);
    // Three bytes go into an array of kOutputCount elements. The expected vector of six shows that
    // the rest stay zero, and that 0x80 and 0xFF come back as the same raw bytes from VT_I1
    // elements.
    device::copyBytes(array, std::vector<std::uint8_t>{0x7F, 0x80, 0xFF});
    EXPECT_EQ(com::heldArrayAccesses(), held);
    EXPECT_EQ(elementsOf(array), (std::vector<std::uint8_t>{0x7F, 0x80, 0xFF, 0, 0, 0}));
}

TEST(ByteArray, AFailureWhileTheDataIsAccessedLeavesTheArrayUnlockedAndFreed) {
    const long live = com::liveSafeArrays();
    const long held = com::heldArrayAccesses();
    std::optional<std::u16string> failure;
    {
        const com::SafeArray array = device::byteArray(VT_I1, device::kOutputCount);
        failure = testing_support::failureOf([&] {
            // A configuration image's worth of bytes is more than the array holds, so the copy
            // fails with "Invalid index".
            device::copyBytes(array, std::vector<std::uint8_t>(device::kConfigurationImageLength));
        });
        EXPECT_EQ(com::heldArrayAccesses(), held);
        // These checks run while the array is still in scope, so exactly one array beyond the
        // starting count is alive.
        EXPECT_EQ(com::liveSafeArrays(), live + 1);
    }
    EXPECT_EQ(failure, u"Invalid index");
    // Leaving the scope destroyed the array even though the copy had failed.
    EXPECT_EQ(com::liveSafeArrays(), live);
}
