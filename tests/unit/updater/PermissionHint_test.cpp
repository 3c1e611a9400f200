// A device the system will not let this user open is reported as a permission
// problem (cvErrPermission, and a hint that names the udev rule), never as a
// missing or busy device: over libusb, over the kernel driver's node, and in
// USB discovery.
#include "updater/PermissionHint.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/discovery/cvDiscovery.h"
#include "common/stream/internal/cvusb.h"
#include "support/app_recording_display.h"
#include "support/usb_emulator.h"
#include "updater_version.h"

namespace {

std::string gWhyNotEmulated;
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);

enum : uint32_t {
    kOpen = 0x40F5849A,
    kRefused = 0x2181F0EE,
    kAbsent = 0x12345678,
};

// Tests run as root here and there; root ignores permission bits unless the
// calling thread gives up the capabilities that override them.
class WithoutFileAccessOverride {
  public:
    WithoutFileAccessOverride() {
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileAccessOverride() {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }
    bool active() const { return active_; }

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

usbemu::Bus& TheBus() {
    static usbemu::Bus bus{{.serialNumber = kOpen}, {.serialNumber = kRefused}};
    return bus;
}

bool CountSerial(const linkSpec* spec, bool* success, void* reference) {
    static_cast<std::vector<uint32_t>*>(reference)->push_back(spec->serialNumber);
    *success = true;
    return true;
}

cvErr OpenOnce(uint32_t serial) {
    cvusb* dev = cvusb_Create();
    cvErr rc = cvusb_Open(dev, serial);
    cvusb_Destroy(&dev);
    return rc;
}

TEST(UsbPermission, RefusedUsbfsNodeIsAPermissionErrorAndDiscoveryCountsIt) {
    if (!kEmulated) GTEST_SKIP() << gWhyNotEmulated;
    usbemu::EmulatedDevice& refused = TheBus()[kRefused];
    ASSERT_TRUE(refused.setNodeMode(0));
    {
        WithoutFileAccessOverride unprivileged;
        ASSERT_TRUE(unprivileged.active());
        EXPECT_EQ(OpenOnce(kRefused), cvErrPermission);
        // Another device stays reachable, and one that is not there is still
        // "not found" (so a caller may look for it elsewhere): the refusal
        // belongs to a device with another serial number.
        EXPECT_EQ(OpenOnce(kOpen), cvErrNone);
        EXPECT_EQ(OpenOnce(kAbsent), cvErrNotFound);

        std::vector<uint32_t> found;
        EXPECT_EQ(cvDiscovery_EnumerateModules(linkTypeUSB, CountSerial, &found, 0), 1u);
        EXPECT_EQ(found, std::vector<uint32_t>{kOpen});
        EXPECT_EQ(cvDiscovery_GetUSBRefusedCount(), 1u);

        RecordingDisplay display;
        EXPECT_TRUE(_show_usb_refused_hint(display));
        ASSERT_EQ(display.errors.size(), 2u);
        EXPECT_EQ(display.errors[0], "1 Corvel USB device could not be opened");
        EXPECT_NE(display.errors[1].find(UPDATER_UDEV_RULE), std::string::npos);
    }
    ASSERT_TRUE(refused.setNodeMode(0664));
    EXPECT_EQ(OpenOnce(kRefused), cvErrNone);
    std::vector<uint32_t> found;
    EXPECT_EQ(cvDiscovery_EnumerateModules(linkTypeUSB, CountSerial, &found, 0), 2u);
    EXPECT_EQ(cvDiscovery_GetUSBRefusedCount(), 0u);
    RecordingDisplay display;
    EXPECT_FALSE(_show_usb_refused_hint(display));
    EXPECT_TRUE(display.errors.empty());
}

// The kernel driver's node, played by a pseudo-terminal behind a symbolic link
// named as the driver names its nodes.
TEST(UsbPermission, RefusedKernelNodeIsAPermissionError) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string pts = ptsname(master);
    char dirTemplate[] = "/tmp/corvel-nodes-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    char name[32];
    snprintf(name, sizeof name, "/corvel.%08X", kRefused);
    ASSERT_EQ(symlink(pts.c_str(), (dir + name).c_str()), 0);
    setenv(CV_USB_DEVICE_DIR_ENV, dir.c_str(), 1);

    struct stat before;
    ASSERT_EQ(stat(pts.c_str(), &before), 0);
    ASSERT_EQ(chmod(pts.c_str(), 0), 0);
    {
        WithoutFileAccessOverride unprivileged;
        ASSERT_TRUE(unprivileged.active());
        EXPECT_EQ(OpenOnce(kRefused), cvErrPermission);
    }
    chmod(pts.c_str(), before.st_mode & 07777);
    EXPECT_EQ(OpenOnce(kRefused), cvErrNone);

    unsetenv(CV_USB_DEVICE_DIR_ENV);
    std::filesystem::remove_all(dir);
    close(master);
}

TEST(PermissionHint, ShownOnlyForAPermissionRefusal) {
    const struct {
        cvErr rc;
        bool shown;
    } cases[] = {
        {cvErrPermission, true}, {cvErrNone, false}, {cvErrNotFound, false},
        {cvErrBusy, false},      {cvErrIO, false},
    };
    for (const auto& c : cases) {
        RecordingDisplay display;
        EXPECT_EQ(_show_permission_hint(display, c.rc), c.shown) << c.rc;
        ASSERT_EQ(display.errors.size(), c.shown ? 1u : 0u) << c.rc;
        EXPECT_TRUE(display.infos.empty());
        if (c.shown) {
            EXPECT_NE(display.errors[0].find(UPDATER_UDEV_RULE), std::string::npos);
            EXPECT_NE(display.errors[0].find("udevadm control --reload"), std::string::npos);
        }
    }
}

}  // namespace
