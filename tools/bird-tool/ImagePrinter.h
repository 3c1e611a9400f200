// Prints a .bird file: header, payload summary, block table and decoded records.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace birdtool {

// Returns false when the file is not a well-formed image; every problem is printed.
bool PrintImage(const std::vector<uint8_t>& file, std::ostream& out);

}  // namespace birdtool
