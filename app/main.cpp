// The Updater command line: parse, banner and usage, storage set-up, then the commands in order.
#include <cstdio>
#include <string>

#include "app/CommandDispatch.h"
#include "app/ErrorCountingDisplay.h"
#include "output/Log.h"
#include "app/ParameterParser.h"
#include "app/Parameters.h"
#include "app/StorageSetup.h"
#include "app/Usage.h"
#include "updater/Updater.h"

int main(int argc, char** argv) {
    Parameters params;
    ErrorCountingDisplay display;
    Log::SetOutput(stderr);

    if (_get_params(display, argc, argv, params) != 0) {
        _display_app_version(display);
        _display_notice(display);
        _display_usage(false, false);
        return EXIT_FAILED;
    }

    _display_app_version(display);
    if (params.commands.IsSet(COMMAND_HELP) || !params.commands.IsSet(COMMAND_ANY)) {
        _display_notice(display);
        _display_usage(params.debugGiven, params.helpGiven);
        return EXIT_OK;
    }

    std::string storageDirectory;
    if (!SetupStorageDirectory(params, display, storageDirectory)) return EXIT_FAILED;

    int status;
    {
        Updater updater(params.serverUrl, storageDirectory, display);
        status = RunCommands(params, updater, display);
    }
    _release_params(params);
    return status;
}
