// Buffers for the bytes of an image. A large one starts on a huge-page boundary and asks the kernel for
// huge pages, so filling it costs a handful of page faults instead of one per 4 KiB (a fault is
// expensive, in a virtual machine most of all).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

struct FreeImageBytes {
    void operator()(unsigned char* bytes) const { free(bytes); }
};
using ImageBytes = std::unique_ptr<unsigned char[], FreeImageBytes>;

// Room for `size` bytes (at least one), or null when there is none.
ImageBytes AllocateImageBytes(uint64_t size);
