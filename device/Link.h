// One connection to a device in the object layer: packet and UEI exchange over
// a C-layer link, a cache of streamed values whose callbacks run on a worker
// thread, the device's store slots and factory data, and a packet log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/cvErrors.h"
#include "common/discovery/cvLinkSpec.h"
#include "common/packet/cvPacket.h"
#include "common/packet/packetfifo.h"
#include "device/SkylanConfig.h"
#include "device/uei.h"

namespace Tessaro::Corvel {

// Runs on the link's callback worker with a copy of the stream packet.
using StreamCallback = std::function<uint8_t(const cvPacket* packet, void* user)>;

struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
};

// Positions of a stream key, for Link::getStreamKeyElement.
enum StreamKeyElement : int {
    streamKeyModule = 0,
    streamKeyCommand = 1,
    streamKeyOption = 2,
    streamKeyIndex = 3,
    streamKeySubindex = 4,
};

// Stream sample types (byte 3 of a sample packet).
enum StreamSampleType : uint8_t {
    streamSampleNone = 0,
    streamSampleByte = 1,
    streamSampleShort = 2,
    streamSampleInt = 3,
    streamSampleBytes = 4,
    streamSampleSubByte = 5,
    streamSampleSubShort = 6,
    streamSampleSubInt = 7,
};

inline constexpr uint8_t kStreamWildcard = 0xFF;
inline constexpr size_t kStreamCallbackSlots = 500;
inline constexpr size_t kLinkNameMax = 1024;

class Link {
  public:
    explicit Link(const char* name);
    Link(const linkSpec& spec, const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // ---- Connection --------------------------------------------------------
    cvErr discoverAndConnect(linkType type, uint32_t serial, uint8_t model);
    cvErr connect();
    // Reuses the other link's C-layer handle (a Skylan client specifier
    // connects through it; other types make their own link).
    cvErr connectThroughLinkModule(Link& other);
    bool isConnected() const;
    // The C-layer status, or 8 without a link.
    uint32_t getStatus() const;
    // Times the device closed or reset the connection under this link (a TCP link reconnects by
    // itself and stays connected); 0 with no link. Compare two readings to see a drop.
    uint32_t peerClosedCount() const;
    cvErr disconnect();
    cvErr reset();
    // Asks the device for its module address (an empty packet to 0xAD).
    cvErr getModuleAddress(uint8_t* address);

    cvErr getConfig(SkylanConfig* config) const;
    cvErr setConfig(const SkylanConfig& config);
    cvErr getLinkSpecifier(linkSpec* spec) const;
    cvErr setLinkSpecifier(const linkSpec& spec);
    const std::string& getName() const;

    // ---- Packets -----------------------------------------------------------
    // Packet data = command then length (<= 27) bytes.
    cvErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    // Waits for the first packet whose first *length bytes equal match (any
    // address); *length becomes its data length, data (28 bytes) its data.
    cvErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* data);
    // The same, but only a packet from `address` is taken, and the wait is timeoutMs: a reply of
    // another module behind the same router never answers this module's request.
    cvErr receivePacketFrom(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* data,
                            uint32_t timeoutMs);
    // Removes every received packet from `address` whose first matchLength data bytes equal match
    // (replies that came too late for their request); returns how many were removed.
    uint32_t dropPackets(uint8_t address, const uint8_t* match, uint8_t matchLength);

    // ---- UEI ---------------------------------------------------------------
    cvErr sendUEI(const uei& value);
    cvErr sendUEI(const uei& value, uint8_t subindex);
    // Module, command, option and specifier to match come from *value; the
    // reply's value (or error code) is written into it.
    cvErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* value);
    cvErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* value,
                     cvPacketFilterProc filter);
    cvErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
    // The default filter of receiveUEI; reference is the uei.
    static bool ueiFilter(const cvPacket* packet, void* reference);

    // ---- Streams -----------------------------------------------------------
    cvErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    cvErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                 StreamCallback callback, void* user);
    // cvErrNone for a fresh value, cvErrStreamStale (value still given) for
    // one already read, cvErrNotFound when nothing is cached.
    cvErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                         uint32_t* value);
    cvErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          StreamStatusEntry* entries, size_t capacity, size_t* count);
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock);
    cvErr isLinkStreaming(uint8_t module, uint8_t* state);

    static bool isStreamPacket(const cvPacket* packet);
    static bool isStreamSample(const cvPacket* packet);
    static uint8_t getStreamPacketType(const cvPacket* packet);
    static bool isSubindexType(uint8_t type);
    static cvErr getStreamSample(const cvPacket* packet, uint64_t* timestamp, uint32_t* value,
                                 uint8_t* subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, int element);

    // ---- Store slots and factory data -------------------------------------
    cvErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t* capacity);
    cvErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size);
    cvErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
    cvErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                          size_t* count);
    cvErr getFactoryData(uint8_t module, uint8_t store, uint8_t* buffer, size_t capacity, size_t* count);
    cvErr setFactoryData(uint8_t module, uint8_t store, const uint8_t* data, size_t length);

    // ---- Packet log ----------------------------------------------------------
    cvErr enablePacketLog(const char* path);
    cvErr disablePacketLog();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Tessaro::Corvel
