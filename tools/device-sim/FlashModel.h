// Sparse byte memory: the flash (and loader RAM) of a simulated device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace devsim {

class FlashModel {
  public:
    static constexpr uint8_t kErased = 0xFF;

    void write(uint32_t address, const uint8_t* bytes, size_t count);
    // Bytes never written read as erased.
    std::vector<uint8_t> read(uint32_t address, uint32_t count) const;
    // Written ranges, merged, as [start, end) pairs (end may be 2^32).
    std::vector<std::pair<uint64_t, uint64_t>> ranges() const;
    uint64_t bytesHeld() const;
    void clear() { segments_.clear(); }

  private:
    std::map<uint64_t, std::vector<uint8_t>> segments_;  // disjoint, never adjacent
};

}  // namespace devsim
