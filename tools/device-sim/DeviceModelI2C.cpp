// The I2C entity: transfers to probed bus addresses.
#include <algorithm>

#include "DeviceModel.h"
#include "DeviceModelWire.h"

namespace devsim {

// Byte d[1] is the index, d[2] the bus address and d[3] the length (or the pull-up value). An even
// address writes and an odd address reads. A read returns the bytes that were last written to the
// same target.
void DeviceModel::handleI2C(const std::vector<uint8_t>& d, DeviceOutput& out) {
    if (d.size() < 4) {
        ++counters_.ignored;
        return;
    }
    const uint8_t index = d[1];
    const uint8_t address = d[2];
    // Success is 0. Any error code becomes its low seven bits with the top bit set, so code 5
    // answers 0x85.
    auto status = [](uint8_t code) { return static_cast<uint8_t>(code == 0 ? 0 : (0x80 | (code & 0x7F))); };
    // Address 1 in a four-byte request switches the pull-ups. Only 0 or 1 is accepted, and the
    // value is echoed back.
    if (address == 1 && d.size() == 4) {  // pull-up switch
        const uint8_t code = index != 0 ? cvErrIndexRange : (d[3] > 1 ? cvErrRange : 0);
        return reply(out, {kCmdI2C, index, address, d[3], status(code)});
    }
    if (d.size() < 5) {
        ++counters_.ignored;
        return;
    }
    const uint8_t length = d[3];
    const uint8_t speed = d[4];
    // The read/write bit is dropped here, so a write to 0xA0 and a read from 0xA1 share the same
    // memory.
    const uint8_t target = address & 0xFE;
    uint8_t code = 0;
    // The checks run in order, and the first one that fails sets the code.
    if (index != 0)
        code = cvErrIndexRange;
    else if (speed > 3)
        code = cvErrParam;
    else if (length > kI2CMaxTransfer)
        code = cvErrSize;
    else if (!(address & 1) && d.size() != 5u + length)
        code = cvErrSize;
    else if (!i2cProbe_ || !i2cProbe_(target))
        code = cvErrIO;  // nobody acknowledged the address
    if (!(address & 1)) {
        // A write that succeeds replaces whatever was stored for the target.
        if (code == 0) i2cMemory_[target].assign(d.begin() + 5, d.end());
        return reply(out, {kCmdI2C, index, address, 0, status(code)});
    }
    if (code != 0) return reply(out, {kCmdI2C, index, address, 0, status(code)});
    std::vector<uint8_t> packet{kCmdI2C, index, address, length, 0};
    // The read works on a copy, so padding never changes the stored bytes. With two stored bytes
    // and length 4, the reply carries the two bytes and then two zeros.
    auto bytes = i2cMemory_[target];
    bytes.resize(length, 0);
    packet.insert(packet.end(), bytes.begin(), bytes.end());
    reply(out, std::move(packet));
}

}  // namespace devsim
