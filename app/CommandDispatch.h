// Runs the requested commands in their fixed order and gives the process exit status.
#pragma once

#include "app/ErrorCountingDisplay.h"
#include "app/Parameters.h"
#include "updater/Updater.h"

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;

// -N, then -G, then exactly one of -D, -U, -B, -L, -J. Returns 0 or 1.
int RunCommands(Parameters& params, Updater& updater, ErrorCountingDisplay& display);
