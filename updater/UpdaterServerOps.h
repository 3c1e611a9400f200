// Internal routines of the engine's server operations (Get_BuildList, Get_JWT, Download_Firmware).
#pragma once

#include <optional>
#include <string>

#include "output/UpdaterDisplayInterface.h"
#include "server/UpdateServerRequest.h"

// True when the update server lists `build` for the device. When the list cannot be had, `failure`
// (when given) says why.
bool _valid_build(unsigned serial, unsigned build, const char* url, ServerFailure* failure = nullptr);

// The cause line after a failed server request: the HTTP status or transport error, and the URL.
void _show_server_failure(UpdaterDisplayInterface& display, const ServerFailure& failure);

// The ping every server operation starts with; false after showing the failure and its cause.
bool _ping_server(UpdaterDisplayInterface& display, const std::string& url);

// A build number written in decimal digits (blanks around it allowed), within 32 bits; nothing otherwise.
std::optional<unsigned> _parse_build_number(const std::string& text);

// Like _parse_build_number, but a failure is logged and gives 0.
unsigned _build_or_zero(const std::string& text);

// The local time as ctime writes it, without its newline (settings dates).
std::string _ctime_text();
