/*
 * Tests the capture writer, whose header and records are read back here as little-endian 32-bit
 * fields through `little`. The first test checks the header's magic and link type and that
 * isCaptureHeader refuses a cut header or plain text. It then checks that a record carries the
 * seconds, the microseconds, two equal lengths, a 16-byte tag and the frame. The second test
 * writes a header and six records to a temporary file and, where tshark is installed, checks the
 * unit, function and exception code it reports for each frame.
 */
#include "ChildProcess.h"
#include "TempDir.h"
#include "modbus/Capture.h"
#include "modbus/Frame.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

using namespace std::chrono;

// Appends the CRC low byte first, as RTU frames carry it.
std::vector<std::uint8_t> sealed(std::vector<std::uint8_t> bytes) {
    const std::uint16_t crc = modbus::crc16(bytes);
    bytes.push_back(crc & 0xff);
    bytes.push_back(crc >> 8);
    return bytes;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// Builds the value from byte at + 3 down to byte at, so the bytes 01 02 03 04 give 0x04030201.
std::uint32_t little(const std::string& text, std::size_t at) {
    std::uint32_t value = 0;
    for (int k = 3; k >= 0; --k)
        value = value << 8 | static_cast<std::uint8_t>(text[at + k]);
    return value;
}

} // namespace

TEST(Capture, RecordCarriesTheFrameAfterItsDissectorTagAndTheMicrosecondOfItsTime) {
    const auto header = modbus::captureHeader();
    ASSERT_EQ(header.size(), modbus::kCaptureHeaderLength);
    EXPECT_EQ(little(header, 0), modbus::kCaptureMagic);
    EXPECT_EQ(little(header, 20), modbus::kCaptureLinkType);
    EXPECT_TRUE(modbus::isCaptureHeader(bytesOf(header)));
    // Cut to 23 bytes, the header is too short to hold the field that `little` reads at bytes 20
    // to 23, and it is refused.
    EXPECT_FALSE(modbus::isCaptureHeader(bytesOf(header.substr(0, 23))));
    EXPECT_FALSE(modbus::isCaptureHeader(bytesOf("# a trace, not a capture\n....")));

    const auto frame = sealed({3, 4, 0, 0, 0, 12});
    // 1,800,000,000 seconds plus 123,456 µs; the record splits them into seconds at offset 0 and
    // microseconds at offset 4.
    const system_clock::time_point at{seconds(1'800'000'000) + microseconds(123'456)};
    const auto record = modbus::captureRecord(frame, at);
    const std::string tag("\0\x0c\0\x08mbrtu\0\0\0\0\0\0\0", 16);
    EXPECT_EQ(little(record, 0), 1'800'000'000u);
    EXPECT_EQ(little(record, 4), 123'456u);
    // Both length fields at offsets 8 and 12 count the tag and the frame together: 16 + 8 = 24
    // bytes.
    EXPECT_EQ(little(record, 8), tag.size() + frame.size());
    EXPECT_EQ(little(record, 12), tag.size() + frame.size());
    EXPECT_EQ(record.substr(16, tag.size()), tag);
    EXPECT_EQ(bytesOf(record.substr(16 + tag.size())), frame);
}

// The capture is for Wireshark: what it makes of it is the test.
TEST(Capture, TsharkDecodesEachFrameAsModbusRtuWithItsUnitAndFunction) {
    // The test skips unless tshark is executable at that exact path.
    if (::access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    // A read request and its answer with byte count 24, a write-multiple request and its answer, a
    // unit 9 request of function 3, and an exception 0x83 with code 2.
    const std::vector<std::vector<std::uint8_t>> frames = {
        sealed({3, 4, 0, 0, 0, 12}),
        sealed({3, 4, 24, 0, 120, 0xff, 0xfb, 0, 0, 0, 0, 0, 0, 0,
                0, 0, 0,  0, 0,   0,    0,    0, 0, 0, 0, 0, 0}),
        sealed({7, 16, 0, 64, 0, 3, 6, 0, 1, 0, 2, 0, 3}),
        sealed({7, 16, 0, 64, 0, 3}),
        sealed({9, 3, 4, 40, 0, 1}),
        sealed({9, 0x83, 2}),
    };
    const testing_support::TempDir dir;
    const std::string path = dir.file("bus.pcap");
    {
        std::ofstream file(path, std::ios::binary);
        file << modbus::captureHeader();
        // The records start at 1,800,000,000 s and lie 5 ms apart.
        auto at = system_clock::time_point{} + seconds(1'800'000'000);
        for (const auto& frame : frames)
            file << modbus::captureRecord(frame, at += milliseconds(5));
    }
    const auto read = testing_support::runToEnd({"/usr/bin/tshark", "-r", path, "-T", "fields",
                                                 "-e", "mbrtu.unit_id", "-e", "modbus.func_code",
                                                 "-e", "modbus.exception_code"},
                                                {"HOME=" + dir.path()});
    ASSERT_EQ(read.exitStatus, 0) << read.err;
    // One line for each frame, with tab-separated fields; the third field is empty where there is
    // no exception code, and the exception frame is expected as function 3 with code 2.
    EXPECT_EQ(read.out, "3\t4\t\n"
                        "3\t4\t\n"
                        "7\t16\t\n"
                        "7\t16\t\n"
                        "9\t3\t\n"
                        "9\t3\t2\n");
}
