/*
 * Turns packets into wire bytes and splits the host's byte stream back into packets. FrameParser
 * keeps unconsumed bytes between feeds and drops them after a pause longer than kFrameGapMs.
 */
#include "Packet.h"

namespace devsim {

std::vector<uint8_t> Packet::wire() const {
    std::vector<uint8_t> bytes;
    bytes.reserve(data.size() + 2);
    bytes.push_back(address);
    // The length byte is the data size, which fits in one byte for the 0 to 28 bytes a frame
    // carries.
    bytes.push_back(static_cast<uint8_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

void FrameParser::feed(const uint8_t* bytes, size_t count, int64_t nowMs, std::vector<Packet>& frames) {
    if (count == 0) return;
    // Bytes left waiting over 500 ms are counted as discarded, so a stale partial frame cannot
    // join new bytes. An empty feed returns before this check and does not renew the timer.
    if (!pending_.empty() && nowMs - lastByteMs_ > kFrameGapMs) {
        discarded_ += pending_.size();
        pending_.clear();
    }
    lastByteMs_ = nowMs;
    pending_.insert(pending_.end(), bytes, bytes + count);
    size_t start = 0;
    while (pending_.size() - start >= 2) {
        const size_t length = pending_[start + 1];
        // A length above 28 cannot start a frame, so the parser slides one byte to resynchronise.
        if (length > kMaxPacketData) {
            // No frame starts here: slide one byte and look again.
            ++start;
            ++discarded_;
            continue;
        }
        // The frame is incomplete, so the tail waits for the next feed.
        if (pending_.size() - start < length + 2) break;
        Packet packet;
        packet.address = pending_[start];
        packet.data.assign(pending_.begin() + static_cast<std::ptrdiff_t>(start + 2),
                           pending_.begin() + static_cast<std::ptrdiff_t>(start + 2 + length));
        frames.push_back(std::move(packet));
        start += length + 2;
    }
    // Consumed and skipped bytes are removed; any incomplete tail stays pending.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
}

}  // namespace devsim
