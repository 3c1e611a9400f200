// The simulator's sparse flash: writes in any order, overlapping or not, read back as one image.
#include "FlashModel.h"

#include <gtest/gtest.h>

#include <numeric>
#include <utility>
#include <vector>

using devsim::FlashModel;
using Bytes = std::vector<uint8_t>;

namespace {

// count bytes rising by one from first, wrapping past 255. Distinct fills per write let a
// misplaced byte show up in the comparison.
Bytes counting(size_t count, uint8_t first) {
    Bytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

struct Write {
    uint32_t address;
    Bytes bytes;
};

// Applies the writes to a FlashModel and to a plain array of the same span, then compares both.
void expect_same_as_plain_memory(const std::vector<Write>& writes, uint32_t base, uint32_t span,
                                 size_t segments) {
    FlashModel flash;
    // plain starts as all kErased, so gaps left by the writes compare equal to unwritten flash.
    // Every write must fall inside base..base+span.
    Bytes plain(span, FlashModel::kErased);
    for (const Write& w : writes) {
        flash.write(w.address, w.bytes.data(), w.bytes.size());
        // Later writes overwrite earlier ones here in order, which the model must reproduce.
        std::copy(w.bytes.begin(), w.bytes.end(), plain.begin() + (w.address - base));
    }
    EXPECT_EQ(flash.read(base, span), plain);
    // The number of contiguous written ranges. Touching writes merge too: "prepended" writes b+16
    // and then b, and expects 1.
    EXPECT_EQ(flash.ranges().size(), segments);
}

}  // namespace

TEST(FlashModel, WritesInAnyOrderReadBackAsPlainMemory) {
    const uint32_t b = 0x1000;
    struct Case {
        const char* name;
        std::vector<Write> writes;
        size_t segments;
    };
    const std::vector<Case> cases = {
        {"appended block by block",
         {{b, counting(16, 0)}, {b + 16, counting(16, 16)}, {b + 32, counting(8, 32)}},
         1},
        {"prepended", {{b + 16, counting(16, 0)}, {b, counting(16, 100)}}, 1},
        {"overwrites the middle", {{b, counting(32, 0)}, {b + 8, counting(4, 200)}}, 1},
        {"gap left erased", {{b, counting(8, 0)}, {b + 20, counting(8, 50)}}, 2},
        {"bridges two segments",
         {{b, counting(8, 0)}, {b + 20, counting(8, 50)}, {b + 4, counting(20, 90)}},
         1},
        {"covers everything before",
         {{b + 4, counting(4, 0)}, {b + 12, counting(4, 9)}, {b, counting(24, 70)}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A span of 48 covers the farthest write, b+32 plus 8 bytes, which ends at offset 40, and
        // leaves erased bytes after it.
        expect_same_as_plain_memory(c.writes, b, 48, c.segments);
    }
}
