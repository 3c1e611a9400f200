// What one simulated Corvel device does with the packets addressed to it:
// the system, I2C, stream, store-slot, factory-data, module-query, debug and
// upgrade entities, plus the faults a test can switch on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FlashModel.h"
#include "Packet.h"
#include "SimConfig.h"

namespace devsim {

constexpr uint32_t kLoaderDefaultSerial = 0xFCFCBAFB;

enum class FirmwareMode { Normal, Loader };
// Why a device leaves its link: the loader starts, or it reboots.
enum class Departure { None, Load, Reboot };

struct DeviceOutput {
    std::vector<Packet> packets;
    Departure departure = Departure::None;
};

struct DeviceCounters {
    uint64_t packetsIn = 0, repliesSent = 0, repliesDropped = 0, ignored = 0;
    uint64_t syncs = 0, routeOn = 0, routeOff = 0;
    uint64_t heartbeatsSent = 0, heartbeatAnswers = 0, heartbeatWrong = 0, heartbeatMissed = 0,
             heartbeatLate = 0;
    uint64_t ueiRequests = 0, ueiErrors = 0;
    uint64_t init = 0, data = 0, dataBytes = 0, dataRefused = 0, load = 0, prepare = 0, sum = 0, write = 0,
             writeBytes = 0, reboot = 0, resets = 0, boots = 0;
    uint64_t samplesSent = 0;

    std::string text() const;
};

struct Faults {
    unsigned dropReplies = 0;     // the next N replies are not sent
    unsigned dataWrongCount = 0;  // the next N DATA replies report one byte too few (chunk not taken)
    unsigned wrongSum = 0;        // the next N SUM replies report sum + 1
    unsigned loadSilent = 0;      // the next N LOAD requests get no reply
    unsigned failPrepare = 0, failSum = 0, failWrite = 0;
    uint8_t prepareStatus = 6, sumStatus = 6, writeStatus = 6;
    unsigned garbageNext = 0;  // the next N replies are preceded by an odd-address frame
    bool rebootStays = false;  // REBOOT is counted but the link stays
    int64_t stallUntilMs = 0;  // nothing is read from the link before then

    unsigned dropDataReplies = 0;  // the next N DATA requests are taken but not answered

    // After this many more upgrade requests, nothing is read for stallAfterMs: the next request is
    // answered that much later (a device busy for a while in the middle of an update).
    unsigned stallAfter = 0;
    int64_t stallAfterMs = 0;
    // The next N upgrade replies are each preceded by a contradicting copy from another module
    // address (the one above this device's): another module behind the same router answering.
    unsigned foreignNext = 0;
    bool rebootAway = false;     // after REBOOT the device drops off and never comes back
    unsigned zeroBlockSize = 0;  // the next N PREPARE replies give block size 0 (status 0)

    std::string text() const;
};

class DeviceModel {
  public:
    DeviceModel(const DeviceSpec& spec, int64_t nowMs);

    // A packet addressed to this device's module address.
    void handle(const Packet& request, int64_t nowMs, DeviceOutput& out);
    // One sample per enabled stream value, as due now.
    void streamSamples(int64_t nowMs, std::vector<Packet>& out);
    bool streaming() const { return !streamKeys_.empty(); }

    // The device has been away (loader start, reboot, reset) and runs again.
    void comeBack(int64_t nowMs);
    Departure pendingDeparture() const { return pendingDeparture_; }
    // The loader's 5F 02, owed on the first link after a LOAD that dropped the
    // link; returned once.
    std::optional<Packet> takeAnnouncement();

    // Answers whether something acknowledges an I2C address on this device's bus.
    void setI2CProbe(std::function<bool(uint8_t)> probe) { i2cProbe_ = std::move(probe); }

    uint32_t serial() const { return serial_; }
    uint8_t module() const { return spec_.module; }
    uint8_t model() const { return spec_.model; }
    uint32_t version() const { return version_; }
    uint32_t build() const { return build_; }
    FirmwareMode mode() const { return mode_; }
    bool routeToMe() const { return settings_.at(kOptRouteToMe) != 0; }
    int heartbeatMs() const { return heartbeatMs_; }
    void setHeartbeatMs(int ms) { heartbeatMs_ = ms; }
    bool present() const { return present_; }
    void setPresent(bool present) { present_ = present; }
    const DeviceSpec& spec() const { return spec_; }

    DeviceCounters& counters() { return counters_; }
    const DeviceCounters& counters() const { return counters_; }
    Faults& faults() { return faults_; }
    const FlashModel& flash() const { return flash_; }
    const FlashModel& ram() const { return ram_; }
    std::optional<std::vector<uint8_t>> storeSlot(unsigned store, unsigned slot) const;
    std::optional<std::vector<uint8_t>> factoryData(unsigned store) const;

    // The value a get of a system option would answer; nullopt for options
    // without a numeric get form.
    std::optional<uint32_t> optionValue(uint8_t option, uint8_t subindex, int64_t nowMs) const;
    std::optional<std::vector<uint8_t>> optionBytes(uint8_t option) const;

    // A fault command ("drop-replies 2", "fail-sum 1 7", "clear" ...). Returns
    // an error text, empty on success.
    std::string applyFault(const std::string& command, int64_t nowMs);
    std::string statusText() const;

  private:
    static constexpr uint8_t kOptRouteToMe = 20;
    static constexpr uint8_t kOptHeartbeat = 3;

    struct BytesUpload {
        uint8_t option = 0;
        uint8_t nextSequence = 0;
        std::vector<uint8_t> bytes;
    };
    struct UpgradeSession {
        bool prepared = false;
        uint8_t flags = 0;
        uint32_t writeAddress = 0;
        std::vector<uint8_t> buffer;
    };
    struct SlotSession {
        uint8_t store = 0, slot = 0;
        bool writing = false;
        size_t position = 0;
        std::vector<uint8_t> bytes;
    };
    struct FactorySession {
        uint8_t store = 0;
        bool writing = false;
        size_t position = 0;
        std::vector<uint8_t> bytes;
    };

    void reply(DeviceOutput& out, std::vector<uint8_t> data) const;
    void handleUEI(const Packet& request, int64_t nowMs, DeviceOutput& out);
    void handleSystem(const std::vector<uint8_t>& d, bool isGet, uint8_t option, int64_t nowMs,
                      DeviceOutput& out);
    void handleStream(const std::vector<uint8_t>& d, bool isGet, uint8_t option, DeviceOutput& out);
    void handleI2C(const std::vector<uint8_t>& d, DeviceOutput& out);
    void handleModuleQuery(const std::vector<uint8_t>& d, DeviceOutput& out);
    void handleStoreSlot(const std::vector<uint8_t>& d, DeviceOutput& out);
    void handleFactory(const std::vector<uint8_t>& d, DeviceOutput& out);
    void handleUpgrade(const std::vector<uint8_t>& d, DeviceOutput& out);
    uint8_t ueiAvailability(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const;
    void commitPendingToRam();
    void restoreSettings(const std::map<uint8_t, uint32_t>& values,
                         const std::map<uint8_t, std::vector<uint8_t>>& bytes);
    bool streamCovers(uint8_t option) const;

    DeviceSpec spec_;
    uint32_t serial_;
    uint32_t version_;
    uint32_t build_;
    FirmwareMode mode_ = FirmwareMode::Normal;
    bool present_ = true;
    int64_t bootMs_;
    int heartbeatMs_;

    std::map<uint8_t, uint32_t> settings_, savedSettings_, defaultSettings_;
    std::map<uint8_t, std::vector<uint8_t>> byteSettings_, savedByteSettings_, defaultByteSettings_;
    std::optional<BytesUpload> upload_;
    std::set<uint32_t> streamKeys_;

    std::function<bool(uint8_t)> i2cProbe_;
    std::map<uint8_t, std::vector<uint8_t>> i2cMemory_;

    std::vector<std::vector<std::vector<uint8_t>>> slots_;  // [store][slot]
    std::map<uint8_t, SlotSession> slotSessions_;
    std::vector<std::vector<uint8_t>> factory_;
    std::optional<FactorySession> factorySession_;

    UpgradeSession upgrade_;
    bool wroteSinceBoot_ = false;
    bool announceLoader_ = false;
    Departure pendingDeparture_ = Departure::None;
    FlashModel flash_;
    FlashModel ram_;

    DeviceCounters counters_;
    Faults faults_;
};

std::string toHex(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> fromHex(const std::string& text);

}  // namespace devsim
