/*
 * Holds a sparse 32-bit address space as a map from segment start to bytes. write merges the new
 * bytes with every segment they overlap or touch, so the map stays disjoint and never adjacent.
 * read fills unwritten gaps with 0xFF. Both clamp their range at 2^32, so bytes past the top are
 * dropped.
 */
#include "FlashModel.h"

#include <algorithm>

namespace devsim {

void FlashModel::write(uint32_t address, const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    uint64_t start = address;
    // Clamping at 2^32 drops bytes past the top; for example, a 32-byte write at 0xFFFFFFF0 stores
    // 16.
    uint64_t end = std::min<uint64_t>(start + count, uint64_t{1} << 32);
    // Merge every segment that overlaps or touches [start, end).
    auto first = segments_.upper_bound(start);
    if (first != segments_.begin()) {
        auto previous = std::prev(first);
        // A previous segment ending exactly at start counts as touching, so it is merged rather
        // than left adjacent.
        if (previous->first + previous->second.size() >= start) first = previous;
    }
    auto last = first;
    while (last != segments_.end() && last->first <= end) ++last;
    uint64_t mergedStart = start;
    uint64_t mergedEnd = end;
    for (auto it = first; it != last; ++it) {
        mergedStart = std::min(mergedStart, it->first);
        mergedEnd = std::max(mergedEnd, it->first + it->second.size());
    }
    // Writes mostly append to the segment before them: that segment grows in place (amortised),
    // so an image written block by block does not copy everything written so far each time.
    std::vector<uint8_t> merged;
    auto copyFrom = first;
    // Here is the usual case. With [0x100,0x110) held, a 16-byte write at 0x110 moves that vector,
    // grows it to 0x20 bytes and copies only the new data.
    if (first != last && first->first == mergedStart) {
        merged = std::move(first->second);
        ++copyFrom;
    }
    merged.resize(mergedEnd - mergedStart, kErased);
    for (auto it = copyFrom; it != last; ++it)
        std::copy(it->second.begin(), it->second.end(),
                  merged.begin() + static_cast<std::ptrdiff_t>(it->first - mergedStart));
    // The new bytes are copied last, so in any overlap they replace older contents.
    std::copy(bytes, bytes + (end - start),
              merged.begin() + static_cast<std::ptrdiff_t>(start - mergedStart));
    segments_.erase(first, last);
    segments_.emplace(mergedStart, std::move(merged));
}

std::vector<uint8_t> FlashModel::read(uint32_t address, uint32_t count) const {
    const uint64_t start = address;
    const uint64_t end = std::min<uint64_t>(start + count, uint64_t{1} << 32);
    std::vector<uint8_t> out(end - start, kErased);
    auto it = segments_.upper_bound(start);
    // Steps back one segment, because the segment before upper_bound may begin before start and
    // still cover it.
    if (it != segments_.begin()) --it;
    for (; it != segments_.end() && it->first < end; ++it) {
        const uint64_t segStart = it->first;
        const uint64_t segEnd = segStart + it->second.size();
        const uint64_t from = std::max(segStart, start);
        const uint64_t to = std::min(segEnd, end);
        if (from >= to) continue;
        std::copy(it->second.begin() + static_cast<std::ptrdiff_t>(from - segStart),
                  it->second.begin() + static_cast<std::ptrdiff_t>(to - segStart),
                  out.begin() + static_cast<std::ptrdiff_t>(from - start));
    }
    return out;
}

std::vector<std::pair<uint64_t, uint64_t>> FlashModel::ranges() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // Each segment is one range, because segments never touch.
    for (const auto& [start, bytes] : segments_) out.emplace_back(start, start + bytes.size());
    return out;
}

uint64_t FlashModel::bytesHeld() const {
    uint64_t total = 0;
    for (const auto& segment : segments_) total += segment.second.size();
    return total;
}

}  // namespace devsim
