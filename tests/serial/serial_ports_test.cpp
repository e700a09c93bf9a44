/*
 * Checks the serial port listing against a fake machine built under a temporary directory, with
 * the dev, sys and consoles paths passed in as SystemRoots. SetUp writes empty files as device
 * nodes, sysfs "type" files, a USB device folder with its id files, and symlinks that join a tty
 * to that folder and a by-id name to its node. serialPortsNow walks these roots,
 * describeSerialPort and describePassedOver turn the results into text, and an optional
 * out-parameter collects the ports left out and why.
 */
#include "SimulatorProcess.h"
#include "serial/SerialPorts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Parents are created first, and a newline ends the text as in a sysfs file.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

void link(const fs::path& at, const std::string& target) {
    fs::create_directories(at.parent_path());
    // The target is stored as given. A relative one resolves from the link's own folder.
    fs::create_symlink(target, at);
}

// A machine with two UARTs behind ttyS*, one ttyS node without one, an FTDI adapter with its
// by-id name, and an ACM device sysfs says nothing about.
class AMachine : public testing::Test {
protected:
    void SetUp() override {
        const fs::path dev = root.file("dev"), sys = root.file("sys");
        // "ttyUSB", "tty0", "console" and "ttySx" appear in no listing the tests expect.
        for (const char* node : {"ttyS1", "ttyS2", "ttyS10", "ttyUSB0", "ttyACM0", "ttyUSB", "tty0",
                                 "console", "ttySx"})
            write(dev / node, "");
        // Type 0 is what the tests call "no UART behind it". Types of 4 are listed.
        write(sys / "class/tty/ttyS1/type", "0");
        write(sys / "class/tty/ttyS2/type", "4");
        write(sys / "class/tty/ttyS10/type", "4");
        const fs::path usb = sys / "devices/pci0000:00/usb1/1-1";
        write(usb / "idVendor", "0403");
        write(usb / "idProduct", "6001");
        write(usb / "manufacturer", "FTDI");
        write(usb / "product", "FT232R USB UART");
        fs::create_directories(usb / "1-1:1.0/ttyUSB0");
        // Resolves to the interface folder under 1-1, whose parent holds idVendor, idProduct,
        // manufacturer and product.
        link(sys / "class/tty/ttyUSB0/device",
             "../../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0");
        link(dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10-if00-port0", "../../ttyUSB0");
        // Points at a node that does not exist, so it is attached to no port.
        link(dev / "serial/by-id/usb-gone-if00", "../../ttyUSB7");
        // The consoles file is not written here, so no console is known unless a test writes one.
        roots = {dev.string(), sys.string(), root.file("consoles")};
    }

    testing_support::TempDir root;
    serial::SystemRoots roots;
};

} // namespace

TEST_F(AMachine, ListsRealUartsAndUsbAdaptersWithTheirNames) {
    std::vector<std::string> seen;
    for (const auto& port : serial::serialPortsNow(roots))
        seen.push_back(serial::describeSerialPort(port));
    const std::string dev = roots.dev;
    // Order: the ACM, S and USB names in that order, with ttyS2 before ttyS10, so numbers are
    // compared as numbers. ttyS1 is missing because of its type 0.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        dev + "/ttyACM0",
                        dev + "/ttyS2",
                        dev + "/ttyS10",
                        dev + "/ttyUSB0 (USB 0403:6001 FTDI FT232R USB UART, also " + dev +
                            "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10-if00-port0)",
                    }));
}

TEST_F(AMachine, KeepsTheUsbIdentityApartFromTheText) {
    const auto ports = serial::serialPortsNow(roots);
    ASSERT_EQ(ports.size(), 4u);
    // ports[3] is ttyUSB0, following the order checked above.
    EXPECT_EQ(ports[3].usbId, "0403:6001");
    EXPECT_EQ(ports[3].usbName, "FTDI FT232R USB UART");
    // Only the by-id link that resolves counts. The dangling one does not.
    EXPECT_EQ(ports[3].byId.size(), 1u);
    // ports[0] is ttyACM0, which has no device link in sysfs.
    EXPECT_EQ(ports[0].usbId, ""); // sysfs knows nothing of this one
}

// A PC's kernel makes /dev/ttyS0..ttyS31 whatever is behind them, and one of them is often the
// console the kernel writes to.
TEST_F(AMachine, PassesOverTheConsoleAndTtysWithNoUartAndNamesThem) {
    const fs::path dev = roots.dev, sys = roots.sys;
    // Written in the shape of /proc/consoles: the tty name comes first on each line.
    write(roots.consoles, "ttyS2                -W- (EC  p a)    4:66\n"
                          "tty0                 -WU (E  p  )    4:1");
    for (int n = 3; n <= 31; ++n) {
        if (n == 10)
            continue; // the one with a UART
        const std::string name = "ttyS" + std::to_string(n);
        write(dev / name, "");
        // Numbers 3 to 19 get type 0 and 20 to 31 get no sysfs entry. Both kinds are passed over
        // alike.
        if (n < 20) // the others sysfs knows nothing of
            write(sys / "class/tty" / name / "type", "0");
    }
    std::vector<serial::PassedOverPort> passed;
    std::vector<std::string> listed;
    for (const auto& port : serial::serialPortsNow(roots, &passed))
        listed.push_back(port.device);
    const std::string d = roots.dev;
    EXPECT_EQ(listed, (std::vector<std::string>{d + "/ttyACM0", d + "/ttyS10", d + "/ttyUSB0"}));
    // Neighbouring passed-over ttyS nodes are merged into one range. ttyS10 splits them, giving
    // 3..9 and 11..31. ttyS2 leaves the listing as the console.
    EXPECT_EQ(serial::describePassedOver(passed),
              (std::vector<std::string>{
                  d + "/ttyS1: no UART behind it, passed over",
                  d + "/ttyS2: the system console, passed over",
                  d + "/ttyS3..ttyS9: no UART behind them, passed over",
                  d + "/ttyS11..ttyS31: no UART behind them, passed over",
              }));

    // A USB adapter that is the console is passed over as well.
    write(roots.consoles, "ttyUSB0              -W- (EC  p a)  188:0");
    // Cleared so only this call's entries are read.
    passed.clear();
    // Now only ttyUSB0 is the console, so ttyS2 comes back: ttyACM0, ttyS2 and ttyS10 make 3.
    EXPECT_EQ(serial::serialPortsNow(roots, &passed).size(), 3u);
    ASSERT_FALSE(passed.empty());
    EXPECT_EQ(serial::describePassedOver(passed).back(),
              d + "/ttyUSB0: the system console, passed over");
}

// Roots whose folders do not exist give an empty list rather than an error. The consoles path is
// left at its default.
TEST(SerialPorts, NoneWhereThereAreNoDeviceFolders) {
    testing_support::TempDir empty;
    EXPECT_TRUE(serial::serialPortsNow({empty.file("dev"), empty.file("sys")}).empty());
}
