// The full check an image must pass before any byte of it goes to a device or into the store.
// Loading stays lenient so that listings can still show a damaged image; sending never is.
#pragma once

#include <cstdint>
#include <string>

#include "store/BirdFile.h"

// Empty when the image is sound: a valid header, a block table that adds up (no stray bytes, the
// announced block count), at least one firmware block, and every loader and firmware block long
// enough for its load address. Otherwise the first problem found, in words for the user.
std::string ImageProblem(const BirdFile& image);

// The check an image passes before it goes into the store: ImageProblem without the need for a
// firmware block, as a recovery image may carry only the loader that a boot ROM runs.
std::string StoredImageProblem(const BirdFile& image);

// After ReplaceSerialNumber on a generic image: empty when the serial number really went into the
// firmware (the serial word, or the descriptor text when only that is given); otherwise the problem.
std::string SerialPatchProblem(const BirdFile& image);
