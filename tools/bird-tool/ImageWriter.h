// Turns a description into the bytes of a .bird file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ImageDescription.h"

namespace birdtool {

std::vector<uint8_t> BuildPayload(const ImageDescription& description);
std::vector<uint8_t> BuildImage(const ImageDescription& description);
// Writes to a temporary file beside path and renames it into place.
void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace birdtool
