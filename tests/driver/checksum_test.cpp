// A damaged answer on a serial line: the test plays the module on a pseudo-terminal.

#include "driver_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <thread>
#include <unistd.h>

using driver_tests::Driver;

TEST(SerialLink, AnAnswerWithABadChecksumIsReportedAsSuch) {
    // The pseudo-terminal's master side plays the module, and ptsname gives the path the driver
    // opens as its serial port.
    const int module = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(module, 0);
    ASSERT_EQ(::grantpt(module), 0);
    ASSERT_EQ(::unlockpt(module), 0);
    const std::string port = ::ptsname(module);

    Driver driver;
    ASSERT_EQ(driver.connect("serialPort:" + port + "/38400/8/2"), "ok");
    ASSERT_EQ(driver->SetTimeout(500), S_OK);
    std::thread answering([module] {
        // Function 03 for one register: 8 bytes; the answer's checksum is wrong.
        std::uint8_t request[8];
        std::size_t got = 0;
        pollfd waiting{module, POLLIN, 0};
        // The module reads until it has 8 bytes or 2 seconds pass without input. The answer is
        // written even if fewer bytes arrived.
        while (got<sizeof request&& ::poll(&waiting, 1, 2000)> 0) {
            const ssize_t n = ::read(module, request + got, sizeof request - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        // The answer has unit 1, function 3, byte count 2 and the register value, followed by two
        // zero checksum bytes.
        const std::uint8_t answer[] = {0x01, 0x03, 0x02, 0x12, 0x34, 0x00, 0x00};
        [[maybe_unused]] const auto written = ::write(module, answer, sizeof answer);
    });
    std::string failure;
    // Reading block 1 from offset 0 for 2 bytes returns nothing and fills failure instead.
    EXPECT_TRUE(driver.read(1, 0, 2, &failure).empty());
    answering.join();
    EXPECT_EQ(failure, "Reading block 1, bytes 0 to 1: the answer of module 1 on " + port +
                           " arrived with a checksum error");
    // The driver closes its port before the master side is closed.
    driver->Close();
    ::close(module);
}
