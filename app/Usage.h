// Banner, maker's notice and usage texts of the command line.
#pragma once

#include <string>

#include "output/UpdaterDisplayInterface.h"

inline constexpr const char* PROGRAM_NAME = "Updater";

// Short usage always; with full the parameter text, the extended text (only when extended too)
// and the samples. Written to stderr.
void _display_usage(bool extended, bool full);
// "Version: <major.minor.patch> <Mmm dd yyyy>", the build date being the compiler's.
std::string AppVersionText();
void _display_app_version(UpdaterDisplayInterface& display);
void _display_notice(UpdaterDisplayInterface& display);
