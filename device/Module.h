// One addressed device on a link. A Module owns its Link, connects by
// discovery, by a link specifier or through another module's link, and after
// connecting learns its real module address from the device (auto networking).
#pragma once

#include <cstdint>
#include <memory>

#include "common/base/cvErrors.h"
#include "common/discovery/cvLinkSpec.h"
#include "device/Link.h"
#include "device/SkylanConfig.h"

namespace Tessaro::Corvel {

class Module {
  public:
    // model 0 accepts any model.
    explicit Module(uint8_t address, uint8_t model = 0);
    Module(uint8_t address, bool networking, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    cvErr connect(linkType type, uint32_t serial);
    cvErr discoverAndConnect(linkType type, uint32_t serial);
    cvErr connectFromSpec(const linkSpec& spec);
    // Shares the other module's link; this module keeps its own address.
    cvErr connectThroughLinkModule(Module* other);
    cvErr reconnect();
    cvErr disconnect();
    bool isConnected() const;
    uint32_t getStatus() const;

    uint8_t getModuleAddress() const;
    void setModuleAddress(uint8_t address);
    cvErr getLinkSpecifier(linkSpec* spec) const;
    cvErr getConfig(SkylanConfig* config) const;
    cvErr setConfig(const SkylanConfig& config);
    Link* getLink();
    void setNetworkingMode(bool networking);

    cvErr enablePacketLog(const char* path);
    cvErr disablePacketLog();

    // ---- Module queries (command 0x49) -------------------------------------
    cvErr getBuild(uint32_t* build);
    // The device's answer byte (0 = available), or a cvErr.
    cvErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    cvErr classQuantity(uint8_t entityClass, uint8_t* count);
    cvErr subClassQuantity(uint8_t entityClass, uint8_t subclass, uint8_t* count);
    cvErr entityGroup(uint8_t entityClass, uint8_t subclass, uint8_t* group);
    // Echo test over command 0x17 (length <= 27).
    cvErr debug(const uint8_t* data, uint8_t length);

  private:
    cvErr autoNetwork();

    std::unique_ptr<Link> link_;
    uint8_t address_;
    bool networking_;
    uint8_t model_;
};

}  // namespace Tessaro::Corvel
