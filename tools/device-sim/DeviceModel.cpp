// Request dispatch (every command byte is routed here), the entity list,
// departures and returns, faults and status. Each entity has its own file.
#include "DeviceModel.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "DeviceModelWire.h"

namespace devsim {

// Space-separated key=value pairs in a fixed order, as shown by the counters command and in dumps.
std::string DeviceCounters::text() const {
    std::ostringstream out;
    out << "packets-in=" << packetsIn << " replies=" << repliesSent << " replies-dropped=" << repliesDropped
        << " ignored=" << ignored << " syncs=" << syncs << " route-on=" << routeOn
        << " route-off=" << routeOff << " hb-sent=" << heartbeatsSent << " hb-answers=" << heartbeatAnswers
        << " hb-wrong=" << heartbeatWrong << " hb-missed=" << heartbeatMissed << " hb-late=" << heartbeatLate
        << " uei=" << ueiRequests << " uei-errors=" << ueiErrors << " init=" << init << " data=" << data
        << " data-bytes=" << dataBytes << " data-refused=" << dataRefused << " load=" << load
        << " prepare=" << prepare << " sum=" << sum << " write=" << write << " write-bytes=" << writeBytes
        << " reboot=" << reboot << " resets=" << resets << " boots=" << boots << " samples=" << samplesSent;
    return out.str();
}

// stall-after is shown as count:ms, and the two reboot switches as 0 or 1.
std::string Faults::text() const {
    std::ostringstream out;
    out << "drop-replies=" << dropReplies << " data-wrong-count=" << dataWrongCount
        << " drop-data-replies=" << dropDataReplies << " wrong-sum=" << wrongSum
        << " load-silent=" << loadSilent << " fail-prepare=" << failPrepare << " fail-sum=" << failSum
        << " fail-write=" << failWrite << " garbage-next=" << garbageNext
        << " reboot-stays=" << (rebootStays ? 1 : 0) << " stall-after=" << stallAfter << ":" << stallAfterMs
        << " foreign-next=" << foreignNext << " reboot-away=" << (rebootAway ? 1 : 0)
        << " zero-block-size=" << zeroBlockSize;
    return out.str();
}

// The current serial, version and build start from the spec, and the boot time is the moment of
// construction.
DeviceModel::DeviceModel(const DeviceSpec& spec, int64_t nowMs)
    : spec_(spec),
      serial_(spec.serial),
      version_(spec.version),
      build_(spec.build),
      bootMs_(nowMs),
      heartbeatMs_(spec.heartbeatMs) {
    // Default numeric settings keyed by option number; option 2 takes the spec's router value.
    defaultSettings_ = {{2, spec.router}, {4, 1},      {6, 0},  {15, 0},  {kOptRouteToMe, 0},
                        {30, 0},          {34, 10000}, {38, 0}, {42, 255}};
    const std::string name = "Corvel device";
    // Option 31 defaults to eight zero bytes and option 32 to the device name text.
    defaultByteSettings_ = {{31, std::vector<uint8_t>(8, 0)},
                            {32, std::vector<uint8_t>(name.begin(), name.end())}};
    // The saved copies start out equal to the defaults; comeBack restores from the saved copies.
    settings_ = savedSettings_ = defaultSettings_;
    byteSettings_ = savedByteSettings_ = defaultByteSettings_;
    // kStores stores, each holding kSlotsPerStore empty slots.
    slots_.assign(kStores, std::vector<std::vector<uint8_t>>(kSlotsPerStore));
    factory_.assign(kFactoryStores, {});
    char text[64];
    // Only factory store 0 gets content, text such as "SN=0000ABCD MODEL=3"; the other factory
    // stores stay empty.
    const int length = std::snprintf(text, sizeof text, "SN=%08X MODEL=%u",
                                     static_cast<unsigned>(spec.serial), static_cast<unsigned>(spec.model));
    factory_[0].assign(text, text + length);
    // Faults given in the spec are applied at construction, and an invalid one throws so that
    // startup stops.
    for (const auto& fault : spec.faults) {
        const auto error = applyFault(fault, nowMs);
        if (!error.empty()) throw std::runtime_error("--fault '" + fault + "': " + error);
    }
}

// Every reply carries this device's own module number.
void DeviceModel::reply(DeviceOutput& out, std::vector<uint8_t> data) const {
    out.packets.push_back(Packet{spec_.module, std::move(data)});
}

// Dispatches on the first byte. An empty request is only counted as ignored.
void DeviceModel::handle(const Packet& request, int64_t nowMs, DeviceOutput& out) {
    const auto& d = request.data;
    if (d.empty()) {
        ++counters_.ignored;
        return;
    }
    switch (d[0]) {
        case kCmdStoreSlot:
            handleStoreSlot(d, out);
            break;
        case kCmdI2C:
            handleI2C(d, out);
            break;
        case kCmdDebug:
            // Debug requests are echoed back unchanged.
            reply(out, d);
            break;
        case kCmdModule:
            handleModuleQuery(d, out);
            break;
        case kCmdFactory:
            handleFactory(d, out);
            break;
        case kCmdUpgrade:
            handleUpgrade(d, out);
            // stallAfter counts down upgrade requests; with "stall-after 3 2000", the third
            // request starts a 2000 ms stall.
            if (faults_.stallAfter > 0 && --faults_.stallAfter == 0)
                faults_.stallUntilMs = nowMs + faults_.stallAfterMs;
            break;
        // Commands of the family without a UEI payload that this device does not implement.
        case kCmdHeartbeat:
        case 1:
        case 2:
        case 9:
        case 24:
        case 173:
        case 175:
            ++counters_.ignored;
            break;
        default:
            // Every command byte not listed above is treated as a UEI request.
            handleUEI(request, nowMs, out);
            break;
    }
}

// Needs at least three bytes: the entity, then the flags (top two bits) and option (low six bits),
// then a spec byte whose low five bits go out as the index in error replies and which also holds
// the reply-wanted and error bits.
void DeviceModel::handleUEI(const Packet& request, int64_t nowMs, DeviceOutput& out) {
    const auto& d = request.data;
    if (d.size() < 3) {
        ++counters_.ignored;
        return;
    }
    const uint8_t flags = d[1] & 0xC0;
    const uint8_t option = d[1] & 0x3F;
    // Only get (0x40) and set/call (0x80) are requests; the other forms come from devices.
    if (flags != kOptGet && flags != kOptSet) {
        ++counters_.ignored;
        return;
    }
    ++counters_.ueiRequests;
    const bool isGet = flags == kOptGet;
    // Replies are gathered locally first, so errors are counted and any departure is recorded even
    // when no reply is sent.
    DeviceOutput local;
    if (d[0] == kCmdSystem)
        handleSystem(d, isGet, option, nowMs, local);
    else if (d[0] == kCmdStream)
        handleStream(d, isGet, option, local);
    else {
        // Set replies carry kOptSetReply on top of the option number.
        const uint8_t replyOption = isGet ? option : static_cast<uint8_t>(option | kOptSetReply);
        reply(local, ueiError(d[0], replyOption, d[2] & 0x1F, cvErrInvalidEntity));
    }
    for (const auto& packet : local.packets)
        if (packet.data.size() > 2 && (packet.data[2] & kSpecError)) ++counters_.ueiErrors;
    if (local.departure != Departure::None) {
        out.departure = local.departure;
        // The departure is kept until comeBack, which uses it to choose loader or normal mode.
        pendingDeparture_ = local.departure;
    }
    // Without the reply-requested bit the request is carried out silently.
    if (d[2] & kSpecReplyWanted)
        out.packets.insert(out.packets.end(), local.packets.begin(), local.packets.end());
}

// Answers whether a get or set of this entity, option and index would be accepted. System options
// are looked up in the option table; only index 0 exists; stream option 1 allows both, option 2
// allows set only; any other entity is invalid.
uint8_t DeviceModel::ueiAvailability(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const {
    const bool wantGet = flags & kOptGet;
    const bool wantSet = flags & kOptSet;
    if (command == kCmdSystem) {
        const auto* info = findOption(option);
        if (!info) return cvErrInvalidOption;
        if (index != 0) return cvErrIndexRange;
        if (wantGet && info->get == Form::None) return cvErrInvalidOption;
        if (wantSet && info->set == Form::None) return cvErrInvalidOption;
        return cvErrNone;
    }
    if (command == kCmdStream) {
        if (index != 0) return cvErrIndexRange;
        if (option == 1) return cvErrNone;
        if (option == 2) return wantGet ? cvErrInvalidOption : cvErrNone;
        return cvErrInvalidOption;
    }
    return cvErrInvalidEntity;
}

void DeviceModel::handleModuleQuery(const std::vector<uint8_t>& d, DeviceOutput& out) {
    // Requests too short to carry a sub-command are dropped without being counted.
    if (d.size() < 2) return;
    // Entities of this device, each of subclass 0; groups number them by kind.
    auto entities = [](uint8_t cls) -> uint8_t {
        switch (cls) {
            case kCmdSystem:
            case kCmdI2C:
            case kCmdStream:
            case kCmdStoreSlot:
            case kCmdFactory:
            case kCmdUpgrade:
                return 1;
            default:
                return 0;
        }
    };
    auto group = [](uint8_t cls) -> uint8_t {
        switch (cls) {
            case kCmdSystem:
                return 1;
            case kCmdI2C:
                return 2;
            case kCmdStream:
                return 3;
            case kCmdStoreSlot:
                return 4;
            case kCmdFactory:
                return 5;
            case kCmdUpgrade:
                return 6;
            default:
                return 0;
        }
    };
    // Each sub-command needs an exact request length; a wrong length or an unknown sub-command
    // falls through to the ignored counter.
    switch (d[1]) {
        case 0xFF:
            if (d.size() != 2) break;
            {
                std::vector<uint8_t> packet{kCmdModule, 0xFF};
                putU32(packet, build_);
                return reply(out, std::move(packet));
            }
        case 0x01:
            if (d.size() != 6) break;
            // Only the top two flag bits may be set, and not both at once; 0x40 is accepted, while
            // 0xC0 or 0x41 get cvErrParam.
            if (d[5] & 0x3F || (d[5] & 0xC0) == 0xC0)
                return reply(out, {kCmdModule, 1, d[2], d[3], d[4], cvErrParam});
            return reply(out, {kCmdModule, 1, d[2], d[3], d[4], ueiAvailability(d[2], d[3], d[4], d[5])});
        case 0x04:
            if (d.size() != 3) break;
            // 0x04 gives the number of entities of a class, 0x05 the number in subclass d[3] (only
            // subclass 0 has any), and 0x06 the group number.
            return reply(out, {kCmdModule, 4, d[2], entities(d[2])});
        case 0x05:
            if (d.size() != 4) break;
            return reply(out,
                         {kCmdModule, 5, d[2], d[3], static_cast<uint8_t>(d[3] == 0 ? entities(d[2]) : 0)});
        case 0x06:
            if (d.size() != 4) break;
            return reply(out, {kCmdModule, 6, d[2], d[3], static_cast<uint8_t>(d[3] == 0 ? group(d[2]) : 0)});
        default:
            break;
    }
    ++counters_.ignored;
}

// Gives one loader announcement for each time announceLoader_ is set, and only while the device is
// present.
std::optional<Packet> DeviceModel::takeAnnouncement() {
    if (!announceLoader_ || !present_) return std::nullopt;
    announceLoader_ = false;
    return Packet{spec_.module, {kCmdUpgrade, kUpLoad, 0}};
}

// After a Load departure the device comes back in loader mode, with either the loader default
// serial or its own. Any other departure returns it to normal mode, taking the spec's new version
// and build (when given) only if something was written since the last boot. Both paths then
// restore the saved settings and drop every session.
void DeviceModel::comeBack(int64_t nowMs) {
    const auto departure = pendingDeparture_;
    pendingDeparture_ = Departure::None;
    if (departure == Departure::Load) {
        mode_ = FirmwareMode::Loader;
        serial_ = spec_.loadDefaultSerial ? kLoaderDefaultSerial : spec_.serial;
    } else {
        announceLoader_ = false;
        mode_ = FirmwareMode::Normal;
        serial_ = spec_.serial;
        if (wroteSinceBoot_) {
            version_ = spec_.newVersion.value_or(version_);
            build_ = spec_.newBuild.value_or(build_);
        }
        wroteSinceBoot_ = false;
    }
    bootMs_ = nowMs;
    restoreSettings(savedSettings_, savedByteSettings_);
    // Route-to-me always starts off after a boot, whatever was saved.
    settings_[kOptRouteToMe] = 0;
    streamKeys_.clear();
    upload_.reset();
    slotSessions_.clear();
    factorySession_.reset();
    upgrade_ = UpgradeSession{};
    ++counters_.boots;
}

// Parses a fault name and up to two non-negative numbers (base 0) or yes/on/no/off. "fail-write 2
// 5" sets failWrite to 2 and writeStatus to 5. Returns an error text, or an empty text on success.
std::string DeviceModel::applyFault(const std::string& command, int64_t nowMs) {
    std::istringstream in(command);
    std::string name;
    in >> name;
    std::vector<long long> args;
    std::string word;
    while (in >> word) {
        try {
            size_t used = 0;
            const long long value = std::stoll(word, &used, 0);
            if (used != word.size() || value < 0) return "bad number '" + word + "'";
            args.push_back(value);
        } catch (const std::exception&) {
            if (word == "yes" || word == "on")
                args.push_back(1);
            else if (word == "no" || word == "off")
                args.push_back(0);
            else
                return "bad number '" + word + "'";
        }
    }
    // A missing argument takes the fallback, which is 1 for most counts.
    auto count = [&](size_t at, long long fallback) { return args.size() > at ? args[at] : fallback; };
    auto status = [&](long long value) {
        // A status of 0 becomes cvErrIO, and larger values keep only their low byte, so 0x105
        // gives 5.
        return static_cast<uint8_t>(value == 0 ? static_cast<long long>(cvErrIO) : (value & 0xFF));
    };
    // Checked after parsing, so a bad number is reported before too many arguments.
    if (args.size() > 2) return "too many arguments";
    if (name == "drop-replies")
        faults_.dropReplies = static_cast<unsigned>(count(0, 1));
    else if (name == "data-wrong-count")
        faults_.dataWrongCount = static_cast<unsigned>(count(0, 1));
    else if (name == "drop-data-replies")
        faults_.dropDataReplies = static_cast<unsigned>(count(0, 1));
    else if (name == "wrong-sum")
        faults_.wrongSum = static_cast<unsigned>(count(0, 1));
    else if (name == "load-silent")
        faults_.loadSilent = static_cast<unsigned>(count(0, 1));
    else if (name == "garbage-next")
        faults_.garbageNext = static_cast<unsigned>(count(0, 1));
    else if (name == "fail-prepare") {
        faults_.failPrepare = static_cast<unsigned>(count(0, 1));
        faults_.prepareStatus = status(count(1, cvErrIO));
    } else if (name == "fail-sum") {
        faults_.failSum = static_cast<unsigned>(count(0, 1));
        faults_.sumStatus = status(count(1, cvErrIO));
    } else if (name == "fail-write") {
        faults_.failWrite = static_cast<unsigned>(count(0, 1));
        faults_.writeStatus = status(count(1, cvErrIO));
    } else if (name == "reboot-stays")
        faults_.rebootStays = count(0, 1) != 0;
    else if (name == "stall-after") {
        faults_.stallAfter = static_cast<unsigned>(count(0, 1));
        // The stall length defaults to 1500 ms and is capped at 600000 ms.
        faults_.stallAfterMs = std::min<long long>(count(1, 1500), 600000);
    } else if (name == "foreign-next")
        faults_.foreignNext = static_cast<unsigned>(count(0, 1));
    else if (name == "zero-block-size")
        faults_.zeroBlockSize = static_cast<unsigned>(count(0, 1));
    else if (name == "reboot-away")
        faults_.rebootAway = count(0, 1) != 0;
    else if (name == "stall")
        faults_.stallUntilMs = nowMs + std::min<long long>(count(0, 1000), 600000);
    else if (name == "clear")
        faults_ = Faults{};
    else
        return "unknown fault '" + name + "'";
    return "";
}

// Shows both the current and the original serial, the version in hex and the build in decimal.
std::string DeviceModel::statusText() const {
    char text[256];
    std::snprintf(
        text, sizeof text,
        "serial=%08X original-serial=%08X module=%u model=%u mode=%s present=%d version=0x%08X build=%u "
        "route-to-me=%d heartbeat-ms=%d streaming=%d",
        static_cast<unsigned>(serial_), static_cast<unsigned>(spec_.serial), spec_.module, spec_.model,
        mode_ == FirmwareMode::Loader ? "loader" : "normal", present_ ? 1 : 0,
        static_cast<unsigned>(version_), static_cast<unsigned>(build_), routeToMe() ? 1 : 0, heartbeatMs_,
        streaming() ? 1 : 0);
    return text;
}

// Two uppercase digits per byte; an empty vector gives empty text.
std::string toHex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
    }
    return text;
}

// Accepts either case, so "0aFF" gives {0x0A, 0xFF}; empty text gives an empty vector, not
// nullopt.
std::optional<std::vector<uint8_t>> fromHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace devsim
