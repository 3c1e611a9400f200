// Recovery through the processor's boot ROM: which chip answers, its fingerprint, the recovery image
// the server names for it, and the rewrite of its firmware.
#include "updater/UpdaterRecovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/base/cvTime.h"
#include "output/Log.h"
#include "server/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/ImageCheck.h"
#include "updater/Updater.h"

namespace {
constexpr auto kInfo = UpdaterDisplayInterface::info;
constexpr auto kError = UpdaterDisplayInterface::error;
constexpr const char* kUsbPort = "USB";
}  // namespace

std::string _serial_port_problem(const std::string& port) {
    if (port == kUsbPort) return "";
    // Non-blocking: a port whose modem lines are down must not hold the check.
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot open " + port + ": " + std::strerror(errno);
    const bool terminal = isatty(fd) == 1;
    const int error = errno;
    close(fd);
    if (!terminal) return port + " is not a terminal: " + std::strerror(error);
    return "";
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string port, unsigned serial, std::string file,
                              unsigned baud, bool reset) {
    size_t probeBytes = 0;
    if (_get_fingerprint_lpc(port, baud, fingerprint, &probeBytes)) {
        recoveryChip = RECOVERY_CHIP_LPC;
        fingerprint.chip = Fingerprint::CHIP_LPC;
        return true;
    }
    recoveryChip = RECOVERY_CHIP_IMX;
    if (port != kUsbPort) _finish_probe_frame(port, probeBytes);
    if (!_get_fingerprint_imx(display, *this, port, serial, file, fingerprint, reset)) return false;
    fingerprint.chip = Fingerprint::CHIP_IMX;
    return true;
}

bool Updater::Recover_Firmware(std::string port, unsigned build, unsigned baud, unsigned serial,
                               std::string file, bool /*override*/) {
    const uint64_t started = cvTime_GetMonotonicMS();
    Fingerprint fingerprint;
    // The LPC chip stays synchronised at the rate of this read, so the writes later use the same one.
    if (!Get_Fingerprint(fingerprint, port, serial, file, baud, false)) {
        display.message(kError, "Could not get Device Identifier");
        return false;
    }
    display.message(kInfo, "Chip: %s", FingerprintChipName(fingerprint.chip));

    if (file.empty()) {
        const uint32_t words[4] = {fingerprint.word0, fingerprint.word1, fingerprint.word2,
                                   fingerprint.word3};
        uint32_t serverSerial = serial, serverBuild = 0;
        bool known =
            UpdateServerRequest::GetRecoveryInfo(words, &serverSerial, &serverBuild, serverUrl.c_str());
        if (build != 0) serverBuild = build;
        // An answer without a serial number or a build names no image to fetch.
        if (!known || serverSerial == 0 || serverBuild == 0) {
            display.message(kError, "Failed to retrieve recovery information from Tessaro server");
            return false;
        }
        serial = serverSerial;
        build = serverBuild;
    }

    BirdFile image;
    try {
        image = load_bird("Recovering", file, serial, build, true);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "%s\n", e.what());
        display.message(kError, "Failed to load bird file");
        return false;
    }
    // Checked whole before anything reaches the chip: an LPC's flash is erased before the first write.
    const std::string problem = ImageProblem(image);
    if (!problem.empty()) {
        display.message(kError, "Recovery image refused, the flash is left as it is");
        display.cause("%s", problem.c_str());
        return false;
    }
    if (image.hasSerialBlock) {
        display.message(kError, "Updater does not support offline recovery");
        return false;
    }

    bool result = false;
    switch (recoveryChip) {
        case RECOVERY_CHIP_IMX:
            result = _recover_firmware_imx(display, image, serial);
            break;
        case RECOVERY_CHIP_LPC: {
            const uint32_t key[4] = {fingerprint.word0, fingerprint.word1, fingerprint.word2,
                                     fingerprint.word3};
            image.DecodeFirmwareBlocks(key);
            result = _recover_firmware_lpc(display, image, port, baud, fingerprint);
            break;
        }
        default:
            display.message(kError, "Unknown device");
            break;
    }
    display.message(kInfo, "Update time: %.4f sec",
                    static_cast<double>(cvTime_GetMonotonicMS() - started) / 1000.0);
    return result;
}
