// What the USB and HID emulators share about their umockdev testbeds.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <string>
#include <vector>

namespace umockdevtest {

// The testbed's root directory, which is removed when the process ends: the
// testbeds here live as long as the process, their directories not longer.
// Empty when umockdev names none.
std::string RootRemovedAtExit(UMockdevTestbed* testbed);

// Bytes as a device description's attributes take them: two upper-case hex
// digits each, nothing between.
std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace umockdevtest
