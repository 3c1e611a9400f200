/*
 * Keeps packet-log records in a fixed byte ring. read_ points at the oldest record's direction
 * byte, write_ at where the next byte goes, and held_ counts the bytes in between.
 */
#include "common/packet/internal/cvPacketLog.h"

namespace cv {

PacketLog::PacketLog(uint32_t size) : ring_(size) {}

void PacketLog::put(uint8_t byte) {
    ring_[write_] = byte;
    write_ = uint32_t((write_ + 1) % ring_.size());
    held_++;
}

void PacketLog::dropOldest() {
    const uint32_t record = 2u + at(1);
    read_ = uint32_t((read_ + record) % ring_.size());
    held_ -= record;
}

cvErr PacketLog::write(uint8_t direction, uint8_t length, const uint8_t* bytes) {
    const uint32_t record = 2u + length;
    if (record >= ring_.size()) return cvErrOverrun;
    if (bytes == nullptr && length > 0) return cvErrParam;
    while (held_ > 0 && !(record < ring_.size() - held_)) dropOldest();
    put(direction);
    put(length);
    for (uint32_t i = 0; i < length; ++i) put(bytes[i]);
    return cvErrNone;
}

cvErr PacketLog::read(uint8_t* direction, uint32_t* length, uint8_t* buffer) {
    if (direction == nullptr || length == nullptr) return cvErrParam;
    if (held_ == 0) return cvErrNotFound;
    const uint8_t recordLength = at(1);
    if (*length < recordLength || (buffer == nullptr && recordLength > 0)) {
        *length = recordLength;
        return cvErrOverrun;
    }
    *direction = at(0);
    for (uint32_t i = 0; i < recordLength; ++i) buffer[i] = at(2 + i);
    *length = recordLength;
    read_ = uint32_t((read_ + 2 + recordLength) % ring_.size());
    held_ -= 2u + recordLength;
    return cvErrNone;
}

}  // namespace cv
