// Internal routines of the engine's device operations (discovery, listing, update), shared with
// recovery.
#pragma once

#include <cstdint>

#include "common/base/cvErrors.h"
#include "common/discovery/cvLinkSpec.h"
#include "device/Module.h"
#include "output/UpdaterDisplayInterface.h"
#include "updater/DeviceInfo.h"

class BirdFile;

// Every module the engine makes talks to its device directly: no link-sharing server, no fallback.
cvErr _disableSkylan(Tessaro::Corvel::Module& module, UpdaterDisplayInterface& display);
// Firmware version, module and router address into info; the first failing read's code.
cvErr _get_version(Tessaro::Corvel::Module& module, DeviceInfo& info);
// The build the module reports to query 49 FF; 0 when it cannot be read.
uint32_t _get_build_number(Tessaro::Corvel::Module& module);
// How the device with that serial number is reached (USB first, then TCP/IP); 0 when nowhere.
linkType _discover_link_type(uint32_t serial);

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& image, Tessaro::Corvel::Module& module,
                        unsigned serial);
cvErr _transfer_loader(UpdaterDisplayInterface& display, Tessaro::Corvel::Module& module, BirdFile& image);
cvErr _transfer_firmware(UpdaterDisplayInterface& display, Tessaro::Corvel::Module& module, BirdFile& image,
                         bool routed);

// Network interface handed to every enumeration of the engine: 127.0.0.1 as stored (7F 00 00 01).
inline constexpr uint32_t ENGINE_NETWORK_INTERFACE = 0x0100007F;
// Module address the engine gives a module before it learns the real one.
inline constexpr uint8_t ENGINE_DEFAULT_MODULE_ADDRESS = 2;
