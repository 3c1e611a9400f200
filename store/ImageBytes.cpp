/*
 * Allocates image buffers. Sizes under 2 MiB use malloc, with at least one byte so zero still
 * yields a pointer. Larger sizes are rounded up to whole 2 MiB pages, for example 3 MiB to 4 MiB,
 * and aligned for huge pages.
 */
#include "store/ImageBytes.h"

#include <sys/mman.h>

#include <limits>

namespace {

constexpr uint64_t kHugePage = 2u << 20;

}  // namespace

ImageBytes AllocateImageBytes(uint64_t size) {
    // Rejecting sizes this close to the maximum keeps the rounding below from wrapping.
    if (size >= std::numeric_limits<size_t>::max() - kHugePage) return nullptr;
    if (size < kHugePage) return ImageBytes(static_cast<unsigned char*>(malloc(size > 0 ? size : 1)));
    const uint64_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    auto* bytes = static_cast<unsigned char*>(aligned_alloc(kHugePage, rounded));
    // Only advice: where the kernel does not follow it nothing changes.
    if (bytes != nullptr) madvise(bytes, rounded, MADV_HUGEPAGE);
    return ImageBytes(bytes);
}
