// LPC recovery: the fingerprint is the chip's ISP device serial number; the firmware is written into
// flash through a RAM buffer with the boot ROM's prepare, erase, write and copy commands.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/base/cvErrors.h"
#include "output/Log.h"
#include "recovery/lpc-isp/NXPSerialClass.h"
#include "store/BirdFile.h"
#include "updater/UpdaterRecovery.h"

namespace {

constexpr auto kInfo = UpdaterDisplayInterface::info;
constexpr auto kError = UpdaterDisplayInterface::error;

constexpr uint32_t kChunkBytes = 4096;
constexpr uint32_t kFirstSector = 0;
constexpr uint32_t kLastSector = 29;
// Past the last sector: SectorFromAddress's answer for an address outside the flash.
constexpr uint32_t kNoSector = 30;
// CopyToFlash takes flash addresses on this boundary only.
constexpr uint32_t kCopyAlignment = 256;
// A firmware block of this many code bytes marks the end of what is written.
constexpr uint32_t kEndMarkerBytes = 4;
constexpr uint32_t kAddressBytes = 4;
// What the probe of a chip that does not answer leaves on the line: "?", then "A 1\r\n" per echo switch.
constexpr size_t kSyncProbeBytes = 1;
constexpr size_t kEchoOnBytes = 5;
constexpr int kEchoOnAttempts = 3;

std::string format_problem(const char* format, uint32_t a, uint32_t b) {
    char text[160];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

bool _get_fingerprint_lpc(const std::string& port, unsigned baud, Fingerprint& fingerprint,
                          size_t* probeBytes) {
    if (probeBytes) *probeBytes = 0;
    NXPSerialClass isp;
    cvErr error = isp.Connect(port.c_str(), baud);
    if (error != cvErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(error));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    if (probeBytes) *probeBytes = kSyncProbeBytes;
    error = isp.Sync();
    if (error != cvErrNone) {
        // A chip synchronised by an earlier run (-N before -U) takes "?" as the start of a command
        // line. The first echo switch ends that line; with the chip's echo off the client takes the
        // second one's answer for its echo; the third is answered as the client expects.
        bool listening = false;
        for (int attempt = 0; attempt < kEchoOnAttempts && !listening; ++attempt) {
            if (probeBytes) *probeBytes += kEchoOnBytes;
            listening = isp.SetEcho(true) == cvErrNone;
        }
        if (!listening) {
            Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                     static_cast<int>(error));
            return false;
        }
        Log::log(DEBUG_APP, "Device was synchronised already\n");
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    // The client fails unless all four words came, so a silent chip never reads as a zero fingerprint.
    if (isp.GetDeviceID() != cvErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    const uint32_t* words = isp.deviceSerialNumber();
    fingerprint = Fingerprint{words[0], words[1], words[2], words[3]};
    return true;
}

std::vector<LpcFlashBlock> _plan_lpc_flash(const BirdFile& image, std::string& problem) {
    std::vector<LpcFlashBlock> plan;
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_TYPE_FIRMWARE);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock& block = blocks[i];
        if (block.length < kAddressBytes || block.data == nullptr) {
            problem = format_problem("firmware block %u holds no load address (%u bytes)",
                                     static_cast<uint32_t>(i + 1), block.length);
            return {};
        }
        LpcFlashBlock entry{block.address, block.data + kAddressBytes, block.length - kAddressBytes};
        if (entry.size == kEndMarkerBytes) {
            // Blocks after the marker would silently stay unwritten on an erased chip.
            if (i + 1 != blocks.size()) {
                problem = format_problem("firmware blocks follow the end marker (block %u of %u)",
                                         static_cast<uint32_t>(i + 1), static_cast<uint32_t>(blocks.size()));
                return {};
            }
            break;
        }
        if (entry.size == 0) continue;
        if (entry.address % kCopyAlignment != 0) {
            problem = format_problem("firmware block at 0x%08X is not on a %u-byte boundary", entry.address,
                                     kCopyAlignment);
            return {};
        }
        // The last chunk is copied in a whole copy length, so that is what has to fit.
        uint32_t lastChunk = (entry.size - 1) % kChunkBytes + 1;
        uint64_t end =
            uint64_t{entry.address} + (entry.size - lastChunk) + NXPSerialClass::CopyLength(lastChunk);
        if (end > UINT32_MAX ||
            NXPSerialClass::SectorFromAddress(static_cast<uint32_t>(end - 1)) >= kNoSector ||
            NXPSerialClass::SectorFromAddress(entry.address) >= kNoSector) {
            problem = format_problem("firmware block at 0x%08X (%u bytes) does not fit the chip's flash",
                                     entry.address, entry.size);
            return {};
        }
        plan.push_back(entry);
    }
    if (plan.empty() && problem.empty()) problem = "the image holds no firmware to write";
    return plan;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, const std::string& port,
                           unsigned baud, Fingerprint&) {
    std::string problem;
    const std::vector<LpcFlashBlock> plan = _plan_lpc_flash(image, problem);
    if (plan.empty()) {
        display.message(kError, "Recovery image refused, the flash is left as it is: %s", problem.c_str());
        return false;
    }

    NXPSerialClass isp;
    if (isp.Connect(port.c_str(), baud) != cvErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (isp.Unlock() != cvErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(kFirstSector, kLastSector) != cvErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (isp.Erase(kFirstSector, kLastSector) != cvErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return false;
    }

    // Without the echo the data lines go out at the full line rate; a chip that refuses still works.
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.path.c_str());

    const int count = static_cast<int>(plan.size());
    uint64_t total = 0;
    // Bytes past a short chunk's end are copied too: they are erased-flash 0xFF, not the previous chunk.
    std::vector<uint8_t> buffer(kChunkBytes);
    for (int number = 1; number <= count; ++number) {
        const LpcFlashBlock& block = plan[number - 1];
        display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", number, count,
                        static_cast<int>(block.size));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 static_cast<int>(block.size), block.address);
        uint32_t address = block.address;
        uint32_t offset = 0;
        while (offset < block.size) {
            uint32_t chunk = std::min(kChunkBytes, block.size - offset);
            uint32_t copy = NXPSerialClass::CopyLength(chunk);
            std::fill(buffer.begin(), buffer.begin() + copy, 0xFF);
            std::memcpy(buffer.data(), block.code + offset, chunk);
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
                     static_cast<int>(chunk), address);
            Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copy),
                     NXPSerialClass::WRITE_ADDRESS);
            if (isp.Write(NXPSerialClass::WRITE_ADDRESS, copy, buffer.data()) != cvErrNone) {
                Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
                display.display_progress(false);
                return false;
            }
            uint32_t s0 = NXPSerialClass::SectorFromAddress(address);
            uint32_t s1 = NXPSerialClass::SectorFromAddress(address + copy - 1);
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(s0),
                     static_cast<int>(s1));
            if (isp.Prepare(s0, s1) != cvErrNone) {
                Log::log(DEBUG_Updater, "\t Prepare failed\n");
                display.display_progress(false);
                return false;
            }
            Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
                     NXPSerialClass::WRITE_ADDRESS, address);
            if (isp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy) != cvErrNone) {
                Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
                display.display_progress(false);
                return false;
            }
            address += chunk;
            offset += chunk;
            display.update_progress(static_cast<double>(offset) / block.size, nullptr);
        }
        display.display_progress(false);
        total += block.size;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", count, static_cast<int>(total));

    cvErr echo = isp.SetEcho(true);
    if (echo != cvErrNone) {
        // The chip is left in its boot ROM, so the outcome cannot be called a success.
        display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]",
                        static_cast<int>(echo), cvError_GetErrorText(echo));
        return false;
    }
    display.message(kInfo, "Rebooting Device");
    isp.ExecuteFrom(0);
    return true;
}
