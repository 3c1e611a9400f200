// What the LPC recovery accepts before it erases anything: the vector table at address 0 and the plan
// of blocks (end marker, overlaps).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/BirdFile.h"
#include "tests/support/store_fixtures.h"
#include "updater/UpdaterRecovery.h"

namespace {

// Eight vector words, word 7 set so that all eight sum to 0 unless told otherwise.
std::vector<uint8_t> vectors(uint32_t stack, uint32_t reset, bool balanced = true) {
    // Words 2 to 4 are fixed odd values and words 5 and 6 are zero, so only the stack and reset
    // arguments differ between cases.
    uint32_t words[8] = {stack, reset, 0x1C5, 0x1C7, 0x1C9, 0, 0, 0};
    // Word 7 starts at 0 and subtracts the other seven with unsigned wrap-around. For stack
    // 0x10008000 and reset 0x1A1, the first seven sum to 0x100086F6, so word 7 becomes 0xEFFF790A
    // and all eight sum to 0 modulo 2^32.
    for (int i = 0; i < 7; ++i) words[7] -= words[i];
    // The unbalanced table sums to 1 instead. Both the checksum case and the fingerprint check
    // below rely on this.
    if (!balanced) words[7] += 1;
    // The 32-byte table is copied in the host's byte order into 64 bytes, and the last 32 bytes
    // are 0xA5 filler.
    std::vector<uint8_t> bytes(64, 0xA5);
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
}

// Each case builds one block and expects _lpc_vector_problem to return an empty text exactly when
// the table is acceptable. The case name states which field a rejected table gets wrong.
TEST(LpcVectorCheck, TakesOnlyATableTheBootRomWouldStart) {
    struct Case {
        const char* name;
        uint32_t address;
        std::vector<uint8_t> code;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"stack at the top of local RAM", 0, vectors(0x10008000, 0x1A1), true},
        {"stack in AHB RAM", 0, vectors(0x20080000, 0x7FFF1), true},
        {"checksum off by one", 0, vectors(0x10008000, 0x1A1, false), false},
        {"stack below RAM", 0, vectors(0x10000000, 0x1A1), false},
        {"stack past local RAM", 0, vectors(0x10008004, 0x1A1), false},
        {"stack in flash", 0, vectors(0x00004000, 0x1A1), false},
        {"reset vector without its Thumb bit", 0, vectors(0x10008000, 0x1A0), false},
        {"reset vector past the flash", 0, vectors(0x10008000, 0x80001), false},
        {"too short for a table", 0, std::vector<uint8_t>(28, 0), false},
        {"not at address 0", 0x1000, vectors(0x10008000, 0x1A1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The block only points into c.code, which stays alive because c refers into cases for the
        // whole loop.
        const LpcFlashBlock block{c.address, c.code.data(), static_cast<uint32_t>(c.code.size())};
        const std::string problem = _lpc_vector_problem(block);
        // On a mismatch the problem text is printed, so an unexpected rejection shows its reason.
        EXPECT_EQ(problem.empty(), c.valid) << problem;
    }
    // A bad checksum must be reported with the fingerprint message itself, not just any non-empty
    // problem.
    const std::vector<uint8_t> noise = vectors(0x10008000, 0x1A1, false);
    EXPECT_NE(_lpc_vector_problem({0, noise.data(), 64}).find("does not match this chip's fingerprint"),
              std::string::npos);
}

// Each case writes a description, builds a .bird image from it, and compares the addresses that
// _plan_lpc_flash keeps, in plan order, along with the problem text it reports.
TEST(LpcFlashPlan, StopsAtTheEndMarkerAndRefusesOverlappingCopies) {
    store_test::ScratchDir dir;
    const std::vector<uint8_t> table = vectors(0x10008000, 0x1A1);
    store_test::WriteBytes(dir / "vectors.bin", table);
    // This block puts the balanced vector table, read from a file, at address 0.
    const std::string first = "firmware address=0 file=" + (dir / "vectors.bin") + "\n";
    std::vector<uint8_t> longer = table;
    longer.resize(300, 0x5A);  // copied as 512 bytes
    store_test::WriteBytes(dir / "longer.bin", longer);
    // Once its 300 bytes are rounded up to 512, the longer block covers 0x100. A block at 0x100
    // therefore overlaps it, while a block at 0x200 only touches it.
    const std::string longerFirst = "firmware address=0 file=" + (dir / "longer.bin") + "\n";
    struct Case {
        const char* name;
        std::string description;
        std::vector<uint32_t> planned;  // block addresses; empty: refused
        const char* problem;
    };
    const std::vector<Case> cases = {
        {"blocks after the end marker are passed over",
         first + "firmware address=0x1000 data=DEADBEEF\nfirmware address=0x2000 size=100 pattern=1\n",
         {0},
         ""},
        {"copy rounded up reaches the next block",
         longerFirst + "firmware address=0x100 size=16 pattern=2\n",
         {},
         "overlap"},
        {"adjacent copies", longerFirst + "firmware address=0x200 size=256 pattern=2\n", {0, 0x200}, ""},
        {"blocks in any order", "firmware address=0x2000 size=300 pattern=3\n" + first, {0x2000, 0}, ""},
        {"no code at address 0", "firmware address=0x2000 size=300 pattern=3\n", {}, "no code for address 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same image file in the scratch directory before opening it
        // again.
        store_test::MakeBirdImage(c.description, dir / "image.bird");
        BirdFile image((dir / "image.bird").c_str());
        std::string problem;
        const std::vector<LpcFlashBlock> plan = _plan_lpc_flash(image, problem);
        std::vector<uint32_t> addresses;
        // Only addresses are compared. The blocks-in-any-order case shows that the plan keeps the
        // description's order rather than sorting it.
        for (const LpcFlashBlock& block : plan) addresses.push_back(block.address);
        EXPECT_EQ(addresses, c.planned);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

}  // namespace
