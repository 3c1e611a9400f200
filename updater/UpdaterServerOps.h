// Internal routines of the engine's server operations (Get_BuildList, Get_JWT, Download_Firmware).
#pragma once

#include <optional>
#include <string>

// True when the update server lists `build` for the device.
bool _valid_build(unsigned serial, unsigned build, const char* url);

// A build number written in decimal digits (blanks around it allowed), within 32 bits; nothing otherwise.
std::optional<unsigned> _parse_build_number(const std::string& text);

// Like _parse_build_number, but a failure is logged and gives 0.
unsigned _build_or_zero(const std::string& text);

// The local time as ctime writes it, without its newline (settings dates).
std::string _ctime_text();
