// Bytes from an LPC boot ROM as the ISP client parses them (data lines, status
// and number texts), and bytes from a host as the boot-ROM simulator takes
// them. The first byte chooses which side is fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IspChip.h"
#include "recovery/lpc-isp/NXPSerialClass.h"

namespace {

void clientSide(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    for (size_t capacity : {size_t{0}, size_t{3}, size_t{45}, size_t{64}}) {
        std::vector<uint8_t> out(capacity + 1, 0xA5);
        const size_t n = NXPSerialClass::uudecode(out.data(), capacity, text.c_str());
        if (n > capacity || out[capacity] != 0xA5) abort();
    }
    if (NXPSerialClass::GetErrorText(text.c_str()) == nullptr) abort();
    char line[NXPSerialClass::UU_LINE_SIZE];
    const size_t used = NXPSerialClass::uuencode(line, data, size);
    uint8_t back[NXPSerialClass::MAX_BYTES_PER_LINE];
    if (NXPSerialClass::uudecode(back, sizeof back, line) != used || std::memcmp(back, data, used) != 0)
        abort();
}

void chipSide(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> flash(lpcsim::kFlashSize), ram(lpcsim::kRamSize);
    lpcsim::ChipOptions options;
    options.synchronised = (size & 1) != 0;
    lpcsim::IspChip chip(options, flash.data(), ram.data());
    std::string out;
    for (size_t i = 0; i < size; ++i) chip.receive(data[i], out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        clientSide(data + 1, size - 1);
    else
        chipSide(data + 1, size - 1);
    return 0;
}
