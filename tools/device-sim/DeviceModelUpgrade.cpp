// The upgrade entity: image upload, checks, write and reboot.
#include <algorithm>

#include "DeviceModel.h"
#include "DeviceModelWire.h"

namespace devsim {

// Writes any DATA bytes still in the buffer into RAM at the current write address, then empties
// the buffer. LOAD and PREPARE both call this first, so left-over bytes never carry into the next
// step. After WRITEs the address has moved past the written blocks, so a left-over tail lands
// right after them.
void DeviceModel::commitPendingToRam() {
    // Bytes sent after a PREPARE and never written are a loader block: they
    // stay in RAM at the prepared address.
    if (!upgrade_.buffer.empty())
        ram_.write(upgrade_.writeAddress, upgrade_.buffer.data(), upgrade_.buffer.size());
    upgrade_.buffer.clear();
}

// d[0] is the entity byte and d[1] the sub-command; every multi-byte field is big-endian. The
// status lambda builds 5F 07 CODE followed by any extra bytes.
void DeviceModel::handleUpgrade(const std::vector<uint8_t>& d, DeviceOutput& out) {
    if (d.size() < 2) {
        ++counters_.ignored;
        return;
    }
    auto status = [&](uint8_t code, std::vector<uint8_t> extra = {}) {
        std::vector<uint8_t> packet{kCmdUpgrade, kUpStatus, code};
        packet.insert(packet.end(), extra.begin(), extra.end());
        reply(out, std::move(packet));
    };
    switch (d[1]) {
        case kUpInit: {
            ++counters_.init;
            // INIT swaps in a default session. That empties the buffer and drops any prepared
            // state, and the reply carries the load base as four bytes.
            upgrade_ = UpgradeSession{};
            std::vector<uint8_t> packet{kCmdUpgrade, kUpInit};
            putU32(packet, spec_.loadBase);
            return reply(out, std::move(packet));
        }
        case kUpData: {
            ++counters_.data;
            const size_t count = d.size() - 2;
            // A DATA reply counting 0 means refused. That happens for an empty payload, more than
            // 26 payload bytes, or a total past 1 MiB; for example, 1048570 buffered bytes plus 10
            // more is refused.
            if (count == 0 || count > kUpDataMax || upgrade_.buffer.size() + count > kUpBufferMax)
                return reply(out, {kCmdUpgrade, kUpData, 0});
            if (faults_.dataWrongCount > 0) {
                --faults_.dataWrongCount;
                ++counters_.dataRefused;
                // This fault acknowledges one byte fewer than was sent and stores nothing, so the
                // host sees a short count.
                return reply(out, {kCmdUpgrade, kUpData, static_cast<uint8_t>(count - 1)});
            }
            upgrade_.buffer.insert(upgrade_.buffer.end(), d.begin() + 2, d.end());
            counters_.dataBytes += count;
            // This fault keeps the bytes but sends no acknowledgement.
            if (faults_.dropDataReplies > 0) {
                --faults_.dropDataReplies;
                ++counters_.repliesDropped;
                return;
            }
            return reply(out, {kCmdUpgrade, kUpData, static_cast<uint8_t>(count)});
        }
        case kUpLoad:
            ++counters_.load;
            commitPendingToRam();
            upgrade_.prepared = false;
            if (faults_.loadSilent > 0) {
                --faults_.loadSilent;
            } else if (!spec_.loadDrops || spec_.loadReplyBefore) {
                reply(out, {kCmdUpgrade, kUpLoad, 0});
            } else {
                announceLoader_ = true;
            }
            if (spec_.loadDrops) {
                out.departure = pendingDeparture_ = Departure::Load;
            } else {
                mode_ = FirmwareMode::Loader;
            }
            return;
        case kUpPrepare: {
            ++counters_.prepare;
            commitPendingToRam();
            std::vector<uint8_t> size;
            putU16(size, spec_.blockSize);
            // PREPARE must be exactly 7 bytes: 5F 03, a flags byte and a four-byte address. Every
            // reply, errors included, carries the block size.
            if (d.size() != 7) return status(cvErrSize, size);
            if (faults_.failPrepare > 0) {
                --faults_.failPrepare;
                return status(stampStatus(faults_.prepareStatus), size);
            }
            upgrade_.prepared = true;
            upgrade_.flags = d[2];
            upgrade_.writeAddress = getU32(d, 3);
            if (faults_.zeroBlockSize > 0) {
                --faults_.zeroBlockSize;
                size = {0, 0};
            }
            return status(0, size);
        }
        case kUpSum: {
            ++counters_.sum;
            // This is a 32-bit wrapping sum of every buffered byte; for example, 01 02 FF gives
            // 0x102.
            uint32_t sum = std::accumulate(upgrade_.buffer.begin(), upgrade_.buffer.end(), 0u);
            if (faults_.wrongSum > 0) {
                --faults_.wrongSum;
                ++sum;
            }
            uint8_t code = 0;
            if (faults_.failSum > 0) {
                --faults_.failSum;
                code = stampStatus(faults_.sumStatus);
            }
            std::vector<uint8_t> value;
            putU32(value, sum);
            return status(code, value);
        }
        case kUpWrite: {
            ++counters_.write;
            // WRITE is 5F 05 followed by a 16-bit count of buffered bytes to move into flash.
            if (d.size() != 4) return status(cvErrSize);
            const size_t count = getU16(d, 2);
            if (faults_.failWrite > 0) {
                --faults_.failWrite;
                return status(stampStatus(faults_.writeStatus));
            }
            if (!upgrade_.prepared) return status(cvErrMode);
            if (count > upgrade_.buffer.size()) return status(cvErrSize);
            const uint64_t start = upgrade_.writeAddress;
            // The check runs in 64 bits so start+count cannot wrap, and a flash size of 0 turns it
            // off. For example, base 0x08000000 and size 0x10000 with start 0x0800FF00 and count
            // 0x200 ends at 0x08010100, which is past 0x08010000, so the reply is cvErrRange.
            if (spec_.flashSize != 0 &&
                (start < spec_.flashBase || start + count > uint64_t{spec_.flashBase} + spec_.flashSize))
                return status(cvErrRange);
            flash_.write(upgrade_.writeAddress, upgrade_.buffer.data(), count);
            // Advancing the address and dropping the written bytes from the front lets successive
            // WRITEs lay blocks end to end.
            upgrade_.writeAddress += static_cast<uint32_t>(count);
            upgrade_.buffer.erase(upgrade_.buffer.begin(),
                                  upgrade_.buffer.begin() + static_cast<std::ptrdiff_t>(count));
            counters_.writeBytes += count;
            wroteSinceBoot_ = true;
            return status(0);
        }
        case kUpReboot:
            ++counters_.reboot;
            // REBOOT sends no reply; it only asks for a departure unless the rebootStays fault
            // holds it.
            if (!faults_.rebootStays) out.departure = pendingDeparture_ = Departure::Reboot;
            return;
        default:
            ++counters_.ignored;
            return;
    }
}

}  // namespace devsim
