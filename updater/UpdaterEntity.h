// The device's upgrade command set (entity class 0x5F): start the loader, send and check blocks,
// write them to flash, reboot. Requests go to the bound module; multi-byte values are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/cvErrors.h"
#include "device/Entity.h"
#include "device/Module.h"
#include "output/UpdaterDisplayInterface.h"

class UpdaterEntity : public Tessaro::Corvel::EntityClass {
  public:
    static constexpr uint8_t COMMAND = 0x5F;
    enum SubCommand : uint8_t {
        val_UPGRADE_INIT = 0,
        val_UPGRADE_DATA = 1,
        val_UPGRADE_LOAD = 2,
        val_UPGRADE_PREPARE = 3,
        val_UPGRADE_SUM = 4,
        val_UPGRADE_WRITE = 5,
        val_UPGRADE_REBOOT = 6,
        val_UPGRADE_STATUS = 7,  // the device's answer to PREPARE, SUM and WRITE
    };
    // Bytes of one DATA request: a packet holds 28, two go to the command and sub-command.
    static constexpr size_t CHUNK_SIZE = 26;
    // A chunk the device keeps answering with a wrong count is given up after this many sends.
    static constexpr int CHUNK_SEND_LIMIT = 6;
    // Reconnection after the loader starts: attempts under the device's own serial number, then
    // under the loader's default one, with the caller's pause between them.
    static constexpr int RECONNECT_ATTEMPTS = 5;
    static constexpr uint32_t DEFAULT_SERIAL = 0xFCFCBAFB;
    // Waiting for the link to drop after REBOOT: one round every 250 ms, at most this many rounds.
    static constexpr unsigned REBOOT_POLL_MS = 250;
    static constexpr unsigned REBOOT_POLL_ROUNDS = 40;
    // Within a round the link is probed this often, so a peer that closed its end is noticed. A
    // closed peer shows only at the second probe (the first draws its reset), so the period counts
    // twice in the time between the device's drop and the end of the wait.
    static constexpr unsigned REBOOT_PROBE_MS = 10;
    // How long a reply is awaited; also how long a late one is waited for before the next attempt.
    static constexpr unsigned REPLY_WAIT_MS = 1000;

    UpdaterEntity();
    ~UpdaterEntity() override;

    void init(Tessaro::Corvel::Module* module, uint8_t index, bool validateTransfer, bool skipLinkDropWait);

    cvErr LoaderInit();
    // data begins with the block's 32-bit big-endian target address; blockSize is an output.
    cvErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t blockFlags, uint16_t* blockSize);
    cvErr LoaderStart();
    // data begins with a 4-byte address, which is not sent.
    cvErr LoaderTransfer(const uint8_t* data, uint32_t length);
    cvErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                           UpdaterDisplayInterface& display);
    cvErr FirmwareWrite(uint16_t count);
    cvErr LoaderReboot(UpdaterDisplayInterface& display);

    cvErr _reconnect(unsigned delayMs);
    cvErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t* blockCounter);

    // Drops the upgrade replies from this module still waiting on the link: answers that came after
    // their request had given up would otherwise be taken as the answer to the next one. When a wait
    // timed out since the last call, its late answer is also waited for (at most REPLY_WAIT_MS) and
    // dropped. INIT, LOAD and every PREPARE (the start of a block's attempt) call it first.
    void DropPendingReplies();

    bool validateTransfer = true;
    bool skipLinkDropWait = false;

  private:
    // Sends 5F sub followed by `length` bytes.
    cvErr send(uint8_t sub, const uint8_t* bytes, size_t length);
    // Waits (REPLY_WAIT_MS) for a reply from the module starting 5F first; fills reply and its length.
    cvErr await(uint8_t first, uint8_t* reply, size_t* length);
    // One round of the wait after REBOOT: REBOOT_POLL_MS, or less once the link has gone.
    void sleep_while_connected(unsigned probeMs);
    // The link is still the one the REBOOT went over: up, and not re-made since.
    bool still_on_link() const;

    uint32_t rebootPeerCloses = 0;  // the link's peer-closed count when REBOOT was sent
    unsigned missedReplies = 0;        // waits that timed out on this link since the last drop

    Tessaro::Corvel::Module* module = nullptr;
};
