// Host bytes into the ROM model, in pieces cut by the first byte, under every fault.
#include <cstddef>
#include <cstdint>

#include "SdpRom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    imxsim::SdpRom rom;
    rom.setFault(static_cast<imxsim::Fault>(data[0] % 6));
    rom.setHabClosed(data[0] & 0x80);
    const size_t piece = (data[0] >> 3 & 0xF) + 1;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        rom.feed(data + at, n);
        rom.trace().clear();
    }
    if (rom.jumpAddress()) rom.readMemory(*rom.jumpAddress(), 64);
    return 0;
}
