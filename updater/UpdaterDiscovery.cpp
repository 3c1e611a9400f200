// Discovery and listing: the devices reached directly over USB or TCP/IP, and the devices on the I2C
// bus of a routing device. Every module made here is connected, read and released inside the call.
#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>

#include "common/base/cvDefs.h"
#include "common/base/cvVersion.h"
#include "common/discovery/cvDiscovery.h"
#include "device/Entity.h"
#include "device/Module.h"
#include "output/Log.h"
#include "updater/PermissionHint.h"
#include "updater/Updater.h"
#include "updater/UpdaterDevice.h"

using Tessaro::Corvel::I2CClass;
using Tessaro::Corvel::Module;
using Tessaro::Corvel::SkylanConfig;
using Tessaro::Corvel::SystemClass;

namespace {

constexpr auto kError = UpdaterDisplayInterface::error;

// Routed scan: even I2C addresses 2 to 252; 0 and 254 are never probed.
constexpr unsigned kFirstBusAddress = 2;
// Stepping by 2 from 2, the scan visits (252 - 2) / 2 + 1 = 126 addresses, one fewer when the
// router sits on one of them.
constexpr unsigned kLastBusAddress = 252;
constexpr uint8_t kI2CSpeed = 3;
// Where transport starts inside linkSpec: a bus device's row copies every byte from here to the
// struct's end out of the router's spec.
constexpr size_t kTransportOffset = offsetof(linkSpec, transport);

// Carried through the enumeration's reference pointer by _discover_link_type: the serial looked
// for, and the link type it answered on, 0 until then.
struct LinkSearch {
    uint32_t serial = 0;
    linkType found = 0;
};

// Every spec offered becomes a row with only its spec filled; it returns true, the value
// _discovered_link gives every spec it passes over.
bool _discovered_device(const linkSpec* spec, bool* success, void* reference) {
    auto* list = static_cast<std::vector<DeviceInfo>*>(reference);
    DeviceInfo info;
    info.spec = *spec;
    list->push_back(info);
    *success = true;
    return true;
}

// Returns false only for the spec carrying the serial asked for, after noting its link type; found
// still 0 afterwards means the serial never answered on that type.
bool _discovered_link(const linkSpec* spec, bool* success, void* reference) {
    auto* search = static_cast<LinkSearch*>(reference);
    *success = true;
    if (spec->serialNumber != search->serial) return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
             static_cast<int>(spec->type));
    search->found = spec->type;
    return false;
}

// The module, its sharing switched off; null (message shown) when that fails.
std::unique_ptr<Module> direct_module(uint8_t address, bool networking, UpdaterDisplayInterface& display) {
    auto module = std::make_unique<Module>(address, networking, 0);
    // When switching sharing off fails, the module is released here and _disableSkylan has already
    // shown the error, so callers just skip the device.
    if (_disableSkylan(*module, display) != cvErrNone) return nullptr;
    return module;
}

// Listing order: by router, module address and serial number, so runs compare line by line
// whatever order the devices answered in. Link types keep the order they were searched in.
void sort_rows(std::vector<DeviceInfo>& devices, const std::vector<linkType>& types) {
    // A type's position in types; one not listed ranks types.size(), after them all. With types
    // {USB, TCP/IP}, USB rows come first whatever their router or serial.
    auto rank = [&types](linkType type) {
        return static_cast<size_t>(std::find(types.begin(), types.end(), type) - types.begin());
    };
    std::stable_sort(devices.begin(), devices.end(), [&rank](const DeviceInfo& a, const DeviceInfo& b) {
        return std::make_tuple(rank(a.spec.type), a.spec.router, a.spec.module, a.spec.serialNumber) <
               std::make_tuple(rank(b.spec.type), b.spec.router, b.spec.module, b.spec.serialNumber);
    });
}

// Reads the identity of the device at --host: a discovery answer would have carried it.
cvErr read_identity(Module& module, DeviceInfo& device) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    // Stops at the first failing read: a serial already read stays in the spec even when getModel
    // then fails, and the model keeps its earlier value.
    if (cvErr error = system.getSerialNumber(&serial); error != cvErrNone) return error;
    device.spec.serialNumber = serial;
    uint8_t model = 0;
    if (cvErr error = system.getModel(&model); error != cvErrNone) return error;
    device.spec.model = model;
    return cvErrNone;
}

}  // namespace

// routerSerialNumber equals serial, so the device at --host also stands as its own router; every
// field not set here stays zero from the value-initialization.
linkSpec Updater::DirectHostSpec(uint32_t serial) const {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.serialNumber = serial;
    spec.routerSerialNumber = serial;
    spec.ipAddress = hostAddress;
    spec.ipPort = hostPort;
    return spec;
}

// Turns off sharing and fallback and keeps the module local; the error line carries no code, which
// goes back to the caller instead.
cvErr _disableSkylan(Module& module, UpdaterDisplayInterface& display) {
    SkylanConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    cvErr error = module.setConfig(config);
    if (error != cvErrNone) display.message(kError, "Failed to SET network configuration");
    return error;
}

// Reads version, module address and router address in that order and returns at the first failure;
// fields read before it stay filled, later ones keep their earlier values.
cvErr _get_version(Module& module, DeviceInfo& info) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    if (cvErr error = system.getVersion(&version); error != cvErrNone) return error;
    info.major = cvVersion_ParseMajor(version);
    info.minor = cvVersion_ParseMinor(version);
    info.patch = cvVersion_ParsePatch(version);
    uint8_t address = 0;
    if (cvErr error = system.getModule(&address); error != cvErrNone) return error;
    info.spec.module = address;
    if (cvErr error = system.getRouter(&address); error != cvErrNone) return error;
    info.spec.router = address;
    return cvErrNone;
}

// Sends command 0x49 with the byte 0xFF and takes the reply matching 49 FF; length starts at the
// match size, 2. Only a 6-byte reply counts, the build big-endian after the echo: 49 FF 00 00 12
// 34 gives 0x1234, 4660. Any failure reads as 0.
uint32_t _get_build_number(Module& module) {
    auto* link = module.getLink();
    if (!link) return 0;
    const uint8_t query = 0xFF;
    if (link->sendPacket(module.getModuleAddress(), 0x49, 1, &query) != cvErrNone) return 0;
    const uint8_t match[2] = {0x49, 0xFF};
    uint8_t reply[28] = {};
    uint8_t length = sizeof match;
    if (link->receivePacket(module.getModuleAddress(), match, &length, reply) != cvErrNone) return 0;
    if (length != 6) return 0;
    return (uint32_t{reply[2]} << 24) | (uint32_t{reply[3]} << 16) | (uint32_t{reply[4]} << 8) | reply[5];
}

// TCP/IP is enumerated only when USB did not show the serial, so a device reachable both ways is
// reported as USB.
linkType _discover_link_type(uint32_t serial) {
    LinkSearch search;
    search.serial = serial;
    cvDiscovery_EnumerateModules(linkTypeUSB, _discovered_link, &search, ENGINE_NETWORK_INTERFACE);
    if (search.found == 0)
        cvDiscovery_EnumerateModules(linkTypeTCPIP, _discovered_link, &search, ENGINE_NETWORK_INTERFACE);
    return search.found;
}

// With --host set no enumeration runs. Otherwise each enumerated row is connected on a fresh
// module and read; a failed connection or read stays in the row's error instead of dropping the
// row.
std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
    std::vector<DeviceInfo> devices;
    if (HasDirectHost()) return Discover_Host();
    const std::vector<linkType> types =
        type == 0 ? std::vector<linkType>{linkTypeUSB, linkTypeTCPIP} : std::vector<linkType>{type};
    for (linkType each : types) {
        cvDiscovery_EnumerateModules(each, _discovered_device, &devices, ENGINE_NETWORK_INTERFACE);
        if (each == linkTypeUSB) _show_usb_refused_hint(display);
    }
    bool refused = false;

    for (DeviceInfo& device : devices) {
        device.modelName = cvDefs_GetModelName(device.spec.model);
        auto module = direct_module(ENGINE_DEFAULT_MODULE_ADDRESS, true, display);
        if (!module) continue;
        linkSpec spec = device.spec;
        if (cvErr error = module->connectFromSpec(spec); error != cvErrNone) {
            device.error = error;
            // Accumulated so the permission hint is shown once after the loop, however many
            // devices refused.
            refused = refused || error == cvErrPermission;
            continue;
        }
        device.build = _get_build_number(*module);
        device.error = _get_version(*module, device);
        module->disconnect();
    }
    if (refused) _show_permission_hint(display, cvErrPermission);
    // Sorting waits for the reads because router and module addresses come from _get_version.
    sort_rows(devices, types);
    return devices;
}

// The serial is unknown before connecting, so the spec carries 0 until read_identity fills serial
// and model. A failed connection gives an empty list; a failed identity read still lists the
// device, with that error and no build or version.
std::vector<DeviceInfo> Updater::Discover_Host() {
    std::vector<DeviceInfo> devices;
    DeviceInfo device;
    device.spec = DirectHostSpec(0);
    auto module = direct_module(ENGINE_DEFAULT_MODULE_ADDRESS, true, display);
    if (!module) return devices;
    linkSpec spec = device.spec;
    if (cvErr error = module->connectFromSpec(spec); error != cvErrNone) {
        display.message(kError, "Failed to connect to the device at %s", HostText().c_str());
        display.cause("TCP connection to %s: %s", HostText().c_str(), cvError_GetErrorText(error));
        return devices;
    }
    device.error = read_identity(*module, device);
    device.modelName = cvDefs_GetModelName(device.spec.model);
    if (device.error == cvErrNone) {
        device.build = _get_build_number(*module);
        device.error = _get_version(*module, device);
    }
    module->disconnect();
    devices.push_back(device);
    return devices;
}

std::string Updater::HostText() const {
    const auto* octets = reinterpret_cast<const uint8_t*>(&hostAddress);
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) +
           "." + std::to_string(octets[3]) + ":" + std::to_string(hostPort);
}

// Finds the router (the --host device, or by enumeration), connects, turns routeToMe on, then
// probes its I2C bus; each address that takes a write and answers a serial read becomes a row with
// the router's transport fields.
std::vector<DeviceInfo> Updater::Discover_CVNetwork_Devices(unsigned router, linkType type) {
    std::vector<DeviceInfo> devices;
    linkSpec routerSpec{};
    if (HasDirectHost()) {
        // The router is the device at --host: no enumeration.
        type = linkTypeTCPIP;
        routerSpec = DirectHostSpec(router);
    } else {
        if (type == 0) type = _discover_link_type(router);
        linkSpec* found = cvDiscovery_FindModule(type, router, ENGINE_NETWORK_INTERFACE);
        if (!found) return devices;
        routerSpec = *found;
        cvLinkSpec_Destroy(&found);
    }

    Log::log(DEBUG_Updater, "Found Link Module");
    auto routerModule = direct_module(ENGINE_DEFAULT_MODULE_ADDRESS, true, display);
    if (!routerModule) return devices;
    linkSpec spec = routerSpec;
    if (cvErr error = routerModule->connectFromSpec(spec); error != cvErrNone) {
        display.message(kError, "Error %d on connectFromSpec", static_cast<int>(error));
        _show_permission_hint(display, error);
        return devices;
    }
    SystemClass routerSystem;
    routerSystem.init(routerModule.get(), 0);
    // When routing cannot be switched on, the router is disconnected and the list comes back empty
    // with only the error shown.
    if (cvErr error = routerSystem.routeToMe(1); error != cvErrNone) {
        display.message(kError, "Error %d on route to me", static_cast<int>(error));
        routerModule->disconnect();
        return devices;
    }
    I2CClass bus;
    bus.init(routerModule.get(), 0);
    bus.setSpeed(kI2CSpeed);

    const uint8_t routerAddress = routerModule->getModuleAddress();
    for (unsigned address = kFirstBusAddress; address <= kLastBusAddress; address += 2) {
        if (address == routerAddress) continue;
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        const uint8_t probe[2] = {0, 0};
        // Two zero bytes written to the address: a failed write means nothing answers there, and
        // no module is made for it.
        if (bus.write(static_cast<uint8_t>(address), sizeof probe, probe) != cvErrNone) continue;
        Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);

        Module candidate(static_cast<uint8_t>(address), false, 0);
        _disableSkylan(candidate, display);
        if (candidate.connectThroughLinkModule(routerModule.get()) != cvErrNone) continue;
        SystemClass system;
        system.init(&candidate, 0);
        uint32_t serial = 0;
        if (system.getSerialNumber(&serial) != cvErrNone) {
            candidate.disconnect();
            continue;
        }
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

        DeviceInfo entry;
        // The row is reached the way the router is; type, serial, router and router serial are
        // overwritten right after.
        std::memcpy(reinterpret_cast<uint8_t*>(&entry.spec) + kTransportOffset,
                    reinterpret_cast<const uint8_t*>(&routerSpec) + kTransportOffset,
                    sizeof(linkSpec) - kTransportOffset);
        entry.spec.type = type;
        entry.spec.serialNumber = serial;
        entry.spec.router = routerAddress;
        entry.spec.routerSerialNumber = router;
        // The I2C address the device answered on; spec.module comes from what the device itself
        // reports through _get_version.
        entry.networkAddress = static_cast<uint16_t>(address);
        entry.build = _get_build_number(candidate);
        entry.error = _get_version(candidate, entry);
        uint8_t model = 0;
        // A failed model read replaces any version error; the row is kept either way since its
        // serial is known.
        if (cvErr error = system.getModel(&model); error == cvErrNone) {
            entry.spec.model = model;
            entry.modelName = cvDefs_GetModelName(model);
        } else {
            entry.error = error;
        }
        candidate.disconnect();
        devices.push_back(entry);
    }

    // Every path that got past routeToMe(1) ends here, so routing is always switched back off.
    routerSystem.routeToMe(0);
    routerModule->disconnect();
    sort_rows(devices, {type});
    return devices;
}
