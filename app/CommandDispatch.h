// Runs the requested commands in their fixed order and gives the process exit status.
#pragma once

#include "app/ErrorCountingDisplay.h"
#include "app/JsonReport.h"
#include "app/Parameters.h"
#include "output/Interrupt.h"
#include "updater/Updater.h"

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;

// -N, then -G, then exactly one of -D, -U, -B, -L, -J. Returns 0 or 1 (130 when Ctrl-C stopped a
// firmware write). What the commands found also goes into `report` (printed with --json).
int RunCommands(Parameters& params, Updater& updater, ErrorCountingDisplay& display, JsonReport& report);
