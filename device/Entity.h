// Entities: a device function addressed by entity class (command byte) and
// index, whose numbered options are read, written and called over UEI
// exchanges on a Module's Link. SystemClass (class 3) and I2CClass (class 8)
// are the concrete entities used here; others derive from EntityClass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/base/cvErrors.h"
#include "device/Link.h"
#include "device/Module.h"
#include "device/uei.h"

namespace Tessaro::Corvel {

inline constexpr uint8_t kSystemEntityClass = 3;
inline constexpr uint8_t kI2CEntityClass = 8;

class EntityClass {
  public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    // module is not owned and must outlive the entity's use.
    cvErr init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;
    uint8_t getCommand() const;
    Module* getModule() const;

    // The link's sendPacket / receivePacket with the module's address.
    cvErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    cvErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data);

    cvErr getUEI(uint8_t option, uei* value);
    cvErr setUEI(uint8_t option, uei* value);
    cvErr setUEI(uint8_t option, uint8_t subindex, uei* value);
    cvErr callUEI(uint8_t option);

    cvErr setUEI8(uint8_t option, uint8_t value);
    cvErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    cvErr setUEI16(uint8_t option, uint16_t value);
    cvErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    cvErr setUEI32(uint8_t option, uint32_t value);
    cvErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    cvErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);

    // On success or cvErrStreamStale (a cached value already read) the value
    // is copied out.
    cvErr getUEI8(uint8_t option, uint8_t* value);
    cvErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    cvErr getUEI16(uint8_t option, uint16_t* value);
    cvErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    cvErr getUEI32(uint8_t option, uint32_t* value);
    cvErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
    cvErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* length);

    // Turns a byte count into a count of size-byte elements; 1 (count kept)
    // when it is not a whole number of them.
    static cvErr getUEIBytesCheck(size_t* count, size_t size);

    // Waits for an unsolicited get-form reply; sends nothing. unused has no
    // effect.
    cvErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused);
    cvErr drainUEI(uint8_t option);

    cvErr setStreamEnabled(bool enable);
    cvErr registerOptionCallback(uint8_t option, bool enable, StreamCallback callback, void* user);
    cvErr getStreamStatus(StreamStatusEntry* entries, size_t capacity, size_t* count);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

class SystemClass : public EntityClass {
  public:
    cvErr init(Module* module, uint8_t index);

    cvErr getModule(uint8_t* address);
    cvErr getRouter(uint8_t* address);
    cvErr setRouter(uint8_t address);
    cvErr getHBInterval(uint8_t* interval);
    cvErr setHBInterval(uint8_t interval);
    cvErr getLED(uint8_t* state);
    cvErr setLED(uint8_t state);  // any non-zero state is sent as 1
    cvErr getBootSlot(uint8_t* slot);
    cvErr setBootSlot(uint8_t slot);
    cvErr getVersion(uint32_t* version);
    cvErr getModel(uint8_t* model);
    cvErr getSerialNumber(uint32_t* serial);
    cvErr save();
    cvErr reset();
    cvErr getInputVoltage(uint32_t* microvolts);
    cvErr getModuleHardwareOffset(uint8_t* offset);
    cvErr getModuleBaseAddress(uint8_t* address);
    cvErr getModuleSoftwareOffset(uint8_t* offset);
    cvErr setModuleSoftwareOffset(uint8_t offset);
    cvErr getRouterAddressSetting(uint8_t* setting);
    cvErr routeToMe(uint8_t enable);
    cvErr getInputCurrent(uint32_t* microamps);
    cvErr getUptime(uint32_t* seconds);
    cvErr getMaximumTemperature(int32_t* temperature);
    cvErr logEvents();
    cvErr getUnregulatedVoltage(int32_t* voltage);
    cvErr getUnregulatedCurrent(int32_t* current);
    cvErr getTemperature(int32_t* temperature);
    cvErr getMinimumTemperature(int32_t* temperature);
    cvErr getInputPowerSource(uint8_t* source);
    cvErr getInputPowerBehavior(uint8_t* behavior);
    cvErr setInputPowerBehavior(uint8_t behavior);
    // Asks for count words; *length is the number of words received (bytes
    // when the device sent a partial word).
    cvErr getInputPowerBehaviorConfig(uint32_t* words, size_t count, size_t* length);
    cvErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
    cvErr getName(uint8_t* buffer, size_t capacity, size_t* length);
    cvErr setName(const uint8_t* name, size_t length);
    cvErr getPowerLimit(uint32_t* limit);
    cvErr getPowerLimitMax(uint32_t* limit);
    cvErr setPowerLimitMax(uint32_t limit);
    cvErr getPowerLimitState(uint32_t* state);
    cvErr resetEntityToFactoryDefaults();
    cvErr resetDeviceToFactoryDefaults();
    cvErr getLinkInterface(uint8_t* linkInterface);
    cvErr setLinkInterface(uint8_t linkInterface);
    cvErr getHardwareVersion(uint32_t* version);
    cvErr getErrors(uint32_t* errors);
    cvErr getLEDMaxBrightness(uint8_t* brightness);
    cvErr setLEDMaxBrightness(uint8_t brightness);
    cvErr getBuild(uint32_t* build);

  private:
    cvErr getSigned32(uint8_t option, int32_t* value);
};

class I2CClass : public EntityClass {
  public:
    static constexpr uint8_t kMaxTransfer = 23;
    static constexpr uint8_t kMaxSpeed = 3;

    cvErr init(Module* module, uint8_t index);
    cvErr setSpeed(uint8_t speed);
    cvErr getSpeed(uint8_t* speed) const;
    cvErr write(uint8_t address, uint8_t length, const uint8_t* data);
    cvErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    cvErr setPullup(bool enable);

  private:
    cvErr awaitReply(const uint8_t* match, uint8_t matchLength, uint8_t* length, uint8_t* data);

    uint8_t speed_ = 0;
};

}  // namespace Tessaro::Corvel
