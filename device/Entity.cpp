/*
 * Binds a device entity, named by a class byte and an index on one Module, to that module's Link
 * and turns each option access into UEI exchanges. Single-value reads first look in the link's
 * stream cache and go to the device only when no entry exists. Writes and calls always send a set
 * request and wait for the set reply. Before each wait the caller's uei is rewritten to the
 * reply's option and plain index, because the link's filter matches on those fields and decodes
 * the reply into that same uei. The typed accessors, SystemClass's option table and I2CClass's raw
 * packet exchanges all sit on these paths, and the link-facing calls return cvErrResource until
 * init has supplied a module that has a link.
 */
#include "device/Entity.h"

#include <cstring>
#include <type_traits>

#include "common/link/cvLink.h"
#include "common/packet/cvUEI.h"
#include "device/internal/BytesFilter.h"

namespace Tessaro::Corvel {

// Per-entity state behind the header's opaque pointer; module is borrowed, and command and index
// are copied into every request and reply match this entity makes.
struct EntityClass::Impl {
    // Points back at the entity that holds this Impl; set once by the constructor.
    EntityClass* owner = nullptr;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;
};

namespace {

// The device's code from an error reply; 0 would read as success, so it is
// reported as unknown.
cvErr errorCode(const uei& value) {
    return value.value.byteVal != 0 ? cvErr(value.value.byteVal) : cvErr(cvErrUnknown);
}

// Widens whichever payload the reply decoded into a 32-bit value: a byte or short is
// zero-extended, and any other type, a none or invalid reply included, reads the int member.
uint32_t valueOf(const uei& value) {
    switch (value.type) {
        case ueiTypeByte:
            return value.value.byteVal;
        case ueiTypeShort:
            return value.value.shortVal;
        default:
            return value.value.intVal;
    }
}

}  // namespace

EntityClass::EntityClass() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }

EntityClass::~EntityClass() = default;

// Only records its arguments and always succeeds; a null module is not caught here, but it makes
// each later link-facing call return cvErrResource.
cvErr EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    impl_->module = module;
    impl_->command = command;
    impl_->index = index;
    return cvErrNone;
}

uint8_t EntityClass::getIndex() const { return impl_->index; }
uint8_t EntityClass::getCommand() const { return impl_->command; }
Module* EntityClass::getModule() const { return impl_->module; }

// Null when init has supplied no module or the module has no link; callers turn that into
// cvErrResource before touching the module again.
static Link* linkOf(const EntityClass::Impl& impl) { return impl.module ? impl.module->getLink() : nullptr; }

// command becomes the packet's first data byte, placed by the link in front of data, so length
// counts only the bytes after it.
cvErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* link = linkOf(*impl_);
    if (link == nullptr) return cvErrResource;
    return link->sendPacket(impl_->module->getModuleAddress(), command, length, data);
}

// On entry *length is how many bytes of match a reply must start with; on return it is the reply's
// data size, and data holds the whole reply, command byte included.
cvErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data) {
    Link* link = linkOf(*impl_);
    if (link == nullptr) return cvErrResource;
    return link->receivePacket(impl_->module->getModuleAddress(), match, length, data);
}

cvErr EntityClass::getUEI(uint8_t option, uei* value) {
    if (value == nullptr) return cvErrParam;
    Link* link = linkOf(*impl_);
    if (link == nullptr) return cvErrResource;
    const uint8_t address = impl_->module->getModuleAddress();
    // A byte-typed value on entry carries a subindex: it selects the cached stream entry here and
    // is also sent unchanged as the request's one-byte payload.
    const uint8_t subindex = value->type == ueiTypeByte ? value->value.byteVal : 0;
    uint32_t cached = 0;
    // A stream entry for this exact key answers the read with no traffic at all; cvErrNotFound is
    // the only result that falls through to the device.
    cvErr rc = link->getStreamValue(address, impl_->command, option, impl_->index, subindex, &cached);
    if (rc != cvErrNotFound) {
        // A stale value, one already read since the last sample, is still copied out, but its
        // status is returned so the caller can tell.
        if (rc == cvErrNone || rc == cvErrStreamStale) {
            value->type = ueiTypeInt;
            value->value.intVal = cached;
        }
        return rc;
    }
    value->module = address;
    value->command = impl_->command;
    // The request carries the get bit in the option and the reply-requested bit in the specifier;
    // the value's payload is sent as it stands.
    value->option = uint8_t(option | kUEIOptionGet);
    value->specifier = uint8_t(impl_->index | kUEISpecReplyRequested);
    rc = link->sendUEI(*value);
    if (rc != cvErrNone) return rc;
    // Rewritten before the wait because receiveUEI ignores its own key arguments and the filter
    // compares the reply against these exact fields of *value.
    value->option = option;
    value->specifier = impl_->index;
    rc = link->receiveUEI(address, impl_->command, option, impl_->index, value);
    if (rc != cvErrNone) return rc;
    // The filter keeps the whole specifier byte of an error reply, so the error bit survives to
    // here; the code byte becomes a cvErr, with 0 mapped to unknown.
    if (value->specifier & kUEISpecError) return errorCode(*value);
    // A reply whose length fits none of the fixed forms decodes as invalid and is reported as a
    // size error.
    if (value->type == ueiTypeInvalid) return cvErrSize;
    return cvErrNone;
}

// Serves both setUEI overloads. A subindex, when present, is sent between the header and the
// payload. The reply is decoded into *value, so the caller's payload is overwritten by what the
// device returns.
static cvErr setWith(EntityClass::Impl& impl, uint8_t option, const uint8_t* subindex, uei* value) {
    if (value == nullptr) return cvErrParam;
    Link* link = linkOf(impl);
    if (link == nullptr) return cvErrResource;
    const uint8_t address = impl.module->getModuleAddress();
    value->module = address;
    value->command = impl.command;
    value->option = uint8_t(option | kUEIOptionSet);
    value->specifier = uint8_t(impl.index | kUEISpecReplyRequested);
    cvErr rc = subindex != nullptr ? link->sendUEI(*value, *subindex) : link->sendUEI(*value);
    if (rc != cvErrNone) return rc;
    // The wait matches the set-reply form of the option, not the set form that was sent.
    value->option = uint8_t(option | kUEIOptionSetReply);
    value->specifier = impl.index;
    rc = link->receiveUEI(address, impl.command, value->option, impl.index, value);
    if (rc != cvErrNone) return rc;
    // Unlike getUEI, any reply without the error bit counts as success, whatever its payload
    // decoded to.
    return (value->specifier & kUEISpecError) ? errorCode(*value) : cvErr(cvErrNone);
}

cvErr EntityClass::setUEI(uint8_t option, uei* value) { return setWith(*impl_, option, nullptr, value); }

cvErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* value) {
    return setWith(*impl_, option, &subindex, value);
}

// Triggers an option that takes no argument by sending a set with a default-constructed value;
// only the reply's status is returned.
cvErr EntityClass::callUEI(uint8_t option) {
    uei value;
    return setUEI(option, &value);
}

namespace {

// Picks the UEI payload type from the C++ argument type at compile time: uint8_t becomes a byte,
// uint16_t a short, and every other type, uint32_t included, an int.
template <class T>
uei typed(T v) {
    uei value;
    if constexpr (std::is_same_v<T, uint8_t>) {
        value.type = ueiTypeByte;
        value.value.byteVal = v;
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        value.type = ueiTypeShort;
        value.value.shortVal = v;
    } else {
        value.type = ueiTypeInt;
        value.value.intVal = v;
    }
    return value;
}

}  // namespace

cvErr EntityClass::setUEI8(uint8_t option, uint8_t v) {
    uei value = typed(v);
    return setUEI(option, &value);
}
cvErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t v) {
    uei value = typed(v);
    return setUEI(option, subindex, &value);
}
cvErr EntityClass::setUEI16(uint8_t option, uint16_t v) {
    uei value = typed(v);
    return setUEI(option, &value);
}
cvErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t v) {
    uei value = typed(v);
    return setUEI(option, subindex, &value);
}
cvErr EntityClass::setUEI32(uint8_t option, uint32_t v) {
    uei value = typed(v);
    return setUEI(option, &value);
}
cvErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t v) {
    uei value = typed(v);
    return setUEI(option, subindex, &value);
}

// data need only live for the call; the link refuses a length above its byte limit, or null data
// with a non-zero length, while encoding.
cvErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    uei value;
    value.type = ueiTypeBytes;
    value.value.bytes = const_cast<uint8_t*>(data);  // only read when sending
    value.length = length;
    return setUEI(option, &value);
}

namespace {

// Shared by the typed getters. With a subindex the request carries it as a byte payload; without
// one the value stays default-constructed. The reply is narrowed to T, so an int reply of 0x1234
// read through getUEI8 yields 0x34.
template <class T>
cvErr getTyped(EntityClass& entity, uint8_t option, const uint8_t* subindex, T* out) {
    if (out == nullptr) return cvErrParam;
    uei value;
    if (subindex != nullptr) {
        value.type = ueiTypeByte;
        value.value.byteVal = *subindex;
    }
    const cvErr rc = entity.getUEI(option, &value);
    // Also copies on a stale cache hit, as getUEI does; any other result leaves *out untouched.
    if (rc == cvErrNone || rc == cvErrStreamStale) *out = T(valueOf(value));
    return rc;
}

}  // namespace

cvErr EntityClass::getUEI8(uint8_t option, uint8_t* v) { return getTyped(*this, option, nullptr, v); }
cvErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* v) {
    return getTyped(*this, option, &subindex, v);
}
cvErr EntityClass::getUEI16(uint8_t option, uint16_t* v) { return getTyped(*this, option, nullptr, v); }
cvErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* v) {
    return getTyped(*this, option, &subindex, v);
}
cvErr EntityClass::getUEI32(uint8_t option, uint32_t* v) { return getTyped(*this, option, nullptr, v); }
cvErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* v) {
    return getTyped(*this, option, &subindex, v);
}

// Reads an option whose value spans several packets: one get request is sent, then bytesFilter,
// given the context built below, takes each reply in turn into buffer.
cvErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* length) {
    // A zero capacity is refused here; past this check *length is cleared before anything else can
    // fail, so every later return leaves a defined count.
    if (buffer == nullptr || length == nullptr || capacity == 0) return cvErrParam;
    *length = 0;
    Link* link = linkOf(*impl_);
    if (link == nullptr) return cvErrResource;
    const uint8_t address = impl_->module->getModuleAddress();
    uei request;
    request.module = address;
    request.command = impl_->command;
    request.option = uint8_t(option | kUEIOptionGet);
    request.specifier = uint8_t(impl_->index | kUEISpecReplyRequested);
    cvErr rc = link->sendUEI(request);
    if (rc != cvErrNone) return rc;

    // pending holds the reply's plain option and index, the keys the filter matches on, while
    // buffer, capacity and length say where the payload goes.
    BytesContext context{};
    context.pending.module = address;
    context.pending.command = impl_->command;
    context.pending.option = option;
    context.pending.specifier = impl_->index;
    context.buffer = buffer;
    context.capacity = capacity;
    context.length = length;
    // The sequence field counts 128 packets; a device that goes on is wrong.
    for (unsigned packets = 0; packets <= kUEISequenceMask; ++packets) {
        // Cleared before each wait so that a packet the filter does not flag as continued ends the
        // loop with success.
        context.more = false;
        rc = link->receiveUEI(address, impl_->command, option, impl_->index, &context.pending, bytesFilter);
        if (rc != cvErrNone) return rc;
        // The filter reports its own failures through failed and code; the receive itself can
        // still have succeeded.
        if (context.failed) return context.code;
        if (!context.more) return cvErrNone;
        // The sequence number the filter expects advances by one for each packet taken.
        context.expected = uint8_t(context.expected + 1);
    }
    // Reached only when every packet the loop allows said more follows.
    return cvErrSize;
}

// Example: 12 bytes with size 4 become 3; 10 bytes fail with *count left at 10; size 0 succeeds
// only for a count of 0.
cvErr EntityClass::getUEIBytesCheck(size_t* count, size_t size) {
    if (count == nullptr) return cvErrParam;
    if (size == 0) return *count == 0 ? cvErrNone : cvErrMemory;
    if (*count % size != 0) return cvErrMemory;
    *count /= size;
    return cvErrNone;
}

// The wait matches the plain option and index, the form a get reply takes, so it can only pick up
// a reply that is already coming without a request from here. A reply with no payload counts as a
// size error here, unlike in setUEI.
cvErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* v, uint32_t) {
    if (v == nullptr) return cvErrParam;
    Link* link = linkOf(*impl_);
    if (link == nullptr) return cvErrResource;
    uei value;
    value.module = impl_->module->getModuleAddress();
    value.command = impl_->command;
    value.option = option;
    value.specifier = impl_->index;
    const cvErr rc = link->receiveUEI(value.module, value.command, option, impl_->index, &value);
    if (rc != cvErrNone) return rc;
    if (value.specifier & kUEISpecError) return errorCode(value);
    if (value.type == ueiTypeInvalid || value.type == ueiTypeNone) return cvErrSize;
    *v = valueOf(value);
    return cvErrNone;
}

// Discards replies already queued for this option and index so the next wait cannot take a
// leftover one.
cvErr EntityClass::drainUEI(uint8_t option) {
    Link* link = linkOf(*impl_);
    if (link == nullptr) return cvErrResource;
    return link->dropMatchingUEIPackets(impl_->module->getModuleAddress(), impl_->command, option,
                                        impl_->index);
}

// Uses the wildcard for the option, so one entry covers every option of this entity; disabling
// removes every entry under this module, class and index.
cvErr EntityClass::setStreamEnabled(bool enable) {
    Link* link = linkOf(*impl_);
    if (link == nullptr) return cvErrResource;
    return link->enableStream(impl_->module->getModuleAddress(), impl_->command, kStreamWildcard,
                              impl_->index, enable);
}

// callback runs on the link's worker thread, not the caller's, with a copy of each matching
// packet.
cvErr EntityClass::registerOptionCallback(uint8_t option, bool enable, StreamCallback callback, void* user) {
    Link* link = linkOf(*impl_);
    if (link == nullptr) return cvErrResource;
    return link->registerStreamCallback(impl_->module->getModuleAddress(), impl_->command, option,
                                        impl_->index, enable, std::move(callback), user);
}

// Lists cached entries for this entity across all options and subindices; fails with cvErrSize
// once capacity is used up.
cvErr EntityClass::getStreamStatus(StreamStatusEntry* entries, size_t capacity, size_t* count) {
    Link* link = linkOf(*impl_);
    if (link == nullptr) return cvErrResource;
    return link->getStreamStatus(impl_->module->getModuleAddress(), impl_->command, kStreamWildcard,
                                 impl_->index, kStreamWildcard, entries, capacity, count);
}

// ---- SystemClass ---------------------------------------------------------------------------

namespace {
// Option bytes sent by the SystemClass accessors below.
enum SystemOption : uint8_t {
    sysModule = 1,
    sysRouter = 2,
    sysHBInterval = 3,
    sysLED = 4,
    sysBootSlot = 6,
    sysVersion = 7,
    sysModel = 8,
    sysSerialNumber = 9,
    sysSave = 10,
    sysReset = 11,
    sysInputVoltage = 12,
    sysModuleHardwareOffset = 13,
    sysModuleBaseAddress = 14,
    sysModuleSoftwareOffset = 15,
    sysRouterAddressSetting = 16,
    sysRouteToMe = 20,
    sysInputCurrent = 21,
    sysUptime = 22,
    sysMaximumTemperature = 23,
    sysLogEvents = 24,
    sysUnregulatedVoltage = 25,
    sysUnregulatedCurrent = 26,
    sysTemperature = 27,
    sysMinimumTemperature = 28,
    sysInputPowerSource = 29,
    sysInputPowerBehavior = 30,
    sysInputPowerBehaviorConfig = 31,
    sysName = 32,
    sysPowerLimit = 33,
    sysPowerLimitMax = 34,
    sysPowerLimitState = 35,
    sysResetEntityToFactoryDefaults = 36,
    sysResetDeviceToFactoryDefaults = 37,
    sysLinkInterface = 38,
    sysHardwareVersion = 40,
    sysErrors = 41,
    sysLEDMaxBrightness = 42,
    sysBuild = 43,
};
}  // namespace

// Every SystemClass uses entity class 3; only the index varies.
cvErr SystemClass::init(Module* module, uint8_t index) {
    return EntityClass::init(module, kSystemEntityClass, index);
}

// Reinterprets the 32-bit reply as two's complement, so 0xFFFFFFF6 reads as -10; like the typed
// getters it copies on a stale cache hit too.
cvErr SystemClass::getSigned32(uint8_t option, int32_t* value) {
    if (value == nullptr) return cvErrParam;
    uint32_t raw = 0;
    const cvErr rc = getUEI32(option, &raw);
    if (rc == cvErrNone || rc == cvErrStreamStale) *value = int32_t(raw);
    return rc;
}

cvErr SystemClass::getModule(uint8_t* v) { return getUEI8(sysModule, v); }
cvErr SystemClass::getRouter(uint8_t* v) { return getUEI8(sysRouter, v); }
cvErr SystemClass::setRouter(uint8_t v) { return setUEI8(sysRouter, v); }
cvErr SystemClass::getHBInterval(uint8_t* v) { return getUEI8(sysHBInterval, v); }
cvErr SystemClass::setHBInterval(uint8_t v) { return setUEI8(sysHBInterval, v); }
cvErr SystemClass::getLED(uint8_t* v) { return getUEI8(sysLED, v); }
cvErr SystemClass::setLED(uint8_t v) { return setUEI8(sysLED, uint8_t(v != 0 ? 1 : 0)); }
cvErr SystemClass::getBootSlot(uint8_t* v) { return getUEI8(sysBootSlot, v); }
cvErr SystemClass::setBootSlot(uint8_t v) { return setUEI8(sysBootSlot, v); }
cvErr SystemClass::getVersion(uint32_t* v) { return getUEI32(sysVersion, v); }
cvErr SystemClass::getModel(uint8_t* v) { return getUEI8(sysModel, v); }
cvErr SystemClass::getSerialNumber(uint32_t* v) { return getUEI32(sysSerialNumber, v); }
// Argument-free actions such as save and reset are set requests that report only the reply's
// status.
cvErr SystemClass::save() { return callUEI(sysSave); }
cvErr SystemClass::reset() { return callUEI(sysReset); }
cvErr SystemClass::getInputVoltage(uint32_t* v) { return getUEI32(sysInputVoltage, v); }
cvErr SystemClass::getModuleHardwareOffset(uint8_t* v) { return getUEI8(sysModuleHardwareOffset, v); }
cvErr SystemClass::getModuleBaseAddress(uint8_t* v) { return getUEI8(sysModuleBaseAddress, v); }
cvErr SystemClass::getModuleSoftwareOffset(uint8_t* v) { return getUEI8(sysModuleSoftwareOffset, v); }
cvErr SystemClass::setModuleSoftwareOffset(uint8_t v) { return setUEI8(sysModuleSoftwareOffset, v); }
cvErr SystemClass::getRouterAddressSetting(uint8_t* v) { return getUEI8(sysRouterAddressSetting, v); }
cvErr SystemClass::routeToMe(uint8_t v) { return setUEI8(sysRouteToMe, v); }
cvErr SystemClass::getInputCurrent(uint32_t* v) { return getUEI32(sysInputCurrent, v); }
cvErr SystemClass::getUptime(uint32_t* v) { return getUEI32(sysUptime, v); }
cvErr SystemClass::getMaximumTemperature(int32_t* v) { return getSigned32(sysMaximumTemperature, v); }
cvErr SystemClass::logEvents() { return callUEI(sysLogEvents); }
cvErr SystemClass::getUnregulatedVoltage(int32_t* v) { return getSigned32(sysUnregulatedVoltage, v); }
cvErr SystemClass::getUnregulatedCurrent(int32_t* v) { return getSigned32(sysUnregulatedCurrent, v); }
cvErr SystemClass::getTemperature(int32_t* v) { return getSigned32(sysTemperature, v); }
cvErr SystemClass::getMinimumTemperature(int32_t* v) { return getSigned32(sysMinimumTemperature, v); }
cvErr SystemClass::getInputPowerSource(uint8_t* v) { return getUEI8(sysInputPowerSource, v); }
cvErr SystemClass::getInputPowerBehavior(uint8_t* v) { return getUEI8(sysInputPowerBehavior, v); }
cvErr SystemClass::setInputPowerBehavior(uint8_t v) { return setUEI8(sysInputPowerBehavior, v); }

// The capacity passed on is count words in bytes, so a count of 0 is refused by getUEIBytes as a
// parameter error.
cvErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t count, size_t* length) {
    if (words == nullptr || length == nullptr) return cvErrParam;
    const cvErr rc = getUEIBytes(sysInputPowerBehaviorConfig, reinterpret_cast<uint8_t*>(words),
                                 count * sizeof(uint32_t), length);
    if (rc == cvErrNone) getUEIBytesCheck(length, sizeof(uint32_t));  // a partial word stays a byte count
    return rc;
}

// The words go out in the host's byte order, since their memory is sent unchanged as bytes.
cvErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
    return setUEIBytes(sysInputPowerBehaviorConfig, reinterpret_cast<const uint8_t*>(words),
                       count * sizeof(uint32_t));
}

// The name comes back as raw bytes with no terminator added; *length tells how many.
cvErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* length) {
    return getUEIBytes(sysName, buffer, capacity, length);
}
cvErr SystemClass::setName(const uint8_t* name, size_t length) { return setUEIBytes(sysName, name, length); }
cvErr SystemClass::getPowerLimit(uint32_t* v) { return getUEI32(sysPowerLimit, v); }
cvErr SystemClass::getPowerLimitMax(uint32_t* v) { return getUEI32(sysPowerLimitMax, v); }
cvErr SystemClass::setPowerLimitMax(uint32_t v) { return setUEI32(sysPowerLimitMax, v); }
cvErr SystemClass::getPowerLimitState(uint32_t* v) { return getUEI32(sysPowerLimitState, v); }
cvErr SystemClass::resetEntityToFactoryDefaults() { return callUEI(sysResetEntityToFactoryDefaults); }
cvErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(sysResetDeviceToFactoryDefaults); }
cvErr SystemClass::getLinkInterface(uint8_t* v) { return getUEI8(sysLinkInterface, v); }
cvErr SystemClass::setLinkInterface(uint8_t v) { return setUEI8(sysLinkInterface, v); }
cvErr SystemClass::getHardwareVersion(uint32_t* v) { return getUEI32(sysHardwareVersion, v); }
cvErr SystemClass::getErrors(uint32_t* v) { return getUEI32(sysErrors, v); }
cvErr SystemClass::getLEDMaxBrightness(uint8_t* v) { return getUEI8(sysLEDMaxBrightness, v); }
cvErr SystemClass::setLEDMaxBrightness(uint8_t v) { return setUEI8(sysLEDMaxBrightness, v); }
cvErr SystemClass::getBuild(uint32_t* v) { return getUEI32(sysBuild, v); }

// ---- I2CClass ---------------------------------------------------------------------------------

cvErr I2CClass::init(Module* module, uint8_t index) {
    // Re-initialising resets the bus speed to 0.
    speed_ = 0;
    return EntityClass::init(module, kI2CEntityClass, index);
}

// The speed is kept only here and sent as the fourth byte of every transfer request; 0 through
// kMaxSpeed are accepted.
cvErr I2CClass::setSpeed(uint8_t speed) {
    if (speed > kMaxSpeed) return cvErrParam;
    speed_ = speed;
    return cvErrNone;
}

cvErr I2CClass::getSpeed(uint8_t* speed) const {
    if (speed == nullptr) return cvErrParam;
    *speed = speed_;
    return cvErrNone;
}

// Waits for the reply that starts with match; byte 4 is the status.
cvErr I2CClass::awaitReply(const uint8_t* match, uint8_t matchLength, uint8_t* length, uint8_t* data) {
    *length = matchLength;
    // *length, set just above to matchLength, tells receivePacket how long a prefix to compare.
    const cvErr rc = receivePacket(match, length, data);
    if (rc != cvErrNone) return rc;
    // Replies are laid out as class, index, address, count and status, then data, so a status byte
    // needs at least five bytes.
    if (*length <= 4) return cvErrPacket;
    // A set top bit marks an error with the code in the low seven bits, so 0x85 gives code 5; 0x80
    // alone becomes unknown.
    if (data[4] & 0x80) return (data[4] & 0x7F) != 0 ? cvErr(data[4] & 0x7F) : cvErr(cvErrUnknown);
    return cvErrNone;
}

// The request is index, address, length and speed, then up to kMaxTransfer data bytes; the link
// puts the class byte in front.
cvErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
    if (length > kMaxTransfer) return cvErrSize;
    if (length > 0 && data == nullptr) return cvErrParam;
    if (getModule() == nullptr || getModule()->getLink() == nullptr) return cvErrResource;
    uint8_t request[4 + kMaxTransfer] = {getIndex(), address, length, speed_};
    if (length > 0) std::memcpy(request + 4, data, length);
    cvErr rc = sendPacket(kI2CEntityClass, uint8_t(length + 4), request);
    if (rc != cvErrNone) return rc;
    // The fourth match byte of 0 means only a reply whose count field is zero ends the wait.
    const uint8_t match[4] = {kI2CEntityClass, getIndex(), address, 0};
    uint8_t reply[CV_PACKET_MAX_DATA];
    uint8_t replyLength = 0;
    return awaitReply(match, 4, &replyLength, reply);
}

cvErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
    if (length > kMaxTransfer) return cvErrSize;
    if (length > 0 && buffer == nullptr) return cvErrParam;
    if (getModule() == nullptr || getModule()->getLink() == nullptr) return cvErrResource;
    // The low address bit is forced on for a read, so 0x50 goes out as 0x51 and the reply is
    // matched on 0x51.
    const uint8_t readAddress = uint8_t(address | 1);
    const uint8_t request[4] = {getIndex(), readAddress, length, speed_};
    cvErr rc = sendPacket(kI2CEntityClass, 4, request);
    if (rc != cvErrNone) return rc;
    const uint8_t match[3] = {kI2CEntityClass, getIndex(), readAddress};
    uint8_t reply[CV_PACKET_MAX_DATA];
    uint8_t replyLength = 0;
    rc = awaitReply(match, 3, &replyLength, reply);
    if (rc != cvErrNone) return rc;
    // The count must be what was asked for and lie inside the reply.
    const uint8_t count = reply[3];
    // Example: asking for 8 bytes, a reply with count 8 must be at least 13 bytes long, the 5
    // header bytes plus the data.
    if (count > length || 5u + count > replyLength) return cvErrSize;
    if (count > 0) std::memcpy(buffer, reply + 5, count);
    return cvErrNone;
}

// The second request byte is 1 where a transfer puts the address, and the reply is matched on that
// same 1.
cvErr I2CClass::setPullup(bool enable) {
    if (getModule() == nullptr || getModule()->getLink() == nullptr) return cvErrResource;
    const uint8_t request[3] = {getIndex(), 1, uint8_t(enable ? 1 : 0)};
    cvErr rc = sendPacket(kI2CEntityClass, 3, request);
    if (rc != cvErrNone) return rc;
    const uint8_t match[3] = {kI2CEntityClass, getIndex(), 1};
    uint8_t reply[CV_PACKET_MAX_DATA];
    uint8_t replyLength = 0;
    return awaitReply(match, 3, &replyLength, reply);
}

}  // namespace Tessaro::Corvel
