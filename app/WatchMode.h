// -U --watch: a production bench's loop. Waits for devices of the family to appear on USB, updates
// each one that appears with the build the command line chose, prints one result line per device
// (one JSON line with --json) and goes on waiting until Ctrl-C.
#pragma once

#include <string>

#include "app/ErrorCountingDisplay.h"
#include "app/Parameters.h"
#include "updater/Updater.h"

// Why this command line cannot watch (options that name one device or another transport); empty
// when it can.
std::string WatchProblem(const Parameters& params);

// Runs the watch until Ctrl-C. Returns 0 when every device it updated succeeded, 1 when one failed
// (or the bus cannot be watched), 130 when Ctrl-C cut a firmware write short.
int RunWatch(const Parameters& params, Updater& updater, ErrorCountingDisplay& display);
