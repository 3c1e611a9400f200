// The streaming entity: sample streams a host subscribes to.
#include <algorithm>

#include "DeviceModel.h"
#include "DeviceModelWire.h"

namespace devsim {

// Stream keys: module << 24 | command << 16 | option << 8 | index; 0xFF is a wildcard.
void DeviceModel::handleStream(const std::vector<uint8_t>& d, bool isGet, uint8_t option, DeviceOutput& out) {
    // The index is the low five bits of d[2], and only index 0 exists.
    const uint8_t index = d[2] & 0x1F;
    // Replies to a set carry the option with kOptSetReply added.
    const uint8_t replyOption = isGet ? option : static_cast<uint8_t>(option | kOptSetReply);
    auto fail = [&](uint8_t code) { reply(out, ueiError(kCmdStream, replyOption, index, code)); };
    if (index != 0) return fail(cvErrIndexRange);
    if (isGet) {
        if (option != 1) return fail(cvErrInvalidOption);
        // A get of option 1 reports 1 while any subscription exists, and 0 otherwise.
        return reply(out, {kCmdStream, option, index, static_cast<uint8_t>(streamKeys_.empty() ? 0 : 1)});
    }
    // Set option 1 subscribes and set option 2 unsubscribes. Each carries a four-byte key starting
    // at d[3].
    if (option != 1 && option != 2) return fail(cvErrInvalidOption);
    if (d.size() != 7) return fail(cvErrSize);
    const uint32_t key = getU32(d, 3);
    const uint8_t keyModule = key >> 24, keyCommand = (key >> 16) & 0xFF, keyOption = (key >> 8) & 0xFF,
                  keyIndex = key & 0xFF;
    // The module field must equal this device's module; 0xFF is not accepted here.
    if (keyModule != spec_.module) return fail(cvErrParam);
    if (option == 1) {
        if (keyCommand != kCmdSystem && keyCommand != 0xFF) return fail(cvErrInvalidEntity);
        if (keyIndex != 0 && keyIndex != 0xFF) return fail(cvErrIndexRange);
        // A named option can be subscribed only if it has a u8 or u32 get form.
        if (keyOption != 0xFF) {
            const auto* info = findOption(keyOption);
            if (!info || (info->get != Form::U8 && info->get != Form::U32)) return fail(cvErrInvalidOption);
        }
        streamKeys_.insert(key);
    } else {
        // Matching treats 0xFF as a wildcard on either side and ignores the module field. Removing
        // FF/FF/FF clears every key. Removing option 5 also drops a key that was subscribed with
        // option 0xFF.
        auto matches = [](uint8_t a, uint8_t b) { return a == b || a == 0xFF || b == 0xFF; };
        std::erase_if(streamKeys_, [&](uint32_t k) {
            return matches((k >> 16) & 0xFF, keyCommand) && matches((k >> 8) & 0xFF, keyOption) &&
                   matches(k & 0xFF, keyIndex);
        });
    }
    // Both subscribe and unsubscribe echo the key back on success.
    std::vector<uint8_t> packet{kCmdStream, replyOption, index};
    putU32(packet, key);
    reply(out, std::move(packet));
}

// Returns true if any subscribed key covers this system option at index 0, either directly or
// through a wildcard.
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
    // For example, 2500 ms after boot gives 2,500,000. The value is sent as its high 32-bit word
    // and then its low word.
    const uint64_t timestamp = static_cast<uint64_t>(nowMs - bootMs_) * 1000;  // microseconds since boot
    auto sample = [&](uint8_t option, Form form, std::optional<uint8_t> subindex, uint32_t value) {
        // Types: 1 u8, 3 u32; 5 and 7 the same with a subindex.
        uint8_t type = form == Form::U8 ? 1 : 3;
        // The type is 1 for u8 and 3 for u32, and 4 is added when a subindex follows, giving 5 or
        // 7.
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
    // Each call emits one sample for every covered numeric option. The recovery-ID option emits
    // one sample per subindex.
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

}  // namespace devsim
