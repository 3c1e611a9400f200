// One device found by discovery: how it is reached and what it reported.
#pragma once

#include <cstdint>
#include <string>

#include "common/discovery/cvLinkSpec.h"

struct DeviceInfo {
    linkSpec spec{};
    uint16_t networkAddress = 0;  // I2C address behind a router; 0 for a direct device
    uint32_t build = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string modelName;
    uint32_t error = 0;  // cvErr of the step that failed while reading the device
};
