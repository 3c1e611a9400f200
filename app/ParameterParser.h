// Turns the command line into Parameters, showing a message for each argument it rejects.
#pragma once

#include "app/Parameters.h"
#include "output/UpdaterDisplayInterface.h"

// Returns 0 when the line was accepted, 1 when an option failed (its message is already shown).
// Non-option words are moved behind the options in argv.
int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters& params);
// Checks the record after a clean parse; returns 0.
int _validate_params(Parameters& params);
