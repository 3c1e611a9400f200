// Byte ring of the link's packet log: records of one direction byte, one
// length byte and that many bytes. New records push out whole oldest records;
// a record that could never fit is refused. Not locked: the link guards it.
#pragma once

#include <stdint.h>

#include <vector>

#include "common/base/cvErrors.h"

namespace cv {

class PacketLog {
  public:
    explicit PacketLog(uint32_t size);

    // cvErrOverrun when length + 2 is not smaller than the ring.
    cvErr write(uint8_t direction, uint8_t length, const uint8_t* bytes);
    // cvErrNotFound when empty; cvErrOverrun (record kept) when *length, the
    // buffer's capacity on entry, is too small. *length becomes the record's length.
    cvErr read(uint8_t* direction, uint32_t* length, uint8_t* buffer);

    uint32_t size() const { return uint32_t(ring_.size()); }
    uint32_t held() const { return held_; }
    bool enabled = false;

  private:
    uint8_t at(uint32_t offset) const { return ring_[(read_ + offset) % ring_.size()]; }
    void put(uint8_t byte);
    void dropOldest();

    std::vector<uint8_t> ring_;
    uint32_t read_ = 0;
    uint32_t write_ = 0;
    uint32_t held_ = 0;
};

}  // namespace cv
