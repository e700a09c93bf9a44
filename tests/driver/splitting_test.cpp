// Requests above what one Modbus frame carries are split; a libmodbus server in a thread
// records every request the driver makes.

#include "driver_test_support.h"

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using driver_tests::Driver;

namespace {

// One request as the server decoded it: function code, first register address and register count;
// the defaulted == lets whole vectors of them be compared with EXPECT_EQ.
struct Seen {
    int function, first, count;
    bool operator==(const Seen&) const = default;
};

// A libmodbus TCP server on loopback that serves a single client in its own thread, answers from a
// register table and appends every request it receives to `seen`.
class RecordingServer {
public:
    RecordingServer() {
        context_ = modbus_new_tcp("127.0.0.1", 0);
        // Only holding registers are mapped: 2000 of them starting at address 1000, so addresses
        // 1000 to 2999 exist. Register i of the table holds i*3+1, which makes register 1000 hold
        // 1 and register 1299 hold 3*299+1 = 898.
        mapping_ = modbus_mapping_new_start_address(0, 0, 0, 0, 1000, 2000, 0, 0);
        for (int i = 0; i < 2000; ++i)
            mapping_->tab_registers[i] = static_cast<std::uint16_t>(i * 3 + 1);
        // Port 0 lets the kernel pick a free port, and getsockname reads it back so the test knows
        // where to connect.
        listener_ = modbus_tcp_listen(context_, 1);
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size);
        port_ = ntohs(bound.sin_port);
        // The thread starts last, once the context, table and listening socket it uses all exist.
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingServer() {
        // join returns only after serve() leaves its receive loop, which happens when the client
        // disconnects, so the driver has to be closed before the server is destroyed.
        thread_.join();
        ::close(listener_);
        modbus_mapping_free(mapping_);
        modbus_free(context_);
    }

    int port() const { return port_; }
    // Requests in arrival order, filled by the server thread.
    std::vector<Seen> seen; // read after the client has closed
    // Takes an absolute register address and subtracts the table's start of 1000, so it is valid
    // for addresses 1000 to 2999.
    std::uint16_t registerAt(int address) const { return mapping_->tab_registers[address - 1000]; }

private:
    void serve() {
        // Only one connection is ever accepted; if accepting fails, nothing is recorded and the
        // test's expectations fail.
        if (modbus_tcp_accept(context_, &listener_) < 0)
            return;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        const int header = modbus_get_header_length(context_);
        // modbus_receive returns -1 when the client closes or on error, which ends the loop.
        for (int length; (length = modbus_receive(context_, query)) > 0;) {
            // Past the MBAP header, byte 0 of the PDU is the function and bytes 1-2 and 3-4 are
            // the big-endian start address and count, for both function 3 and 16; a read of 125
            // registers from 1000 is recorded as {3, 1000, 125}.
            seen.push_back({query[header], (query[header + 1] << 8) | query[header + 2],
                            (query[header + 3] << 8) | query[header + 4]});
            // Writes change tab_registers, which is what registerAt checks at the end.
            modbus_reply(context_, query, length, mapping_);
        }
        modbus_close(context_);
    }

    modbus_t* context_;
    modbus_mapping_t* mapping_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

} // namespace

// Checks both how reads and writes are split and that partial writes preserve the neighbouring
// bytes.
TEST(Splitting, LongReadsAndWritesGoInFramesOfAtMost125And123Registers) {
    RecordingServer server;
    // Values of i % 251 fit in one byte and do not repeat with the register boundaries.
    std::vector<int> written(500);
    for (int i = 0; i < 500; ++i)
        written[i] = i % 251;
    {
        Driver driver;
        ASSERT_EQ(driver.connect("tcp:127.0.0.1:" + std::to_string(server.port())), "ok");
        // 600 bytes from byte 0 of block 1 are 300 registers from address 1000, too many for one
        // read of at most 125, so three reads of 125, 125 and 50 are expected.
        const std::vector<int> bytes = driver.read(1, 0, 600);
        ASSERT_EQ(bytes.size(), 600u);
        EXPECT_EQ(bytes[0], 1);      // register 1000 = 1, low byte first
        EXPECT_EQ(bytes[599], 0x03); // register 1299 = 898 = 0x0382, high byte
        EXPECT_EQ(bytes[598], 0x82);
        // Bytes 1..500: registers 1000 and 1250 are only half written, so they are read first.
        EXPECT_EQ(driver.write(1, 1, written), "ok");
        // Closing ends the server's receive loop, so the destructor's join can return.
        EXPECT_EQ(driver->Close(), S_OK);
    }
    // Writing bytes 1 to 500 covers registers 1000 to 1250 (251 registers), first reading the two
    // edge registers one at a time, then writing 123 + 123 + 5 = 251 registers.
    const std::vector<Seen> expected{{3, 1000, 125},  {3, 1125, 125}, {3, 1250, 50},
                                     {3, 1000, 1},    {3, 1250, 1},   {16, 1000, 123},
                                     {16, 1123, 123}, {16, 1246, 5}};
    EXPECT_EQ(server.seen, expected);
    // Byte 0 (the low byte) keeps its read value 1, and byte 1 (the high byte) receives written[0]
    // = 0.
    EXPECT_EQ(server.registerAt(1000), (0 << 8) | 1); // byte 0 kept, byte 1 written as 0
    // Register 1250 held 751 = 0x02EF; its high byte 0x02 is kept and its low byte (byte 500)
    // becomes written[499] = 248.
    EXPECT_EQ(server.registerAt(1250), ((3 * 250 + 1) & 0xFF00) | (499 % 251)); // byte 501 kept
}
