// The Updater command line: parse, banner and usage, storage set-up, then the commands in order.
#include <cstdio>
#include <string>

#include "app/CommandDispatch.h"
#include "app/ErrorCountingDisplay.h"
#include "app/JsonReport.h"
#include "app/ParameterParser.h"
#include "app/Parameters.h"
#include "app/StorageSetup.h"
#include "app/Usage.h"
#include "output/Interrupt.h"
#include "output/Log.h"
#include "updater/Updater.h"
#include "updater_version.h"

namespace {
// With --json, the one document of the run, whatever way the run ends. A watch has printed one
// line per device instead.
int finish(const Parameters& params, const ErrorCountingDisplay& display, const JsonReport& report,
           int status) {
    if ((params.json || display.JsonMode()) && !params.watch) printf("%s\n", report.Document(status, display).dump(2).c_str());
    return status;
}
}  // namespace

int main(int argc, char** argv) {
    Parameters params;
    ErrorCountingDisplay display;
    JsonReport report;
    Log::SetOutput(stderr);
    InstallInterruptHandler();

    // --json must take effect before the first line, so look for it before the parse reports anything.
    for (int i = 1; i < argc; ++i)
        if (argv[i] != nullptr && std::string(argv[i]) == "--json") display.SetJsonMode(true);

    if (_get_params(display, argc, argv, params) != 0) {
        _display_app_version(display);
        _display_notice(display);
        _display_usage(false, false);
        return finish(params, display, report, EXIT_FAILED);
    }
    if (params.json) display.SetJsonMode(true);

    if (params.versionGiven) {
        if (!display.JsonMode()) printf("%s %s\n", PROGRAM_NAME, UPDATER_VERSION_TEXT);
        return finish(params, display, report, EXIT_OK);
    }

    _display_app_version(display);
    if (params.commands.IsSet(COMMAND_HELP) || !params.commands.IsSet(COMMAND_ANY)) {
        _display_notice(display);
        _display_usage(params.debugGiven, params.helpGiven);
        return finish(params, display, report, EXIT_OK);
    }

    std::string storageDirectory;
    if (!SetupStorageDirectory(params, display, storageDirectory))
        return finish(params, display, report, EXIT_FAILED);

    int status;
    {
        Updater updater(params.serverUrl, storageDirectory, display);
        if (params.hostPort != 0) updater.SetDirectHost(params.hostAddress, params.hostPort);
        status = RunCommands(params, updater, display, report);
    }
    _release_params(params);
    return finish(params, display, report, status);
}
