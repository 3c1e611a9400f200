// LPC recovery: the fingerprint is the chip's ISP device serial number; the firmware is written into
// flash through a RAM buffer with the boot ROM's prepare, erase, write and copy commands.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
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
// What the probe of a chip that does not answer leaves on the line: "?", what LeaveDataPhase sent,
// then "A 1\r\n" per echo switch.
constexpr size_t kSyncProbeBytes = 1;
constexpr size_t kEchoOnBytes = 5;
constexpr int kEchoOnAttempts = 3;

// While in ISP the LPC176x maps its boot ROM over these first flash bytes: reads and compares see
// the ROM there, so they are checked through the vector table before the erase instead.
constexpr uint32_t kBootRomWindow = 512;
constexpr uint32_t kVectorWords = 8;
// Where the initial stack pointer may point: the top of a RAM bank counts, the stack grows down.
constexpr uint32_t kLocalRamStart = 0x10000000, kLocalRamEnd = 0x10008000;
constexpr uint32_t kAhbRamStart = 0x2007C000, kAhbRamEnd = 0x20084000;
constexpr uint32_t kFlashEnd = 0x80000;

std::string format_problem(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    char text[200];
    snprintf(text, sizeof text, format, a, b, c);
    return text;
}

uint32_t little_word(const unsigned char* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Bytes of flash a block occupies: its last chunk is copied in a whole copy length.
uint64_t copy_end(const LpcFlashBlock& block) {
    const uint32_t lastChunk = (block.size - 1) % kChunkBytes + 1;
    return uint64_t{block.address} + (block.size - lastChunk) + NXPSerialClass::CopyLength(lastChunk);
}

// One copy through the RAM buffer, as it is sent.
struct LpcFlashChunk {
    uint32_t address;
    const unsigned char* code;
    uint32_t size;
};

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
        // line. A chip left inside a RAM write's data phase by a run that was cut off reads lines as
        // data until the write is complete: that phase is ended first, by the write's own rules.
        // Then the first echo switch ends any half line; with the chip's echo off the client takes
        // the second one's answer for its echo; the third is answered as the client expects. Only
        // a status "0" to an echo switch makes the chip an LPC: an i.MX ROM sends no such line.
        size_t left = 0;
        isp.LeaveDataPhase(&left);
        if (probeBytes) *probeBytes += left;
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
    fingerprint = Fingerprint{words[0], words[1], words[2], words[3], Fingerprint::CHIP_LPC};
    return true;
}

std::string _lpc_vector_problem(const LpcFlashBlock& block) {
    const char* mismatch = "the image does not match this chip's fingerprint";
    if (block.address != 0) return "the image holds no code for address 0 (the vector table)";
    if (block.size < kVectorWords * 4)
        return std::string(mismatch) +
               format_problem(" (the code at address 0 is %u bytes, too short for a vector table)",
                              block.size);
    uint32_t words[kVectorWords];
    uint32_t total = 0;
    for (uint32_t i = 0; i < kVectorWords; ++i) {
        words[i] = little_word(block.code + 4 * i);
        total += words[i];
    }
    const uint32_t stack = words[0], reset = words[1];
    const bool stackInRam =
        (stack > kLocalRamStart && stack <= kLocalRamEnd) || (stack > kAhbRamStart && stack <= kAhbRamEnd);
    const bool resetInFlash = (reset & 1) != 0 && (reset & ~1u) < kFlashEnd;
    if (total != 0 || !stackInRam || !resetInFlash) {
        char text[240];
        snprintf(text, sizeof text, "%s (decoded vector table: stack 0x%08X, reset 0x%08X, checksum %s)",
                 mismatch, stack, reset, total == 0 ? "valid" : "invalid");
        return text;
    }
    return "";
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
            if (i + 1 != blocks.size())
                Log::log(DEBUG_Updater,
                         "Firmware blocks %u to %u follow the end marker and are not written\n",
                         static_cast<unsigned>(i + 2), static_cast<unsigned>(blocks.size()));
            break;
        }
        if (entry.size == 0) continue;
        if (entry.address % kCopyAlignment != 0) {
            problem = format_problem("firmware block at 0x%08X is not on a %u-byte boundary", entry.address,
                                     kCopyAlignment);
            return {};
        }
        const uint64_t end = copy_end(entry);
        if (end > UINT32_MAX || end > kFlashEnd ||
            NXPSerialClass::SectorFromAddress(static_cast<uint32_t>(end - 1)) >= kNoSector ||
            NXPSerialClass::SectorFromAddress(entry.address) >= kNoSector) {
            problem = format_problem("firmware block at 0x%08X (%u bytes) does not fit the chip's flash",
                                     entry.address, entry.size);
            return {};
        }
        plan.push_back(entry);
    }
    if (plan.empty()) {
        problem = "the image holds no firmware to write";
        return {};
    }

    // Flash programming only clears bits: two copies over the same bytes would leave their AND.
    std::vector<LpcFlashBlock> sorted = plan;
    std::sort(sorted.begin(), sorted.end(),
              [](const LpcFlashBlock& a, const LpcFlashBlock& b) { return a.address < b.address; });
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (copy_end(sorted[i - 1]) > sorted[i].address) {
            problem = format_problem(
                "firmware blocks at 0x%08X and 0x%08X overlap (the first is copied up to 0x%08X)",
                sorted[i - 1].address, sorted[i].address, static_cast<uint32_t>(copy_end(sorted[i - 1])));
            return {};
        }
    }

    // Code decoded with another chip's key is noise; the boot ROM would never start it.
    problem = _lpc_vector_problem(sorted.front());
    if (!problem.empty()) return {};
    return plan;
}

namespace {

// One chunk into RAM, prepared, copied to flash and compared back. On failure `problem` says
// which step failed.
bool write_chunk(NXPSerialClass& isp, const LpcFlashChunk& chunk, std::vector<uint8_t>& buffer,
                 std::string& problem) {
    const uint32_t copy = NXPSerialClass::CopyLength(chunk.size);
    // Bytes past a short chunk's end are copied too: they are erased-flash 0xFF, not the previous chunk.
    std::fill(buffer.begin(), buffer.begin() + copy, 0xFF);
    std::memcpy(buffer.data(), chunk.code, chunk.size);
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
             static_cast<int>(chunk.size), chunk.address);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copy),
             NXPSerialClass::WRITE_ADDRESS);
    if (isp.Write(NXPSerialClass::WRITE_ADDRESS, copy, buffer.data()) != cvErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        problem = format_problem("writing %u bytes for 0x%08X into RAM failed", copy, chunk.address);
        return false;
    }
    const uint32_t s0 = NXPSerialClass::SectorFromAddress(chunk.address);
    const uint32_t s1 = NXPSerialClass::SectorFromAddress(chunk.address + copy - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(s0),
             static_cast<int>(s1));
    if (isp.Prepare(s0, s1) != cvErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        problem = format_problem("preparing sectors %u to %u failed", s0, s1);
        return false;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
             NXPSerialClass::WRITE_ADDRESS, chunk.address);
    if (isp.CopyToFlash(chunk.address, NXPSerialClass::WRITE_ADDRESS, copy) != cvErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        problem = format_problem("copying %u bytes to flash at 0x%08X failed", copy, chunk.address);
        return false;
    }
    // The boot ROM hides the first flash bytes from the compare; the vector check covered them.
    const uint32_t skip = chunk.address < kBootRomWindow ? kBootRomWindow - chunk.address : 0;
    if (skip < copy) {
        uint32_t mismatch = 0;
        Log::log(DEBUG_Updater, "\t Compare %d bytes at %08X with %08X\n", static_cast<int>(copy - skip),
                 chunk.address + skip, NXPSerialClass::WRITE_ADDRESS + skip);
        if (isp.Compare(chunk.address + skip, NXPSerialClass::WRITE_ADDRESS + skip, copy - skip, &mismatch) !=
            cvErrNone) {
            Log::log(DEBUG_Updater, "\t Compare failed\n");
            problem = format_problem("the flash at 0x%08X does not hold what was written there",
                                     chunk.address + skip + mismatch);
            return false;
        }
    }
    return true;
}

}  // namespace

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, const std::string& port,
                           unsigned baud, Fingerprint&) {
    std::string problem;
    const std::vector<LpcFlashBlock> plan = _plan_lpc_flash(image, problem);
    if (plan.empty()) {
        display.message(kError, "Recovery image refused, the flash is left as it is");
        display.cause("%s", problem.c_str());
        return false;
    }

    NXPSerialClass isp;
    cvErr error = isp.Connect(port.c_str(), baud);
    if (error != cvErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        display.message(kError, "Recovery failed, the flash is left as it is");
        display.cause("cannot open %s: %s", port.c_str(), cvError_GetErrorText(error));
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (isp.Unlock() != cvErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        display.message(kError, "Recovery failed, the flash is left as it is");
        display.cause("the chip refused the unlock command on %s", port.c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(kFirstSector, kLastSector) != cvErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        display.message(kError, "Recovery failed, the flash is left as it is");
        display.cause("the chip refused to prepare sectors %u to %u on %s", kFirstSector, kLastSector,
                      port.c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    // From here on a failure leaves the chip without firmware (or with part of it, never with a
    // vector table over missing code): it stays in its boot ROM, ready for another run.
    auto failed = [&display](const std::string& why) {
        display.message(kError, "Recovery failed after the flash was erased: %s; run the recovery again",
                        why.c_str());
        return false;
    };
    if (isp.Erase(kFirstSector, kLastSector) != cvErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return failed(format_problem("erasing sectors %u to %u failed", kFirstSector, kLastSector));
    }

    // Without the echo the data lines go out at the full line rate; a chip that refuses still works.
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.path.c_str());

    const int count = static_cast<int>(plan.size());
    uint64_t total = 0;
    std::vector<uint8_t> buffer(kChunkBytes);
    // The chunk at address 0 holds the vector table: written last, so that a run cut off earlier
    // leaves no valid vector table and the chip comes back in its boot ROM.
    std::optional<LpcFlashChunk> deferred;
    for (int number = 1; number <= count; ++number) {
        const LpcFlashBlock& block = plan[number - 1];
        display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", number, count,
                        static_cast<int>(block.size));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 static_cast<int>(block.size), block.address);
        for (uint32_t offset = 0; offset < block.size; offset += kChunkBytes) {
            const LpcFlashChunk chunk{block.address + offset, block.code + offset,
                                      std::min(kChunkBytes, block.size - offset)};
            if (chunk.address == 0) {
                deferred = chunk;
                Log::log(DEBUG_Updater, "Chunk at address 0 (%d bytes) is written last\n",
                         static_cast<int>(chunk.size));
            } else if (!write_chunk(isp, chunk, buffer, problem)) {
                display.display_progress(false);
                return failed(problem);
            }
            display.update_progress(static_cast<double>(offset + chunk.size) / block.size, nullptr);
        }
        display.display_progress(false);
        total += block.size;
    }
    if (deferred && !write_chunk(isp, *deferred, buffer, problem)) return failed(problem);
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
