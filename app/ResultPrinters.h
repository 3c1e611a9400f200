// Printers of command results: build lists, device table, token and fingerprint, at info level.
#pragma once

#include <cstdint>
#include <vector>

#include "output/UpdaterDisplayInterface.h"
#include "updater/Updater.h"

void _display_builds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serial);
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType type);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
