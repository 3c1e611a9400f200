// What the USB and HID emulators share about their umockdev testbeds.
#pragma once

#include <umockdev.h>

#include <string>

namespace umockdevtest {

// The testbed's root directory, which is removed when the process ends: the
// testbeds here live as long as the process, their directories not longer.
// Empty when umockdev names none.
std::string RootRemovedAtExit(UMockdevTestbed* testbed);

}  // namespace umockdevtest
