// USB discovery: every attached device of the family's vendor id.
#include "common/cvDiscoveryInternal.h"

namespace cvdiscovery {

uint32_t enumerateUSB(cvDiscoveryCallback, void*) { return 0; }

}  // namespace cvdiscovery
