// USB streams over the kernel driver's character node, with a pseudo-terminal
// standing for the node in a directory named by CORVEL_DEVICE_DIR.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/stream/cvStream.h"
#include "common/stream/internal/cvusb.h"

namespace {

// A raw pseudo-terminal stands in for the driver's node. A symlink to it is made in a fresh
// temporary directory, and the environment variable points the USB stream at that directory.
// TearDown unsets the variable before removing the directory and closing the pair.
class KernelNode : public ::testing::Test {
  protected:
    int master = -1;
    int slave = -1;
    std::string dir;

    void SetUp() override {
        char name[256];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);  // the driver's node passes bytes unchanged
        tcsetattr(slave, TCSANOW, &t);
        // mkdtemp replaces the X's, so each test gets its own directory.
        char tmpl[] = "/tmp/corvel-dev-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::create_symlink(name, dir + "/corvel.0000ABCD");
        setenv(CV_USB_DEVICE_DIR_ENV, dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv(CV_USB_DEVICE_DIR_ENV);
        std::filesystem::remove_all(dir);
        close(master);
        close(slave);
    }
};

TEST_F(KernelNode, StreamUsesTheNodeAndNeverLibusb) {
    cvStream* s = nullptr;
    ASSERT_EQ(cvStream_CreateUSB(0xABCD, &s), cvErrNone);
    // The libusb context is still null, which shows the stream was opened through the node alone.
    EXPECT_EQ(Corvel_libusb_context(), nullptr);

    uint8_t b;
    EXPECT_EQ(cvStream_Read(s, &b, 1), cvErrNotReady);
    const std::string packet("\xAD\x00", 2);
    ASSERT_EQ(cvStream_Write(s, packet.data(), packet.size()), cvErrNone);
    char got[2] = {};
    pollfd p{master, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    ASSERT_EQ(read(master, got, 2), 2);
    EXPECT_EQ(std::string(got, 2), packet);

    // Bytes written on the master reach the stream. The read is retried because the stream answers
    // cvErrNotReady until both bytes are there.
    const std::string answer("\x04\x00", 2);
    ASSERT_EQ(write(master, answer.data(), answer.size()), 2);
    std::string in(2, '\0');
    cvErr rc = cvErrNotReady;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (rc == cvErrNotReady && std::chrono::steady_clock::now() < until)
        rc = cvStream_Read(s, in.data(), 2);
    ASSERT_EQ(rc, cvErrNone);
    EXPECT_EQ(in, answer);
    EXPECT_EQ(cvStream_Destroy(&s), cvErrNone);
}

TEST_F(KernelNode, SerialNumberNamesTheNodeInUpperCaseHex) {
    // Serial 0x40F5849A must find corvel.40F5849A, just as 0xABCD found corvel.0000ABCD: the name
    // uses eight zero-padded upper-case hex digits.
    std::filesystem::rename(dir + "/corvel.0000ABCD", dir + "/corvel.40F5849A");
    cvStream* s = nullptr;
    ASSERT_EQ(cvStream_CreateUSB(0x40F5849A, &s), cvErrNone);
    cvStream_Destroy(&s);
}

// With no fixture, no device directory is set. Serial 0 and a null out pointer each fail with
// cvErrParam.
TEST(UsbStreamCreate, ArgumentErrors) {
    cvStream* s = nullptr;
    EXPECT_EQ(cvStream_CreateUSB(0, &s), cvErrParam);
    EXPECT_EQ(cvStream_CreateUSB(0x1234, nullptr), cvErrParam);
}

}  // namespace
