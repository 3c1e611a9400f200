#include "DeviceModel.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <sstream>

#include "common/base/cvErrors.h"

namespace devsim {

namespace {

// Entity classes (command bytes).
constexpr uint8_t kCmdHeartbeat = 0x00;
constexpr uint8_t kCmdSystem = 0x03;
constexpr uint8_t kCmdStoreSlot = 0x04;
constexpr uint8_t kCmdI2C = 0x08;
constexpr uint8_t kCmdDebug = 0x17;
constexpr uint8_t kCmdModule = 0x49;
constexpr uint8_t kCmdStream = 0x5D;
constexpr uint8_t kCmdFactory = 0x5E;
constexpr uint8_t kCmdUpgrade = 0x5F;

// UEI flag bits.
constexpr uint8_t kOptGet = 0x40;
constexpr uint8_t kOptSet = 0x80;
constexpr uint8_t kOptSetReply = 0xC0;
constexpr uint8_t kSpecReplyWanted = 0x20;
constexpr uint8_t kSpecSample = 0x40;
constexpr uint8_t kSpecError = 0x80;
constexpr uint8_t kBytesMoreFollows = 0x80;
constexpr size_t kBytesChunk = 24;

// Upgrade sub-commands.
constexpr uint8_t kUpInit = 0, kUpData = 1, kUpLoad = 2, kUpPrepare = 3, kUpSum = 4, kUpWrite = 5,
                  kUpReboot = 6, kUpStatus = 7;
constexpr size_t kUpDataMax = 26;
constexpr size_t kUpBufferMax = 1u << 20;

constexpr unsigned kStores = 2, kSlotsPerStore = 8;
constexpr size_t kSlotCapacity = 1024;
constexpr size_t kSlotChunk = 25;
constexpr size_t kMaxSlotSessions = 4;
constexpr unsigned kFactoryStores = 4;
constexpr size_t kFactoryCapacity = 256;
constexpr size_t kFactoryChunk = 26;
constexpr size_t kMaxBytesOption = 64;
constexpr size_t kI2CMaxTransfer = 23;

enum class Form : uint8_t { None, U8, U32, Bytes, Call };
struct OptionInfo {
    uint8_t option;
    Form get;
    Form set;
};

constexpr OptionInfo kSystemOptions[] = {
    {1, Form::U8, Form::None},      {2, Form::U8, Form::U8},      {3, Form::U8, Form::U8},
    {4, Form::U8, Form::U8},        {6, Form::U8, Form::U8},      {7, Form::U32, Form::None},
    {8, Form::U8, Form::None},      {9, Form::U32, Form::None},   {10, Form::None, Form::Call},
    {11, Form::None, Form::Call},   {12, Form::U32, Form::None},  {13, Form::U8, Form::None},
    {14, Form::U8, Form::None},     {15, Form::U8, Form::U8},     {16, Form::U8, Form::None},
    {20, Form::None, Form::U8},     {21, Form::U32, Form::None},  {22, Form::U32, Form::None},
    {23, Form::U32, Form::None},    {24, Form::None, Form::Call}, {25, Form::U32, Form::None},
    {26, Form::U32, Form::None},    {27, Form::U32, Form::None},  {28, Form::U32, Form::None},
    {29, Form::U8, Form::None},     {30, Form::U8, Form::U8},     {31, Form::Bytes, Form::Bytes},
    {32, Form::Bytes, Form::Bytes}, {33, Form::U32, Form::None},  {34, Form::U32, Form::U32},
    {35, Form::U32, Form::None},    {36, Form::None, Form::Call}, {37, Form::None, Form::Call},
    {38, Form::U8, Form::U8},       {39, Form::U32, Form::None},  {40, Form::U32, Form::None},
    {41, Form::U32, Form::None},    {42, Form::U8, Form::U8},     {43, Form::U32, Form::None},
};
constexpr uint8_t kOptRecoveryIds = 39;
constexpr uint8_t kRecoveryIdCount = 4;

const OptionInfo* findOption(uint8_t option) {
    for (const auto& info : kSystemOptions)
        if (info.option == option) return &info;
    return nullptr;
}

void putU16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}
void putU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}
uint32_t getU16(const std::vector<uint8_t>& d, size_t at) { return (uint32_t{d[at]} << 8) | d[at + 1]; }
uint32_t getU32(const std::vector<uint8_t>& d, size_t at) {
    return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}
uint8_t sum8(const uint8_t* bytes, size_t count) {
    return static_cast<uint8_t>(std::accumulate(bytes, bytes + count, 0u));
}

std::vector<uint8_t> ueiError(uint8_t command, uint8_t replyOption, uint8_t index, uint8_t code) {
    return {command, replyOption, static_cast<uint8_t>(index | kSpecError), code};
}

uint8_t stampStatus(uint8_t code) { return code == 0 ? uint8_t{cvErrUnknown} : code; }

}  // namespace

std::string DeviceCounters::text() const {
    std::ostringstream out;
    out << "packets-in=" << packetsIn << " replies=" << repliesSent << " replies-dropped=" << repliesDropped
        << " ignored=" << ignored << " syncs=" << syncs << " route-on=" << routeOn
        << " route-off=" << routeOff << " hb-sent=" << heartbeatsSent << " hb-answers=" << heartbeatAnswers
        << " hb-wrong=" << heartbeatWrong << " hb-missed=" << heartbeatMissed << " uei=" << ueiRequests
        << " uei-errors=" << ueiErrors << " init=" << init << " data=" << data << " data-bytes=" << dataBytes
        << " data-refused=" << dataRefused << " load=" << load << " prepare=" << prepare << " sum=" << sum
        << " write=" << write << " write-bytes=" << writeBytes << " reboot=" << reboot << " resets=" << resets
        << " boots=" << boots << " samples=" << samplesSent;
    return out.str();
}

std::string Faults::text() const {
    std::ostringstream out;
    out << "drop-replies=" << dropReplies << " data-wrong-count=" << dataWrongCount
        << " drop-data-replies=" << dropDataReplies << " wrong-sum=" << wrongSum
        << " load-silent=" << loadSilent << " fail-prepare=" << failPrepare << " fail-sum=" << failSum
        << " fail-write=" << failWrite << " garbage-next=" << garbageNext
        << " reboot-stays=" << (rebootStays ? 1 : 0);
    return out.str();
}

DeviceModel::DeviceModel(const DeviceSpec& spec, int64_t nowMs)
    : spec_(spec),
      serial_(spec.serial),
      version_(spec.version),
      build_(spec.build),
      bootMs_(nowMs),
      heartbeatMs_(spec.heartbeatMs) {
    defaultSettings_ = {{2, spec.router}, {4, 1},      {6, 0},  {15, 0},  {kOptRouteToMe, 0},
                        {30, 0},          {34, 10000}, {38, 0}, {42, 255}};
    const std::string name = "Corvel device";
    defaultByteSettings_ = {{31, std::vector<uint8_t>(8, 0)},
                            {32, std::vector<uint8_t>(name.begin(), name.end())}};
    settings_ = savedSettings_ = defaultSettings_;
    byteSettings_ = savedByteSettings_ = defaultByteSettings_;
    slots_.assign(kStores, std::vector<std::vector<uint8_t>>(kSlotsPerStore));
    factory_.assign(kFactoryStores, {});
    char text[64];
    const int length = std::snprintf(text, sizeof text, "SN=%08X MODEL=%u",
                                     static_cast<unsigned>(spec.serial), static_cast<unsigned>(spec.model));
    factory_[0].assign(text, text + length);
    for (const auto& fault : spec.faults) {
        const auto error = applyFault(fault, nowMs);
        if (!error.empty()) throw std::runtime_error("--fault '" + fault + "': " + error);
    }
}

void DeviceModel::reply(DeviceOutput& out, std::vector<uint8_t> data) const {
    out.packets.push_back(Packet{spec_.module, std::move(data)});
}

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
            handleUEI(request, nowMs, out);
            break;
    }
}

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
    DeviceOutput local;
    if (d[0] == kCmdSystem)
        handleSystem(d, isGet, option, nowMs, local);
    else if (d[0] == kCmdStream)
        handleStream(d, isGet, option, local);
    else {
        const uint8_t replyOption = isGet ? option : static_cast<uint8_t>(option | kOptSetReply);
        reply(local, ueiError(d[0], replyOption, d[2] & 0x1F, cvErrInvalidEntity));
    }
    for (const auto& packet : local.packets)
        if (packet.data.size() > 2 && (packet.data[2] & kSpecError)) ++counters_.ueiErrors;
    if (local.departure != Departure::None) {
        out.departure = local.departure;
        pendingDeparture_ = local.departure;
    }
    // Without the reply-requested bit the request is carried out silently.
    if (d[2] & kSpecReplyWanted)
        out.packets.insert(out.packets.end(), local.packets.begin(), local.packets.end());
}

std::optional<uint32_t> DeviceModel::optionValue(uint8_t option, uint8_t subindex, int64_t nowMs) const {
    const auto* info = findOption(option);
    if (!info || (info->get != Form::U8 && info->get != Form::U32)) {
        if (option == kOptRouteToMe) return settings_.at(option);
        return std::nullopt;
    }
    const auto uptimeMs = nowMs - bootMs_;
    switch (option) {
        case 1:
            return spec_.module;
        case kOptHeartbeat:
            return static_cast<uint32_t>(std::min(heartbeatMs_ / 100, 255));
        case 7:
            return version_;
        case 8:
            return spec_.model;
        case 9:
            return serial_;
        case 12:
            return 5000000;  // input voltage, microvolts
        case 13:
            return 0;  // hardware offset
        case 14:
            return spec_.module;
        case 16:
            return savedSettings_.at(2);
        case 21:
            return 120000;  // input current, microamperes
        case 22:
            return static_cast<uint32_t>(uptimeMs / 1000);
        case 23:
            return 45000;  // temperatures in millidegrees Celsius
        case 25:
            return 5100000;
        case 26:
            return 130000;
        case 27:
            return static_cast<uint32_t>(36500 + (uptimeMs / 1000) % 5 * 100);
        case 28:
            return 21000;
        case 29:
            return 1;
        case 33:
            return 10000;
        case 35:
            return 0;
        case kOptRecoveryIds:
            if (subindex >= kRecoveryIdCount) return std::nullopt;
            return spec_.recoveryIds[subindex];
        case 40:
            return 1;
        case 41:
            return 0;
        case 43:
            return build_;
        default: {
            const auto it = settings_.find(option);
            if (it == settings_.end()) return std::nullopt;
            return it->second;
        }
    }
}

std::optional<std::vector<uint8_t>> DeviceModel::optionBytes(uint8_t option) const {
    const auto it = byteSettings_.find(option);
    if (it == byteSettings_.end()) return std::nullopt;
    return it->second;
}

void DeviceModel::handleSystem(const std::vector<uint8_t>& d, bool isGet, uint8_t option, int64_t nowMs,
                               DeviceOutput& out) {
    const uint8_t index = d[2] & 0x1F;
    const uint8_t replyOption = isGet ? option : static_cast<uint8_t>(option | kOptSetReply);
    auto fail = [&](uint8_t code) { reply(out, ueiError(kCmdSystem, replyOption, index, code)); };
    const auto* info = findOption(option);
    if (!info) return fail(cvErrInvalidOption);
    if (index != 0) return fail(cvErrIndexRange);
    const Form form = isGet ? info->get : info->set;
    if (form == Form::None) return fail(isGet ? cvErrInvalidOption : cvErrPermission);

    if (isGet) {
        if (upload_) upload_.reset();
        if (form == Form::Bytes) {
            const auto& bytes = byteSettings_.at(option);
            size_t offset = 0;
            uint8_t sequence = 0;
            do {
                const size_t chunk = std::min(kBytesChunk, bytes.size() - offset);
                const bool more = offset + chunk < bytes.size();
                std::vector<uint8_t> packet{kCmdSystem, option, index};
                packet.insert(packet.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                              bytes.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
                packet.push_back(static_cast<uint8_t>((sequence & 0x7F) | (more ? kBytesMoreFollows : 0)));
                reply(out, std::move(packet));
                offset += chunk;
                ++sequence;
            } while (offset < bytes.size());
            return;
        }
        const uint8_t subindex = d.size() >= 4 ? d[3] : 0;
        const auto value = optionValue(option, subindex, nowMs);
        if (!value) return fail(cvErrIndexRange);
        std::vector<uint8_t> packet{kCmdSystem, option, index};
        if (form == Form::U8)
            packet.push_back(static_cast<uint8_t>(*value));
        else
            putU32(packet, *value);
        return reply(out, std::move(packet));
    }

    if (form == Form::Bytes) {
        if (d.size() < 4) return fail(cvErrSize);
        const uint8_t trailer = d.back();
        const uint8_t sequence = trailer & 0x7F;
        if (sequence == 0) upload_ = BytesUpload{option, 0, {}};
        if (!upload_ || upload_->option != option || upload_->nextSequence != sequence) {
            upload_.reset();
            return fail(cvErrPacket);
        }
        upload_->bytes.insert(upload_->bytes.end(), d.begin() + 3, d.end() - 1);
        upload_->nextSequence = static_cast<uint8_t>((sequence + 1) & 0x7F);
        if (upload_->bytes.size() > kMaxBytesOption) {
            upload_.reset();
            return fail(cvErrOverrun);
        }
        if (trailer & kBytesMoreFollows) return;  // the reply follows the last packet
        auto bytes = std::move(upload_->bytes);
        upload_.reset();
        if (option == 31 && bytes.size() % 4 != 0) return fail(cvErrSize);
        byteSettings_[option] = std::move(bytes);
        return reply(out, {kCmdSystem, replyOption, index});
    }

    if (form == Form::Call) {
        switch (option) {
            case 10:  // save
                savedSettings_ = settings_;
                savedByteSettings_ = byteSettings_;
                break;
            case 11:  // reset: answer, then reboot
                ++counters_.resets;
                out.departure = Departure::Reboot;
                break;
            case 24:
                break;  // log events: nothing kept
            case 36:
                restoreSettings(defaultSettings_, defaultByteSettings_);
                break;
            case 37:
                restoreSettings(defaultSettings_, defaultByteSettings_);
                savedSettings_ = defaultSettings_;
                savedByteSettings_ = defaultByteSettings_;
                for (auto& store : slots_)
                    for (auto& slot : store) slot.clear();
                break;
            default:
                break;
        }
        return reply(out, {kCmdSystem, replyOption, index});
    }

    // set8 / set32, with an optional subindex byte before the value.
    const size_t width = form == Form::U8 ? 1 : 4;
    if (d.size() != 3 + width && d.size() != 4 + width) return fail(cvErrSize);
    const size_t at = d.size() - width;
    uint32_t value = width == 1 ? d[at] : getU32(d, at);
    if (option == 4 && value != 0) value = 1;  // LED: on or off
    if (option == kOptRouteToMe && value > 1) return fail(cvErrRange);
    if (option == kOptHeartbeat) heartbeatMs_ = static_cast<int>(value) * 100;
    settings_[option] = value;
    std::vector<uint8_t> packet{kCmdSystem, replyOption, index};
    if (width == 1)
        packet.push_back(static_cast<uint8_t>(value));
    else
        putU32(packet, value);
    reply(out, std::move(packet));
}

void DeviceModel::restoreSettings(const std::map<uint8_t, uint32_t>& values,
                                  const std::map<uint8_t, std::vector<uint8_t>>& bytes) {
    settings_ = values;
    byteSettings_ = bytes;
    heartbeatMs_ = spec_.heartbeatMs;
}

// Stream keys: module << 24 | command << 16 | option << 8 | index; 0xFF is a wildcard.
void DeviceModel::handleStream(const std::vector<uint8_t>& d, bool isGet, uint8_t option, DeviceOutput& out) {
    const uint8_t index = d[2] & 0x1F;
    const uint8_t replyOption = isGet ? option : static_cast<uint8_t>(option | kOptSetReply);
    auto fail = [&](uint8_t code) { reply(out, ueiError(kCmdStream, replyOption, index, code)); };
    if (index != 0) return fail(cvErrIndexRange);
    if (isGet) {
        if (option != 1) return fail(cvErrInvalidOption);
        return reply(out, {kCmdStream, option, index, static_cast<uint8_t>(streamKeys_.empty() ? 0 : 1)});
    }
    if (option != 1 && option != 2) return fail(cvErrInvalidOption);
    if (d.size() != 7) return fail(cvErrSize);
    const uint32_t key = getU32(d, 3);
    const uint8_t keyModule = key >> 24, keyCommand = (key >> 16) & 0xFF, keyOption = (key >> 8) & 0xFF,
                  keyIndex = key & 0xFF;
    if (keyModule != spec_.module) return fail(cvErrParam);
    if (option == 1) {
        if (keyCommand != kCmdSystem && keyCommand != 0xFF) return fail(cvErrInvalidEntity);
        if (keyIndex != 0 && keyIndex != 0xFF) return fail(cvErrIndexRange);
        if (keyOption != 0xFF) {
            const auto* info = findOption(keyOption);
            if (!info || (info->get != Form::U8 && info->get != Form::U32)) return fail(cvErrInvalidOption);
        }
        streamKeys_.insert(key);
    } else {
        auto matches = [](uint8_t a, uint8_t b) { return a == b || a == 0xFF || b == 0xFF; };
        std::erase_if(streamKeys_, [&](uint32_t k) {
            return matches((k >> 16) & 0xFF, keyCommand) && matches((k >> 8) & 0xFF, keyOption) &&
                   matches(k & 0xFF, keyIndex);
        });
    }
    std::vector<uint8_t> packet{kCmdStream, replyOption, index};
    putU32(packet, key);
    reply(out, std::move(packet));
}

bool DeviceModel::streamCovers(uint8_t option) const {
    for (const uint32_t key : streamKeys_) {
        const uint8_t command = (key >> 16) & 0xFF, keyOption = (key >> 8) & 0xFF, index = key & 0xFF;
        if ((command == kCmdSystem || command == 0xFF) && (keyOption == option || keyOption == 0xFF) &&
            (index == 0 || index == 0xFF))
            return true;
    }
    return false;
}

void DeviceModel::streamSamples(int64_t nowMs, std::vector<Packet>& out) {
    if (streamKeys_.empty()) return;
    const uint64_t timestamp = static_cast<uint64_t>(nowMs - bootMs_) * 1000;  // microseconds since boot
    auto sample = [&](uint8_t option, Form form, std::optional<uint8_t> subindex, uint32_t value) {
        // Types: 1 u8, 3 u32; 5 and 7 the same with a subindex.
        uint8_t type = form == Form::U8 ? 1 : 3;
        if (subindex) type = static_cast<uint8_t>(type + 4);
        std::vector<uint8_t> data{kCmdSystem, option, kSpecSample, type};
        if (subindex) data.push_back(*subindex);
        putU32(data, static_cast<uint32_t>(timestamp >> 32));
        putU32(data, static_cast<uint32_t>(timestamp));
        if (form == Form::U8)
            data.push_back(static_cast<uint8_t>(value));
        else
            putU32(data, value);
        data.push_back(0);
        out.push_back(Packet{spec_.module, std::move(data)});
        ++counters_.samplesSent;
    };
    for (const auto& info : kSystemOptions) {
        if ((info.get != Form::U8 && info.get != Form::U32) || !streamCovers(info.option)) continue;
        if (info.option == kOptRecoveryIds) {
            for (uint8_t sub = 0; sub < kRecoveryIdCount; ++sub)
                sample(info.option, info.get, sub, *optionValue(info.option, sub, nowMs));
        } else {
            sample(info.option, info.get, std::nullopt, *optionValue(info.option, 0, nowMs));
        }
    }
}

void DeviceModel::handleI2C(const std::vector<uint8_t>& d, DeviceOutput& out) {
    if (d.size() < 4) {
        ++counters_.ignored;
        return;
    }
    const uint8_t index = d[1];
    const uint8_t address = d[2];
    auto status = [](uint8_t code) { return static_cast<uint8_t>(code == 0 ? 0 : (0x80 | (code & 0x7F))); };
    if (address == 1 && d.size() == 4) {  // pull-up switch
        const uint8_t code = index != 0 ? cvErrIndexRange : (d[3] > 1 ? cvErrRange : 0);
        return reply(out, {kCmdI2C, index, address, d[3], status(code)});
    }
    if (d.size() < 5) {
        ++counters_.ignored;
        return;
    }
    const uint8_t length = d[3];
    const uint8_t speed = d[4];
    const uint8_t target = address & 0xFE;
    uint8_t code = 0;
    if (index != 0)
        code = cvErrIndexRange;
    else if (speed > 3)
        code = cvErrParam;
    else if (length > kI2CMaxTransfer)
        code = cvErrSize;
    else if (!(address & 1) && d.size() != 5u + length)
        code = cvErrSize;
    else if (!i2cProbe_ || !i2cProbe_(target))
        code = cvErrIO;  // nobody acknowledged the address
    if (!(address & 1)) {
        if (code == 0) i2cMemory_[target].assign(d.begin() + 5, d.end());
        return reply(out, {kCmdI2C, index, address, 0, status(code)});
    }
    if (code != 0) return reply(out, {kCmdI2C, index, address, 0, status(code)});
    std::vector<uint8_t> packet{kCmdI2C, index, address, length, 0};
    auto bytes = i2cMemory_[target];
    bytes.resize(length, 0);
    packet.insert(packet.end(), bytes.begin(), bytes.end());
    reply(out, std::move(packet));
}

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
            if (d[5] & 0x3F || (d[5] & 0xC0) == 0xC0)
                return reply(out, {kCmdModule, 1, d[2], d[3], d[4], cvErrParam});
            return reply(out, {kCmdModule, 1, d[2], d[3], d[4], ueiAvailability(d[2], d[3], d[4], d[5])});
        case 0x04:
            if (d.size() != 3) break;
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

void DeviceModel::handleStoreSlot(const std::vector<uint8_t>& d, DeviceOutput& out) {
    if (d.size() < 3) {
        ++counters_.ignored;
        return;
    }
    const uint8_t op = d[1];
    if (op >= 1 && op <= 4) {
        if (d.size() != 4)
            return reply(out, {kCmdStoreSlot, static_cast<uint8_t>(op | 0x80), d[2], 0, cvErrSize});
        const uint8_t store = d[2], slot = d[3];
        auto fail = [&](uint8_t code) {
            reply(out, {kCmdStoreSlot, static_cast<uint8_t>(op | 0x80), store, slot, code});
        };
        if (store >= kStores || slot >= kSlotsPerStore) return fail(cvErrIndexRange);
        if (op == 1 || op == 2) {
            std::vector<uint8_t> packet{kCmdStoreSlot, op, store, slot};
            putU16(packet, op == 1 ? kSlotCapacity : slots_[store][slot].size());
            return reply(out, std::move(packet));
        }
        for (const auto& [handle, session] : slotSessions_)
            if (session.store == store && session.slot == slot) return fail(cvErrBusy);
        if (slotSessions_.size() >= kMaxSlotSessions) return fail(cvErrResource);
        uint8_t handle = 1;
        while (slotSessions_.count(handle)) ++handle;
        SlotSession session{store, slot, op == 4, 0, {}};
        if (!session.writing) session.bytes = slots_[store][slot];
        slotSessions_[handle] = std::move(session);
        return reply(out, {kCmdStoreSlot, op, store, slot, handle});
    }
    const uint8_t handle = d[2];
    auto fail = [&](uint8_t code) {
        reply(out, {kCmdStoreSlot, static_cast<uint8_t>(op | 0x80), handle, code});
    };
    if (op < 6 || op > 8) return fail(cvErrInvalidOption);
    const auto it = slotSessions_.find(handle);
    if (it == slotSessions_.end()) return fail(cvErrNotFound);
    auto& session = it->second;
    if (op == 6) {
        if (session.writing) return fail(cvErrMode);
        if (session.position >= session.bytes.size()) return fail(cvErrEOF);
        const size_t chunk = std::min(kSlotChunk, session.bytes.size() - session.position);
        std::vector<uint8_t> packet{kCmdStoreSlot, op, handle};
        packet.insert(packet.end(), session.bytes.begin() + static_cast<std::ptrdiff_t>(session.position),
                      session.bytes.begin() + static_cast<std::ptrdiff_t>(session.position + chunk));
        session.position += chunk;
        return reply(out, std::move(packet));
    }
    if (op == 7) {
        if (!session.writing) return fail(cvErrMode);
        const size_t count = d.size() - 3;
        if (session.bytes.size() + count > kSlotCapacity) return fail(cvErrOverrun);
        session.bytes.insert(session.bytes.end(), d.begin() + 3, d.end());
        return reply(out, {kCmdStoreSlot, op, handle, sum8(d.data() + 3, count)});
    }
    if (session.writing) slots_[session.store][session.slot] = std::move(session.bytes);
    slotSessions_.erase(it);
    reply(out, {kCmdStoreSlot, op, handle, 0});
}

void DeviceModel::handleFactory(const std::vector<uint8_t>& d, DeviceOutput& out) {
    if (d.size() < 2) {
        ++counters_.ignored;
        return;
    }
    const uint8_t control = d[1];
    const uint8_t store = control & 0x0F;
    auto fail = [&](uint8_t code) { reply(out, {kCmdFactory, static_cast<uint8_t>(store | 0x80), code}); };
    if (control & 0x20) {  // close: the host names the byte count it moved
        if (d.size() != 4 || !factorySession_) {
            factorySession_.reset();
            return fail(cvErrMode);
        }
        const size_t count = getU16(d, 2);
        auto session = std::move(*factorySession_);
        factorySession_.reset();
        if (session.writing) {
            if (count != session.bytes.size()) return fail(cvErrSize);
            factory_[session.store] = std::move(session.bytes);
        } else if (count != session.position) {
            return fail(cvErrSize);
        }
        return reply(out, {kCmdFactory, store});
    }
    if (store >= kFactoryStores) return fail(cvErrIndexRange);
    const bool first = control & 0x40;
    const bool writing = control & 0x10;
    if (first) factorySession_ = FactorySession{store, writing, 0, {}};
    if (!factorySession_ || factorySession_->store != store || factorySession_->writing != writing) {
        factorySession_.reset();
        return fail(cvErrMode);
    }
    auto& session = *factorySession_;
    if (writing) {
        const size_t count = d.size() - 2;
        if (count > kFactoryChunk || session.bytes.size() + count > kFactoryCapacity) {
            factorySession_.reset();
            return fail(cvErrOverrun);
        }
        session.bytes.insert(session.bytes.end(), d.begin() + 2, d.end());
        return reply(out, {kCmdFactory, store});
    }
    const auto& bytes = factory_[store];
    const size_t chunk = std::min(kFactoryChunk, bytes.size() - std::min(session.position, bytes.size()));
    std::vector<uint8_t> packet{kCmdFactory, store};
    packet.insert(packet.end(), bytes.begin() + static_cast<std::ptrdiff_t>(session.position),
                  bytes.begin() + static_cast<std::ptrdiff_t>(session.position + chunk));
    session.position += chunk;
    reply(out, std::move(packet));
}

void DeviceModel::commitPendingToRam() {
    // Bytes sent after a PREPARE and never written are a loader block: they
    // stay in RAM at the prepared address.
    if (!upgrade_.buffer.empty())
        ram_.write(upgrade_.writeAddress, upgrade_.buffer.data(), upgrade_.buffer.size());
    upgrade_.buffer.clear();
}

void DeviceModel::handleUpgrade(const std::vector<uint8_t>& d, DeviceOutput& out) {
    if (d.size() < 2) {
        ++counters_.ignored;
        return;
    }
    auto status = [&](uint8_t code, std::vector<uint8_t> extra = {}) {
        std::vector<uint8_t> packet{kCmdUpgrade, kUpStatus, code};
        packet.insert(packet.end(), extra.begin(), extra.end());
        reply(out, std::move(packet));
    };
    switch (d[1]) {
        case kUpInit: {
            ++counters_.init;
            upgrade_ = UpgradeSession{};
            std::vector<uint8_t> packet{kCmdUpgrade, kUpInit};
            putU32(packet, spec_.loadBase);
            return reply(out, std::move(packet));
        }
        case kUpData: {
            ++counters_.data;
            const size_t count = d.size() - 2;
            if (count == 0 || count > kUpDataMax || upgrade_.buffer.size() + count > kUpBufferMax)
                return reply(out, {kCmdUpgrade, kUpData, 0});
            if (faults_.dataWrongCount > 0) {
                --faults_.dataWrongCount;
                ++counters_.dataRefused;
                return reply(out, {kCmdUpgrade, kUpData, static_cast<uint8_t>(count - 1)});
            }
            upgrade_.buffer.insert(upgrade_.buffer.end(), d.begin() + 2, d.end());
            counters_.dataBytes += count;
            if (faults_.dropDataReplies > 0) {
                --faults_.dropDataReplies;
                ++counters_.repliesDropped;
                return;
            }
            return reply(out, {kCmdUpgrade, kUpData, static_cast<uint8_t>(count)});
        }
        case kUpLoad:
            ++counters_.load;
            commitPendingToRam();
            upgrade_.prepared = false;
            if (faults_.loadSilent > 0) {
                --faults_.loadSilent;
            } else if (!spec_.loadDrops || spec_.loadReplyBefore) {
                reply(out, {kCmdUpgrade, kUpLoad, 0});
            } else {
                announceLoader_ = true;
            }
            if (spec_.loadDrops) {
                out.departure = pendingDeparture_ = Departure::Load;
            } else {
                mode_ = FirmwareMode::Loader;
            }
            return;
        case kUpPrepare: {
            ++counters_.prepare;
            commitPendingToRam();
            std::vector<uint8_t> size;
            putU16(size, spec_.blockSize);
            if (d.size() != 7) return status(cvErrSize, size);
            if (faults_.failPrepare > 0) {
                --faults_.failPrepare;
                return status(stampStatus(faults_.prepareStatus), size);
            }
            upgrade_.prepared = true;
            upgrade_.flags = d[2];
            upgrade_.writeAddress = getU32(d, 3);
            return status(0, size);
        }
        case kUpSum: {
            ++counters_.sum;
            uint32_t sum = std::accumulate(upgrade_.buffer.begin(), upgrade_.buffer.end(), 0u);
            if (faults_.wrongSum > 0) {
                --faults_.wrongSum;
                ++sum;
            }
            uint8_t code = 0;
            if (faults_.failSum > 0) {
                --faults_.failSum;
                code = stampStatus(faults_.sumStatus);
            }
            std::vector<uint8_t> value;
            putU32(value, sum);
            return status(code, value);
        }
        case kUpWrite: {
            ++counters_.write;
            if (d.size() != 4) return status(cvErrSize);
            const size_t count = getU16(d, 2);
            if (faults_.failWrite > 0) {
                --faults_.failWrite;
                return status(stampStatus(faults_.writeStatus));
            }
            if (!upgrade_.prepared) return status(cvErrMode);
            if (count > upgrade_.buffer.size()) return status(cvErrSize);
            const uint64_t start = upgrade_.writeAddress;
            if (spec_.flashSize != 0 &&
                (start < spec_.flashBase || start + count > uint64_t{spec_.flashBase} + spec_.flashSize))
                return status(cvErrRange);
            flash_.write(upgrade_.writeAddress, upgrade_.buffer.data(), count);
            upgrade_.writeAddress += static_cast<uint32_t>(count);
            upgrade_.buffer.erase(upgrade_.buffer.begin(),
                                  upgrade_.buffer.begin() + static_cast<std::ptrdiff_t>(count));
            counters_.writeBytes += count;
            wroteSinceBoot_ = true;
            return status(0);
        }
        case kUpReboot:
            ++counters_.reboot;
            if (!faults_.rebootStays) out.departure = pendingDeparture_ = Departure::Reboot;
            return;
        default:
            ++counters_.ignored;
            return;
    }
}

std::optional<Packet> DeviceModel::takeAnnouncement() {
    if (!announceLoader_ || !present_) return std::nullopt;
    announceLoader_ = false;
    return Packet{spec_.module, {kCmdUpgrade, kUpLoad, 0}};
}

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
    settings_[kOptRouteToMe] = 0;
    streamKeys_.clear();
    upload_.reset();
    slotSessions_.clear();
    factorySession_.reset();
    upgrade_ = UpgradeSession{};
    ++counters_.boots;
}

std::optional<std::vector<uint8_t>> DeviceModel::storeSlot(unsigned store, unsigned slot) const {
    if (store >= kStores || slot >= kSlotsPerStore) return std::nullopt;
    return slots_[store][slot];
}

std::optional<std::vector<uint8_t>> DeviceModel::factoryData(unsigned store) const {
    if (store >= kFactoryStores) return std::nullopt;
    return factory_[store];
}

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
    auto count = [&](size_t at, long long fallback) { return args.size() > at ? args[at] : fallback; };
    auto status = [&](long long value) {
        return static_cast<uint8_t>(value == 0 ? static_cast<long long>(cvErrIO) : (value & 0xFF));
    };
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
    else if (name == "stall")
        faults_.stallUntilMs = nowMs + std::min<long long>(count(0, 1000), 600000);
    else if (name == "clear")
        faults_ = Faults{};
    else
        return "unknown fault '" + name + "'";
    return "";
}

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
