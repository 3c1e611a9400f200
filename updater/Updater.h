// The update engine: one operation per command of the tool. Every operation reports to the user
// through the display and returns its outcome; nothing is thrown to the caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "output/UpdaterDisplayInterface.h"
#include "common/discovery/cvLinkSpec.h"
#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"
#include "updater/UpdateOutcome.h"

class BirdFile;
class UpdaterStore;

// Build text (decimal build number) to version text.
using BuildList = std::map<std::string, std::string>;

class Updater {
  public:
    // Which boot ROM answered the last Get_Fingerprint; Recover_Firmware acts on it.
    enum RecoveryChip : uint8_t { RECOVERY_CHIP_NONE = 0, RECOVERY_CHIP_IMX = 1, RECOVERY_CHIP_LPC = 2 };
    // Stands for a serial number that is not known; the live loader may also come up under it, and the
    // server keeps a default recovery image for it.
    static constexpr uint32_t DEFAULT_RECOVERY_SERIAL = 0xFCFCBAFB;

    Updater(const std::string& serverUrl, const std::string& storageDirectory,
            UpdaterDisplayInterface& display);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Discovery and listing. type 0: USB then TCP/IP (direct), or find out how the router is reached.
    std::vector<DeviceInfo> Discover_Devices(linkType type);
    std::vector<DeviceInfo> Discover_CVNetwork_Devices(unsigned router, linkType type);

    // Build lists, token and download. Empty results mean failure (already reported).
    BuildList Get_BuildList(unsigned serial);
    BuildList Get_BuildListLocal(unsigned serial);
    std::string Get_JWT(unsigned serial);
    // Returns the downloaded build number, 0 on failure. An empty build means the latest;
    // no_cal is handed to the server request.
    unsigned Download_Firmware(unsigned serial, std::string build, bool override, bool no_cal);
    unsigned Download_Firmware(Fingerprint fingerprint, std::string build, bool override);

    // Update over the device's normal link. build 0: choose; empty file: take the image from the store;
    // moduleAddress 0: find it; router 0: direct connection.
    // `outcome`, when given, receives what the update did as data (for JSON and summaries).
    // afterFailedDownload: a -G before this failed; the build actually installed is named in a warning.
    // True only when the device came back running the image's build (then the transfer is recorded).
    bool Update_Firmware(unsigned serial, unsigned build, std::string file, unsigned char moduleAddress,
                         unsigned router, bool override, UpdateOutcome* outcome = nullptr,
                         bool afterFailedDownload = false);
    // Throws std::runtime_error, whose text names the file and what is wrong with it, when the image
    // cannot be read.
    BirdFile load_bird(const char* verb, std::string file, unsigned serial, unsigned build, bool download);

    // Recovery through the processor's boot ROM.
    bool Recover_Firmware(std::string port, unsigned build, unsigned baud, unsigned serial, std::string file,
                          bool override);
    bool Get_Fingerprint(Fingerprint& fingerprint, std::string port, unsigned serial, std::string file,
                         unsigned baud, bool reset);

    // --host: the device's TCP/IP link at this address (network byte order) and port, reached
    // without discovery. -D lists the device there, -U connects to it, a router serial names it.
    void SetDirectHost(uint32_t address, uint16_t port) {
        hostAddress = address;
        hostPort = port;
    }
    bool HasDirectHost() const { return hostPort != 0; }
    // The specifier of that link for the device with this serial number (0: not known yet).
    linkSpec DirectHostSpec(uint32_t serial) const;
    // "ADDRESS:PORT" of --host, for messages.
    std::string HostText() const;
    // Which boot ROM the last fingerprint read found.
    RecoveryChip GetRecoveryChip() const { return static_cast<RecoveryChip>(recoveryChip); }

    const std::string& GetServerUrl() const { return serverUrl; }
    const std::string& GetStorageDirectory() const { return storageDirectory; }
    UpdaterDisplayInterface& GetDisplay() const { return display; }

  private:
    // -D with --host: the one device at that address.
    std::vector<DeviceInfo> Discover_Host();

    std::string serverUrl;
    std::string storageDirectory;  // store root, "updater" component included
    UpdaterDisplayInterface& display;
    uint8_t recoveryChip = RECOVERY_CHIP_NONE;
    uint32_t hostAddress = 0;
    uint16_t hostPort = 0;
};

// The TCP port a device's link listens on unless it was set up otherwise; --host's default.
inline constexpr uint16_t DEVICE_TCP_PORT = 9870;

// Opens the local store rooted at directory; on failure shows one error naming caller and returns null.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& directory, const char* caller);
