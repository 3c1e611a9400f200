// One entry of a firmware image's block table.
#pragma once

#include <cstdint>

// A plain value pointing into the image held by its BirdFile; valid while that object lives.
struct BirdBlock {
    uint8_t type = 0;
    uint8_t flags = 0;              // the tag's top three bits, 0-7, handed to the device as they are
    uint32_t length = 0;            // bytes of data, header not counted
    uint32_t address = 0;           // load address of loader and firmware blocks, else 0
    unsigned char* data = nullptr;  // for loader and firmware blocks this still begins with the address
};
