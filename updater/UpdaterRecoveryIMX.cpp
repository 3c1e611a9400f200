// i.MX recovery: the image's loader blocks go into the chip's RAM over the boot ROM's serial download
// protocol and start as a live loader, which comes up as an ordinary USB device of the family. The
// fingerprint is read from it with UEI commands and the firmware sent with the normal upgrade flow.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "device/Entity.h"
#include "device/Module.h"
#include "output/Log.h"
#include "recovery/imx-sdp/HID_SDPLoader.h"
#include "recovery/imx-sdp/SDPLoader.h"
#include "recovery/imx-sdp/Serial_SDPLoader.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"
#include "updater/UpdaterDevice.h"
#include "updater/UpdaterRecovery.h"

using Tessaro::Corvel::Module;
using Tessaro::Corvel::SystemClass;

namespace {

constexpr auto kError = UpdaterDisplayInterface::error;

constexpr const char* kUsbPort = "USB";
// Jump address used when the image holds no loader-start block of at least four bytes.
constexpr uint32_t kDefaultLoaderStart = 0x20000400;
// Subindices 0 to 3 of this system option hold the fingerprint words, which are read in reverse
// order into word3 down to word0.
constexpr uint8_t kOptionRecoveryIds = 39;
// With kConnectPause, the live loader gets about 15 seconds to come up over USB before the
// connection is given up.
constexpr int kConnectTries = 15;
constexpr auto kConnectPause = std::chrono::milliseconds(1000);
// Each loader block and loader-start block begins with a four-byte address read by GetInt; in a
// loader block the rest is code.
constexpr uint32_t kAddressBytes = 4;
constexpr const char* kKeyLatestDownload = "LATEST_DOWNLOAD";

// Restores the display's messages however the download ends.
class MutedMessages {
  public:
    // Muting is tied to this object's lifetime, so every early return or exception still unmutes
    // once. Copies are deleted so that no second destructor unmutes early.
    explicit MutedMessages(UpdaterDisplayInterface& display) : display_(display) {
        display_.mute_messages(true);
    }
    ~MutedMessages() { display_.mute_messages(false); }
    MutedMessages(const MutedMessages&) = delete;
    MutedMessages& operator=(const MutedMessages&) = delete;

  private:
    UpdaterDisplayInterface& display_;
};

// A module for the live loader: address 0, any model, a direct link.
std::unique_ptr<Module> loader_module(UpdaterDisplayInterface& display) {
    auto module = std::make_unique<Module>(0, true, 0);
    // A failure here yields null, which both callers treat as a failed recovery.
    if (_disableSkylan(*module, display) != cvErrNone) return nullptr;
    return module;
}

// The store records a download by its file name; only a build's image in the device's own folder
// is taken from it, never a path that leads elsewhere.
bool is_build_image_name(const std::string& name) {
    const std::string extension = BirdFile::FILE_EXTENSION;
    // A name that is only the extension, or shorter, is refused because it holds no build number.
    if (name.size() <= extension.size() ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    // Every character before the extension must be a digit. Digits followed by the extension pass,
    // while a name with '.' or '/' before the extension fails, so it cannot point outside the
    // folder.
    const size_t digits = name.size() - extension.size();
    for (size_t i = 0; i < digits; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// Serial-download commands are this long; the ISP probe's bytes began one.
constexpr size_t kCommandBytes = 16;
// Caps the write attempts; each failed write waits 1 ms, so a port that never takes bytes stalls
// this for only about 100 ms.
constexpr int kFillTries = 100;

}  // namespace

void _finish_probe_frame(const std::string& port, size_t probeBytes) {
    // Pads to the next multiple of 16. With 5 probe bytes, (16 - 5) % 16 = 11 bytes are sent. With
    // 16 or 0 probe bytes, (16 - 0) % 16 = 0, so nothing is sent.
    const size_t fill = (kCommandBytes - probeBytes % kCommandBytes) % kCommandBytes;
    if (fill == 0) return;
    // Any failure here is silent: finishing the frame is best effort, and the i.MX probe that
    // follows reports its own errors.
    int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct termios settings {};
    if (tcgetattr(fd, &settings) == 0) {
        // Raw mode passes the zero filler bytes through unchanged by the terminal driver.
        cfmakeraw(&settings);
        cfsetspeed(&settings, B115200);
        tcsetattr(fd, TCSANOW, &settings);
        const uint8_t filler[kCommandBytes] = {};
        size_t sent = 0;
        // A partial write resumes from `sent`. A write that returns 0 or fails, as on a full
        // non-blocking port, waits 1 ms and counts as a try.
        for (int tries = 0; sent < fill && tries < kFillTries; ++tries) {
            ssize_t n = write(fd, filler + sent, fill - sent);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else
                usleep(1000);
        }
        // `sent` can be below the needed fill when the tries ran out.
        Log::log(DEBUG_APP, "Completed the probe's command frame with %zu bytes\n", sent);
    }
    close(fd);
}

cvErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& image, const std::string& port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    if (port == kUsbPort)
        loader.setLoader(new HID_SDPLoader(HID_SDPLoader::kVendorId, HID_SDPLoader::kProductId));
    else
        loader.setLoader(new Serial_SDPLoader(port.c_str()));
    // An init failure returns before any block is written.
    if (loader.init() != SDPLoader::kOk) return cvErrNotReady;

    int number = 0;
    int written = 0;
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER)) {
        // Blocks too short to hold an address are skipped but still counted, so the logged block
        // number is the block's position among the loader blocks.
        if (block.length >= kAddressBytes) {
            const uint32_t address = GetInt(block.data);
            std::vector<uint8_t> code(block.data + kAddressBytes, block.data + block.length);
            Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\n", number, code.size(),
                     static_cast<int>(address));
            // A failed write returns before the jump, so a partly written loader is never started.
            if (loader.writeLoader(std::move(code), address) != SDPLoader::kOk) return cvErrConnection;
            ++written;
        }
        ++number;
    }
    // Jumping with nothing loaded would run whatever the RAM holds.
    if (written == 0) {
        Log::log(DEBUG_Updater, "The image holds no loader to start.\n");
        return cvErrNotFound;
    }

    uint32_t start = kDefaultLoaderStart;
    // The first loader-start block with a full address wins. If there is none, the default address
    // stays.
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_TYPE_LOADER_START)) {
        if (block.length < kAddressBytes) continue;
        start = GetInt(block.data);
        break;
    }
    loader.startLoader(start);
    return cvErrNone;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          unsigned serial, const std::string& file, Fingerprint& fingerprint, bool reset) {
    auto store = _createUpdaterStore(display, updater.GetStorageDirectory(), "_get_fingerprint_imx");
    if (!store) return false;
    // Serial 0 means the default recovery serial for both the store lookup and the later USB
    // connect.
    if (serial == 0) serial = Updater::DEFAULT_RECOVERY_SERIAL;
    UpdaterStoreItem device;
    bool known = store->FindDevice(serial, &device);

    std::string name;
    if (!file.empty()) {
        // An explicit file with the default serial is refused; an explicit file needs a real
        // serial number.
        if (serial == Updater::DEFAULT_RECOVERY_SERIAL) {
            display.message(kError,
                            "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
    } else {
        // The recorded download is used only for a device the store knows and that is valid.
        if (known && device.IsValid()) name = device.settings.GetString(kKeyLatestDownload, "");
        if (!name.empty() && !is_build_image_name(name)) {
            display.warning("Ignoring %s \"%s\" of device %08X: not a build's image in its store folder",
                            kKeyLatestDownload, name.c_str(), serial);
            name.clear();
        }
        // A device the store knows without a download record gets the latest build like a new one.
        if (name.empty()) {
            // Messages stay muted for the whole download and come back when this block ends.
            MutedMessages muted(display);
            Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
            unsigned build = updater.Download_Firmware(serial, "", false, false);
            // A build number of 0 is treated as a failed download; `name` then stays empty.
            if (build != 0) {
                name = std::to_string(build) + BirdFile::FILE_EXTENSION;
                // Reruns the lookup so `device` reflects the store after the download, including a
                // serial it did not know before.
                store->FindDevice(serial, &device);
            }
        }
    }

    BirdFile image;
    // The read may throw. That failure is only logged, and the caller reports the missing
    // identifier.
    try {
        if (!file.empty())
            image = BirdFile(file.c_str());
        else
            image = device.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }

    if (_transfer_recovery_loader(display, image, port) != cvErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    std::unique_ptr<Module> module = loader_module(display);
    if (!module) return false;
    // Each try uses the caller's serial, or the default recovery serial when none was given.
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        module->discoverAndConnect(linkTypeUSB, serial);
        if (module->isConnected()) break;
        std::this_thread::sleep_for(kConnectPause);
    }
    if (!module->isConnected()) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    SystemClass system;
    system.init(module.get(), 0);
    // Subindex 0 fills word3 and subindex 3 fills word0; any failed read stops the whole
    // fingerprint.
    uint32_t* words[4] = {&fingerprint.word3, &fingerprint.word2, &fingerprint.word1, &fingerprint.word0};
    for (uint8_t subindex = 0; subindex < 4; ++subindex) {
        if (system.getUEI32(kOptionRecoveryIds, subindex, words[subindex]) != cvErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", subindex);
            return false;
        }
    }
    // Recover_Firmware passes false, so the live loader keeps running for _recover_firmware_imx to
    // reach.
    if (reset) system.reset();
    return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, unsigned serial) {
    std::unique_ptr<Module> module = loader_module(display);
    if (!module) {
        display.message(kError, "Failed to transfer firmware");
        return false;
    }
    // Each try looks first for the default recovery serial, then for the given one, and waits only
    // if neither answered; the loop ends as soon as one connects.
    for (int attempt = 0; attempt < kConnectTries && !module->isConnected(); ++attempt) {
        module->discoverAndConnect(linkTypeUSB, Updater::DEFAULT_RECOVERY_SERIAL);
        if (!module->isConnected()) module->discoverAndConnect(linkTypeUSB, serial);
        if (!module->isConnected()) std::this_thread::sleep_for(kConnectPause);
    }
    if (!module->isConnected()) {
        display.message(kError, "Could not connect to device");
        return false;
    }
    if (_transfer_firmware(display, *module, image, false) != cvErrNone) {
        display.message(kError, "Failed to transfer firmware");
        return false;
    }
    return true;
}
