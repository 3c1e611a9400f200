/*
 * Models a boot ROM that speaks the serial download protocol, driven only by bytes passed to feed.
 * feed is a state machine: in Command it collects 16-byte commands or a 4-byte association, and a
 * write-file or DCD command switches it to collect count data bytes. When the data is complete it
 * replies and returns to Command, while a jump freezes it in Jumped. Memory is a map of 4096-byte
 * pages created on first write. Every reply goes through answer, where the configured fault can
 * drop, cut or scramble it.
 */
#include "SdpRom.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace imxsim {

namespace {

constexpr size_t kCommandSize = 16;
constexpr uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};
constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteRegister = 0x0202;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kDcdWrite = 0x0A0A;
constexpr uint16_t kJump = 0x0B0B;
constexpr uint8_t kDcdHeader = 0xD2;
constexpr uint8_t kDcdWriteData = 0xCC;
constexpr uint32_t kUidLowValue = 0x5EED1D01;
constexpr uint32_t kUidHighValue = 0x0C0FFEE0;
constexpr uint32_t kPageSize = 4096;

// Command fields arrive most significant byte first.
uint32_t Big32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

uint16_t Big16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::optional<Fault> ParseFault(const std::string& name) {
    static const std::pair<const char*, Fault> kNames[] = {
        {"none", Fault::None},
        {"bad-status", Fault::BadStatus},
        {"silent", Fault::Silent},
        {"stray-byte", Fault::StrayByte},
        {"short-answer", Fault::ShortAnswer},
        {"garbage", Fault::Garbage},
    };
    for (const auto& [text, fault] : kNames)
        if (name == text) return fault;
    return std::nullopt;
}

// The two id registers are preset lowest byte first, the same order in which readMemory hands them
// back.
SdpRom::SdpRom() {
    uint8_t word[4];
    for (auto [address, value] : {std::pair{kUidLow, kUidLowValue}, std::pair{kUidHigh, kUidHighValue}}) {
        for (int i = 0; i < 4; ++i) word[i] = static_cast<uint8_t>(value >> (8 * i));
        writeMemory(address, word, 4);
    }
}

// Bytes on pages never written read as zero. The loop splits at page edges: address 0xFFE with
// size 4 copies 2 bytes from page 0 and then 2 bytes from page 0x1000.
std::vector<uint8_t> SdpRom::readMemory(uint32_t address, size_t size) const {
    std::vector<uint8_t> out(size, 0);
    for (size_t i = 0; i < size;) {
        // The address is computed in 32 bits, so a range that runs past 0xFFFFFFFF wraps around to
        // page 0.
        const uint32_t at = static_cast<uint32_t>(address + i);
        const uint32_t offset = at % kPageSize;
        const size_t n = std::min<size_t>(size - i, kPageSize - offset);
        auto page = pages_.find(at - offset);
        if (page != pages_.end()) std::memcpy(out.data() + i, page->second.data() + offset, n);
        i += n;
    }
    return out;
}

void SdpRom::writeMemory(uint32_t address, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size;) {
        const uint32_t at = static_cast<uint32_t>(address + i);
        const uint32_t offset = at % kPageSize;
        const size_t n = std::min<size_t>(size - i, kPageSize - offset);
        auto page = pages_.find(at - offset);
        if (page == pages_.end()) {
            // Once kMaxPages pages exist, a write stops at the first byte that needs a new page,
            // and any earlier part of the same write stays stored.
            if (pages_.size() >= kMaxPages) return;  // the model's RAM is full; the rest is lost
            page = pages_.emplace(at - offset, std::array<uint8_t, kPageSize>{}).first;
        }
        std::memcpy(page->second.data() + offset, data + i, n);
        i += n;
    }
}

// Reply words go out lowest byte first, unlike the big-endian command fields.
void SdpRom::putWord(std::vector<uint8_t>& bytes, uint32_t word) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

void SdpRom::putMode(std::vector<uint8_t>& bytes) const {
    putWord(bytes, habClosed_ ? kHabClosed : kHabOpen);
}

// bytes is taken by value so the fault can cut or overwrite it without touching the caller's
// buffer.
void SdpRom::answer(std::vector<uint8_t>& out, std::vector<uint8_t> bytes) {
    switch (fault_) {
        case Fault::Silent:
            return;
        case Fault::ShortAnswer:
            if (bytes.size() > 3) bytes.resize(3);
            break;
        case Fault::Garbage:
            for (uint8_t& b : bytes) {
                // A xorshift step on noise_ gives each answer byte the low byte of the next state,
                // so the garbage depends on everything answered before it.
                noise_ ^= noise_ << 13;
                noise_ ^= noise_ >> 17;
                noise_ ^= noise_ << 5;
                b = static_cast<uint8_t>(noise_);
            }
            break;
        default:
            break;
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void SdpRom::writeRegister(uint32_t address, uint8_t format, uint32_t value) {
    // Format 0x08 writes one byte and 0x10 writes two. Any other value writes four, always from
    // the low end of value.
    const size_t width = format == 0x08 ? 1 : format == 0x10 ? 2 : 4;
    uint8_t bytes[4];
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    writeMemory(address, bytes, width);
}

// The layout is type at bytes 0 to 1, address at 2 to 5, format at 6, count at 7 to 10 and data at
// 11 to 14. Byte 15 is read by no field.
void SdpRom::command(std::vector<uint8_t>& out) {
    const uint8_t* c = pending_.data();
    const uint16_t type = Big16(c);
    const uint32_t address = Big32(c + 2);
    const uint8_t format = c[6];
    const uint32_t count = Big32(c + 7);
    const uint32_t data = Big32(c + 11);
    ++commands_;
    char line[96];
    std::snprintf(line, sizeof line, "command %04X address 0x%08X format 0x%02X count %u data 0x%08X", type,
                  address, format, count, data);
    trace_.emplace_back(line);

    std::vector<uint8_t> reply;
    switch (type) {
        case kReadRegister: {
            // A count over kMaxTransfer falls through to "command refused" and sends no answer at
            // all.
            if (count > kMaxTransfer) break;
            putMode(reply);
            // A count of 0 still reads one 4-byte word.
            std::vector<uint8_t> value = readMemory(address, count == 0 ? 4 : count);
            reply.insert(reply.end(), value.begin(), value.end());
            answer(out, reply);
            return;
        }
        case kWriteRegister:
            writeRegister(address, format, data);
            putMode(reply);
            putWord(reply, kRegisterWritten);
            answer(out, reply);
            return;
        case kWriteFile:
            if (count > kMaxTransfer) break;
            // No answer is sent yet. It follows in finishWrite once count data bytes have arrived
            // through feed.
            address_ = address;
            remaining_ = count;
            strayPending_ = fault_ == Fault::StrayByte;
            state_ = State::WriteData;
            // A zero-length write would otherwise wait in WriteData forever, because feed only
            // completes it after taking bytes.
            if (remaining_ == 0) finishWrite(out);
            return;
        case kDcdWrite:
            if (count > kMaxTransfer) break;
            address_ = address;
            remaining_ = count;
            dcd_.clear();
            state_ = State::DcdData;
            if (remaining_ == 0) finishDcd(out);
            return;
        case kErrorStatus:
            putMode(reply);
            putWord(reply, errorStatus_);
            answer(out, reply);
            return;
        case kJump: {
            putMode(reply);
            answer(out, reply);
            // The jump answer is queued before state_ becomes Jumped, so the host still hears it
            // while later input is ignored.
            jump_ = address;
            state_ = State::Jumped;
            // The started loader owns the line now; with --banner it greets on it.
            if (banner_ && fault_ != Fault::Silent) {
                char banner[48];
                int n = std::snprintf(banner, sizeof banner, "\r\nloader running at 0x%08X\r\n", address);
                out.insert(out.end(), banner, banner + n);
            }
            return;
        }
        default:
            break;
    }
    // Unknown types and oversized counts are only traced, and the host gets no reply.
    trace_.emplace_back("command refused");
}

void SdpRom::finishWrite(std::vector<uint8_t>& out) {
    state_ = State::Command;
    std::vector<uint8_t> reply;
    putMode(reply);
    putWord(reply, fault_ == Fault::BadStatus ? kBadStatus : kWriteComplete);
    answer(out, reply);
}

void SdpRom::finishDcd(std::vector<uint8_t>& out) {
    state_ = State::Command;
    // A table: header D2 length version, then commands tag length parameter; write-data
    // commands carry address and value pairs, the others are passed over.
    size_t at = 0;
    if (dcd_.size() >= 4 && dcd_[0] == kDcdHeader) {
        // The table length declared in the header is capped at the bytes actually received, so a
        // header claiming more cannot read past dcd_.
        const size_t end = std::min<size_t>(dcd_.size(), Big16(&dcd_[1]));
        at = 4;
        while (at + 4 <= end) {
            const uint8_t tag = dcd_[at];
            const size_t length = Big16(&dcd_[at + 1]);
            const uint8_t parameter = dcd_[at + 3];
            // A command shorter than its own 4-byte header, or one running past the table end,
            // stops parsing, but the reply is still sent.
            if (length < 4 || at + length > end) break;
            if (tag == kDcdWriteData) {
                const uint8_t width = parameter & 0x7;
                // Each address and value pair takes 8 bytes, and a partial pair at the end is
                // skipped. A command of length 12 at offset 4 yields one pair at offset 8.
                for (size_t e = at + 4; e + 8 <= at + length; e += 8)
                    writeRegister(Big32(&dcd_[e]),
                                  width == 1   ? 0x08
                                  : width == 2 ? 0x10
                                               : 0x20,
                                  Big32(&dcd_[e + 4]));
            }
            at += length;
        }
    }
    std::vector<uint8_t> reply;
    putMode(reply);
    putWord(reply, kRegisterWritten);
    answer(out, reply);
}

// One call can finish a data phase and go on into the next command, because each case consumes
// only its own share of data and the loop carries on with the rest.
std::vector<uint8_t> SdpRom::feed(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < size) {
        switch (state_) {
            case State::Jumped:
                return out;  // the loader runs; the ROM no longer listens
            case State::WriteData: {
                const size_t n = std::min<size_t>(size - i, remaining_);
                writeMemory(address_, data + i, n);
                address_ += static_cast<uint32_t>(n);
                remaining_ -= static_cast<uint32_t>(n);
                fileBytes_ += n;
                i += n;
                // The stray byte goes out once, after the first chunk, and only if data is still
                // to come. A whole file delivered in a single feed call never produces it.
                if (strayPending_ && remaining_ > 0) {
                    strayPending_ = false;
                    out.push_back(kStrayByte);
                }
                if (remaining_ == 0) finishWrite(out);
                break;
            }
            case State::DcdData: {
                const size_t n = std::min<size_t>(size - i, remaining_);
                dcd_.insert(dcd_.end(), data + i, data + i + n);
                remaining_ -= static_cast<uint32_t>(n);
                i += n;
                if (remaining_ == 0) finishDcd(out);
                break;
            }
            case State::Command:
                pending_.push_back(data[i++]);
                // The UART association: the host sends 23 45 45 23 and hears it back. No
                // command type starts with 0x23, so the two cannot be confused.
                if (pending_[0] == kAssociation[0]) {
                    if (!std::equal(pending_.begin(), pending_.end(), kAssociation)) {
                        // Only the first byte is dropped, and what remains is judged by its new
                        // first byte. For example, 23 45 45 24 leaves 45 45 24, which then counts
                        // toward a 16-byte command.
                        pending_.erase(pending_.begin());  // noise: look for a start again
                    } else if (pending_.size() == sizeof kAssociation) {
                        ++associations_;
                        trace_.emplace_back("association");
                        answer(out, {kAssociation, kAssociation + 4});
                        pending_.clear();
                    }
                } else if (pending_.size() == kCommandSize) {
                    command(out);
                    pending_.clear();
                }
                break;
        }
    }
    return out;
}

}  // namespace imxsim
