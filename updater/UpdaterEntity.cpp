/*
 * Drives a module's firmware-upgrade command: each request is a COMMAND packet led by a
 * sub-command byte, and each answer is awaited on the module's link by its first two bytes. init
 * must come first, since every other method reads the module it stores. TransferPrepare reports
 * the block size FirmwareTransfer cuts the image into; each block goes out as chunks through
 * _block_transfer and is committed with a WRITE, and LoaderReboot waits for the link to drop after
 * REBOOT. Timed-out waits are counted so the next request first drains their late answers.
 */
#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/discovery/cvLinkSpec.h"
#include "device/Link.h"
#include "output/Interrupt.h"
#include "output/Log.h"

using Tessaro::Corvel::Link;
using Tessaro::Corvel::Module;

namespace {

// Size of every packet buffer in this file; await never copies more than this into a reply.
constexpr size_t kPacketMax = 28;

uint32_t be32(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const char* error_text(cvErr error) { return cvError_GetErrorText(error); }

}  // namespace

UpdaterEntity::UpdaterEntity() = default;
UpdaterEntity::~UpdaterEntity() = default;

// Binds to the COMMAND entity at index of bound and keeps bound itself, because await,
// DropPendingReplies and the reboot checks use its link directly.
void UpdaterEntity::init(Module* bound, uint8_t index, bool validate, bool skipDropWait) {
    EntityClass::init(bound, COMMAND, index);
    module = bound;
    validateTransfer = validate;
    skipLinkDropWait = skipDropWait;
}

// The packet is the sub-command followed by bytes, so its length is length + 1: a WRITE with its
// two count bytes goes out as 3 bytes.
cvErr UpdaterEntity::send(uint8_t sub, const uint8_t* bytes, size_t length) {
    uint8_t data[kPacketMax] = {sub};
    if (length > 0) std::copy(bytes, bytes + length, data + 1);
    return sendPacket(COMMAND, static_cast<uint8_t>(length + 1), data);
}

// Waits REPLY_WAIT_MS for a packet from the module whose first two bytes are COMMAND and first;
// reply must hold kPacketMax bytes. A timeout is counted in missedReplies for DropPendingReplies;
// no module or link gives cvErrResource.
cvErr UpdaterEntity::await(uint8_t first, uint8_t* reply, size_t* length) {
    Tessaro::Corvel::Link* link = module != nullptr ? module->getLink() : nullptr;
    if (link == nullptr) return cvErrResource;
    const uint8_t match[2] = {COMMAND, first};
    uint8_t received = sizeof match;
    uint8_t data[kPacketMax] = {};
    std::copy(match, match + 2, data);
    cvErr error = link->receivePacketFrom(module->getModuleAddress(), match, &received, data, REPLY_WAIT_MS);
    if (error == cvErrTimeout) ++missedReplies;
    if (error != cvErrNone) return error;
    const size_t count = std::min<size_t>(received, kPacketMax);
    std::copy(data, data + count, reply);
    *length = count;
    return cvErrNone;
}

// First discards replies already queued for COMMAND, then waits for as many more as timeouts not
// yet matched by a discard, all inside one REPLY_WAIT_MS. Example: two missed waits and one queued
// reply dropped leave one more receive, cut short by the deadline or its first failure.
void UpdaterEntity::DropPendingReplies() {
    Tessaro::Corvel::Link* link = module != nullptr ? module->getLink() : nullptr;
    if (link == nullptr) return;
    const uint8_t address = module->getModuleAddress();
    const uint8_t match[1] = {COMMAND};
    uint32_t dropped = link->dropPackets(address, match, sizeof match);
    // A request that timed out may still be answered: one late answer per missed wait is expected,
    // and waited for once, so that it cannot pair with the request about to be sent.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REPLY_WAIT_MS);
    for (unsigned late = 0; late < missedReplies && dropped < missedReplies; ++late) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        uint8_t length = sizeof match;
        uint8_t data[kPacketMax];
        if (link->receivePacketFrom(address, match, &length, data, static_cast<uint32_t>(left.count())) !=
            cvErrNone)
            break;
        ++dropped;
    }
    // Reset even when the late answers never came, so they are not waited for again.
    missedReplies = 0;
    if (dropped > 0)
        Log::log(DEBUG_Network_FIRM, "NETWORK: dropped %u late upgrade replies\n",
                 static_cast<unsigned>(dropped));
}

// The INIT reply must be longer than 5 bytes: two echoed bytes, then a big-endian load base in
// bytes 2 to 5, which is only logged. Any wait failure is reported as cvErrTimeout.
cvErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    DropPendingReplies();
    if (cvErr error = send(val_UPGRADE_INIT, nullptr, 0); error != cvErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", static_cast<int>(error));
        return error;
    }
    uint8_t reply[kPacketMax];
    size_t length = 0;
    if (await(val_UPGRADE_INIT, reply, &length) != cvErrNone) return cvErrTimeout;
    if (length <= 5) return cvErrPacket;
    const uint32_t base = be32(reply + 2);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return cvErrNone;
}

// Sends blockFlags and the first 4 bytes of data, which must hold at least 4, and reads a STATUS
// reply: byte 2 nonzero refuses with cvErrInvalidOption, bytes 3 and 4 are the block size
// big-endian, so status 00 then 01 00 gives 256. blockSize may be null.
cvErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t blockFlags,
                                     uint16_t* blockSize) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length),
             blockFlags, blockSize ? *blockSize : 0);
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
             blockFlags, data[0], data[1], data[2], data[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(be32(data)));
    DropPendingReplies();
    const uint8_t request[5] = {blockFlags, data[0], data[1], data[2], data[3]};
    if (cvErr error = send(val_UPGRADE_PREPARE, request, sizeof request); error != cvErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n",
                 static_cast<int>(error));
        return error;
    }
    uint8_t reply[kPacketMax];
    size_t replyLength = 0;
    if (await(val_UPGRADE_STATUS, reply, &replyLength) != cvErrNone) return cvErrTimeout;
    // A reply of fewer than 3 bytes passes this check and fails the size check below with
    // cvErrPacket.
    if (replyLength >= 3 && reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return cvErrInvalidOption;
    }
    // A reply too short to hold the block size, or a block size of 0 (no amount could ever be
    // written), is no answer to build on: the attempt fails like one without a reply.
    const uint16_t size = replyLength >= 5 ? static_cast<uint16_t>((reply[3] << 8) | reply[4]) : 0;
    if (size == 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return cvErrPacket;
    }
    if (blockSize) *blockSize = size;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", size);
    return cvErrNone;
}

// When the LOAD answer does not come on the current link, the module is reconnected with 500 ms
// between tries and the answer awaited once more; failure at either step is reported as
// cvErrTimeout.
cvErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    DropPendingReplies();
    if (cvErr error = send(val_UPGRADE_LOAD, nullptr, 0); error != cvErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", static_cast<int>(error));
        return error;
    }
    uint8_t reply[kPacketMax];
    size_t length = 0;
    if (await(val_UPGRADE_LOAD, reply, &length) == cvErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return cvErrNone;
    }
    // Starting the loader may drop the link: the loader announces itself on the new one.
    if (cvErr error = _reconnect(500); error != cvErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
                 static_cast<int>(error), error_text(error));
        return cvErrTimeout;
    }
    if (cvErr error = await(val_UPGRADE_LOAD, reply, &length); error != cvErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n",
                 static_cast<int>(error), error_text(error));
        return cvErrTimeout;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return cvErrNone;
}

// The first 4 bytes are an address read in host byte order and only logged; the rest goes through
// _block_transfer with a local counter that is then discarded. Fewer than 4 bytes is cvErrParam.
cvErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
    if (length < 4) return cvErrParam;
    uint32_t address = 0;
    std::copy(data, data + 4, reinterpret_cast<uint8_t*>(&address));
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", address,
             static_cast<int>(length - 4));
    uint32_t counter = 0;
    return _block_transfer(data + 4, length - 4, &counter);
}

// Sends length bytes in chunks of at most CHUNK_SIZE; byte 2 of each DATA reply is how many the
// device took, and a chunk is resent until that equals its size. blockCounter rises once per
// accepted chunk. With validateTransfer, the byte sum of the accepted data is compared with the
// device's.
cvErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t* blockCounter) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    uint32_t offset = 0;
    int sends = 0;  // of the current chunk
    cvErr error = cvErrNone;
    while (offset < length && error == cvErrNone) {
        const uint32_t chunk = std::min<uint32_t>(length - offset, CHUNK_SIZE);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
                 static_cast<int>(chunk));
        // Tested before each send, so one chunk goes out at most CHUNK_SEND_LIMIT times before
        // cvErrSize; sends restarts at 0 when a chunk is accepted.
        if (sends == CHUNK_SEND_LIMIT) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Device refused the same %d bytes %d times.\n",
                     static_cast<int>(chunk), sends);
            error = cvErrSize;
            break;
        }
        if (cvErr sent = send(val_UPGRADE_DATA, data + offset, chunk); sent != cvErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n",
                     static_cast<int>(sent));
            return sent;
        }
        ++sends;
        uint8_t reply[kPacketMax];
        size_t replyLength = 0;
        if (await(val_UPGRADE_DATA, reply, &replyLength) != cvErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
            error = cvErrPacket;
            break;
        }
        // -1 when the reply has no count byte, so it matches no chunk and the same chunk is
        // resent.
        const int taken = replyLength > 2 ? reply[2] : -1;
        if (taken != static_cast<int>(chunk)) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", taken,
                     static_cast<int>(chunk));
            continue;
        }
        // Only accepted chunks are summed, so a resent chunk counts once; the sum wraps modulo
        // 2^32.
        for (uint32_t i = 0; i < chunk; ++i) sum += data[offset + i];
        offset += chunk;
        sends = 0;
        ++*blockCounter;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 static_cast<int>(chunk), static_cast<int>(length - offset), static_cast<int>(length));
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(offset),
             static_cast<int>(length));
    if (error != cvErrNone || !validateTransfer) return error;

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    // The send's result is not checked; a failed send shows up as no STATUS reply.
    send(val_UPGRADE_SUM, nullptr, 0);
    uint8_t reply[kPacketMax];
    size_t replyLength = 0;
    if (await(val_UPGRADE_STATUS, reply, &replyLength) != cvErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return cvErrPacket;
    }
    // A reply too short to carry a sum counts as a mismatch, never as a read past it.
    const uint8_t status = reply[2 < replyLength ? 2 : 0];
    // ~sum always differs from sum, so a short reply cannot pass the comparison below.
    const uint32_t deviceSum = replyLength >= 7 ? be32(reply + 3) : ~sum;
    if (replyLength >= 7 && status == 0 && deviceSum == sum) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n",
                 status, sum, deviceSum, static_cast<int>(*blockCounter));
        return cvErrNone;
    }
    Log::log(DEBUG_Always, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum,
             deviceSum);
    return cvErrInvalidOption;
}

namespace {
constexpr const char* kTransferLabel = "Transferring firmware";
}

// The first 4 bytes are a big-endian address, only logged; the rest is cut into blockSize pieces,
// each sent by _block_transfer and committed by FirmwareWrite with its size. Example: 1000 bytes
// at block size 256 go as 256, 256, 256 and 232, with four WRITEs.
cvErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                      UpdaterDisplayInterface& display) {
    if (length < 4) return cvErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", be32(data),
             static_cast<int>(length - 4));
    const uint8_t* bytes = data + 4;
    const uint32_t total = length - 4;
    uint32_t remaining = total;
    uint32_t counter = 0;
    Log::timestamped = false;
    display.display_progress(true);
    cvErr error = cvErrNone;
    // A block size of 0 never advances; TransferPrepare refuses it, and so does this. Every piece is
    // at most 65535 bytes, so the WRITE count always carries it whole.
    if (blockSize == 0 && total > 0) error = cvErrSize;
    const uint32_t step = blockSize;
    while (remaining > 0 && error == cvErrNone) {
        // Ctrl-C is taken between writes, so the device's flash never holds a half-sent block.
        if (InterruptRequested()) {
            error = cvErrCancel;
            break;
        }
        const uint32_t block = std::min(remaining, step);
        error = _block_transfer(bytes + (total - remaining), block, &counter);
        if (error != cvErrNone) break;
        remaining -= block;
        ++counter;
        // A piece counts as progress once its data is accepted, before its WRITE is confirmed.
        display.update_transfer(kTransferLabel, total - remaining, total);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 static_cast<int>(block), static_cast<int>(remaining), static_cast<int>(total));
        error = FirmwareWrite(static_cast<uint16_t>(block));
    }
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(total - remaining),
             static_cast<int>(total));
    if (error != cvErrNone) Log::log(DEBUG_Always, "NETWORK: Failed to transfer firmware\n");
    return error;
}

// count goes big-endian in two bytes, 256 as 01 00. A failed wait, a reply under 3 bytes or a
// nonzero status in byte 2 all give cvErrInvalidOption.
cvErr UpdaterEntity::FirmwareWrite(uint16_t count) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", count);
    const uint8_t request[2] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    if (cvErr error = send(val_UPGRADE_WRITE, request, sizeof request); error != cvErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n",
                 static_cast<int>(error), error_text(error));
        return error;
    }
    uint8_t reply[kPacketMax];
    size_t length = 0;
    if (await(val_UPGRADE_STATUS, reply, &length) != cvErrNone || length < 3 || reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return cvErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return cvErrNone;
}

// probeMs 0 is one plain sleep of REBOOT_POLL_MS. Otherwise the same span is slept in probeMs
// steps, each after a build query, ending early once still_on_link turns false: at most
// REBOOT_POLL_MS / probeMs, rounded up, queries.
void UpdaterEntity::sleep_while_connected(unsigned probeMs) {
    if (probeMs == 0) return sleep_ms(REBOOT_POLL_MS);
    // A TCP peer that closes its end is not seen by the link until something is sent to it: a build
    // query (harmless to a running device) draws the reset that shows the link has gone.
    const uint8_t query = 0xFF;
    for (unsigned slept = 0; slept < REBOOT_POLL_MS && still_on_link(); slept += probeMs) {
        if (auto* link = module->getLink()) link->sendPacket(module->getModuleAddress(), 0x49, 1, &query);
        sleep_ms(probeMs);
    }
}

// Meaningful only after LoaderReboot recorded rebootPeerCloses; the link counts as gone when the
// module is disconnected, has no link, or its link's peer-closed count differs from the recorded
// one.
bool UpdaterEntity::still_on_link() const {
    // A TCP device that closes on REBOOT and takes a new connection at once is seen only as its
    // own link's peer-closed count moving; that is the drop, even though the link stays up.
    const Link* current = module->getLink();
    return module->isConnected() && current != nullptr && current->peerClosedCount() == rebootPeerCloses;
}

// Sends REBOOT, then waits round by round while still_on_link holds, turning a spinner; after
// REBOOT_POLL_ROUNDS rounds with the link still up it stops. A failed send still waits, and its
// error is what is returned.
cvErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    static constexpr const char* kSpinnerText = "Verifying Update";
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const Link* current = module->getLink();
    // Taken before REBOOT is sent, so a close caused by the REBOOT itself moves the count.
    rebootPeerCloses = current != nullptr ? current->peerClosedCount() : 0;
    cvErr result = send(val_UPGRADE_REBOOT, nullptr, 0);
    if (result != cvErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    unsigned rounds = 0;
    while (still_on_link()) {
        if (rounds == REBOOT_POLL_ROUNDS) {
            // A device whose link stays up has not restarted into the new firmware.
            Log::log(DEBUG_Always, "NETWORK: Link still up %u ms after REBOOT\n", rounds * REBOOT_POLL_MS);
            // A send error is kept rather than replaced by the timeout.
            if (result == cvErrNone) result = cvErrTimeout;
            break;
        }
        sleep_while_connected(skipLinkDropWait ? 0 : REBOOT_PROBE_MS);
        ++rounds;
        display.update_spinner(true, kSpinnerText);
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        // With skipLinkDropWait one plain sleep ends the wait, whether or not the link dropped,
        // and the send's result is returned.
        if (skipLinkDropWait) break;
    }
    display.update_spinner(false, kSpinnerText);
    return result;
}

// Disconnects, then tries module->reconnect RECONNECT_ATTEMPTS times, then a USB connect under
// DEFAULT_SERIAL as many times, sleeping delayMs after each failed try, the last included; the
// last try's error is returned.
cvErr UpdaterEntity::_reconnect(unsigned delayMs) {
    module->disconnect();
    // Nothing late from the old link can arrive on the new one.
    missedReplies = 0;
    cvErr error = cvErrConnection;
    for (int attempt = 1; attempt <= RECONNECT_ATTEMPTS; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
                 RECONNECT_ATTEMPTS);
        error = module->reconnect();
        if (error == cvErrNone) {
            Log::log(DEBUG_Network_FIRM, "NETWORK: Reconnected to device\n");
            return cvErrNone;
        }
        Log::log(DEBUG_Network_FIRM, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 static_cast<int>(delayMs));
        sleep_ms(delayMs);
    }
    for (int attempt = 1; attempt <= RECONNECT_ATTEMPTS; ++attempt) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
                 attempt, RECONNECT_ATTEMPTS);
        error = module->connect(linkTypeUSB, DEFAULT_SERIAL);
        if (error == cvErrNone) {
            Log::log(DEBUG_Network_FIRM, "NETWORK: Reconnected to device\n");
            return cvErrNone;
        }
        Log::log(DEBUG_Network_FIRM, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 static_cast<int>(delayMs));
        sleep_ms(delayMs);
    }
    return error;
}
