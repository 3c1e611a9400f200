// Object-layer test helpers: a Module connected over TCP on 127.0.0.1 to the
// device simulator or to a scripted peer, with link sharing off.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "common/discovery/cvLinkSpec.h"
#include "device/Module.h"
#include "device/SkylanConfig.h"

namespace devicetest {

inline linkSpec tcpSpec(uint16_t port, uint32_t serial = 0) {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.serialNumber = serial;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ipPort = port;
    return spec;
}

inline Tessaro::Corvel::SkylanConfig directConfig() {
    Tessaro::Corvel::SkylanConfig config;
    config.enabled = false;
    config.fallback = false;
    return config;
}

// A module with sharing off, connected from a TCP specifier; the result of
// the connect in *rc.
inline std::unique_ptr<Tessaro::Corvel::Module> connectTcp(uint16_t port, uint8_t address, cvErr* rc,
                                                           bool networking = true) {
    auto module = std::make_unique<Tessaro::Corvel::Module>(address, networking, uint8_t(0));
    module->setConfig(directConfig());
    *rc = module->connectFromSpec(tcpSpec(port));
    return module;
}

// Polls (bounded) until done() holds.
inline bool eventually(const std::function<bool()>& done, int timeoutMs = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace devicetest
