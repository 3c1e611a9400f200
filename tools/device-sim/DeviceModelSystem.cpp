// The system entity: options, saved settings.
#include <algorithm>
#include <cstdio>

#include "DeviceModel.h"
#include "DeviceModelWire.h"

namespace devsim {

// Most options answer fixed values or values taken from the spec and from state. Any other numeric
// option falls back to settings_. Route-to-me is answered even though it has no numeric get form.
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
            // The heartbeat is reported in 100 ms units and capped at 255. 2500 ms reads as 25,
            // and 30000 ms reads as 255.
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
            // This reports the saved value of option 2, not its current value.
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
            // The value cycles through 36500, 36600 and so on up to 36900, changing once a second.
            // At 7 s of uptime it reads 36700.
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
            // A subindex outside the range returns nullopt, which a get answers as an index-range
            // error.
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

// Byte d[1] is the option and the low five bits of d[2] are the index; the caller decides whether
// this is a get or a set. The option's table entry supplies the form for each direction.
void DeviceModel::handleSystem(const std::vector<uint8_t>& d, bool isGet, uint8_t option, int64_t nowMs,
                               DeviceOutput& out) {
    const uint8_t index = d[2] & 0x1F;
    const uint8_t replyOption = isGet ? option : static_cast<uint8_t>(option | kOptSetReply);
    auto fail = [&](uint8_t code) { reply(out, ueiError(kCmdSystem, replyOption, index, code)); };
    const auto* info = findOption(option);
    if (!info) return fail(cvErrInvalidOption);
    if (index != 0) return fail(cvErrIndexRange);
    const Form form = isGet ? info->get : info->set;
    // A missing get form is reported as an invalid option, and a missing set form as a permission
    // error.
    if (form == Form::None) return fail(isGet ? cvErrInvalidOption : cvErrPermission);

    if (isGet) {
        // Any get abandons a byte upload that is still in progress.
        if (upload_) upload_.reset();
        // Byte values go out as several packets. Each has up to kBytesChunk bytes, then a trailer
        // holding a seven-bit sequence, with the more flag set on every packet but the last. The
        // do-while still sends one packet, sequence 0, for an empty value.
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
        // An optional subindex byte may follow at d[3].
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
        // Sequence 0 always starts a new upload and discards any earlier one. Every later packet
        // must continue the same option with the next sequence, which wraps after 127.
        if (sequence == 0) upload_ = BytesUpload{option, 0, {}};
        if (!upload_ || upload_->option != option || upload_->nextSequence != sequence) {
            upload_.reset();
            return fail(cvErrPacket);
        }
        upload_->bytes.insert(upload_->bytes.end(), d.begin() + 3, d.end() - 1);
        upload_->nextSequence = static_cast<uint8_t>((sequence + 1) & 0x7F);
        // The size is checked after appending, and an overrun discards the whole upload.
        if (upload_->bytes.size() > kMaxBytesOption) {
            upload_.reset();
            return fail(cvErrOverrun);
        }
        // Packets before the last get no reply.
        if (trailer & kBytesMoreFollows) return;  // the reply follows the last packet
        auto bytes = std::move(upload_->bytes);
        upload_.reset();
        // Option 31 needs a multiple of four bytes. A rejected value is lost along with the
        // upload.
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
                // The reply is sent first. The departure in out lets the caller take the device
                // away afterwards.
                out.departure = Departure::Reboot;
                break;
            case 24:
                break;  // log events: nothing kept
            case 36:
                // Option 36 restores the defaults into the current settings only. Option 37 also
                // overwrites the saved settings and empties every store slot.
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
    // The payload is either the value alone or a subindex byte and then the value. The subindex is
    // accepted but not used; a set32, for example, is 7 or 8 bytes.
    if (d.size() != 3 + width && d.size() != 4 + width) return fail(cvErrSize);
    const size_t at = d.size() - width;
    uint32_t value = width == 1 ? d[at] : getU32(d, at);
    // Any nonzero value becomes 1, and the reply echoes the stored value.
    if (option == 4 && value != 0) value = 1;  // LED: on or off
    if (option == kOptRouteToMe && value > 1) return fail(cvErrRange);
    // The heartbeat is stored in 100 ms units, so a value of 5 gives 500 ms.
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
    // heartbeatMs_ is kept apart from settings_, so it is reset to the spec's value here.
    settings_ = values;
    byteSettings_ = bytes;
    heartbeatMs_ = spec_.heartbeatMs;
}

}  // namespace devsim
