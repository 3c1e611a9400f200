// Readers of numeric option arguments. The whole text must be digits of the base; anything else,
// a null end pointer, or a value wider than 32 bits reads as 0.
#pragma once

#include <cstdint>

uint32_t _get_hex_arg(const char* text, char** end);
uint32_t _get_int_arg(const char* text, char** end);
