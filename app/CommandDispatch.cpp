#include "app/CommandDispatch.h"

#include <string>

#include "app/ArgumentReaders.h"
#include "app/ResultPrinters.h"
#include "app/Usage.h"
#include "updater/UpdaterServerOps.h"

namespace {
constexpr UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::info;
constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::error;

// A build text that is empty or not a number means "the latest".
unsigned build_number(const std::string& text) { return _parse_build_number(text).value_or(0); }

// The listing commands print what they got even when it is empty; an error shown on the way
// (server unreachable, store unreadable) still makes the exit status say so.
int status_since(const ErrorCountingDisplay& display, size_t errorsBefore) {
    return display.ErrorCount() > errorsBefore ? EXIT_FAILED : EXIT_OK;
}

bool run_fingerprint(Parameters& params, Updater& updater, ErrorCountingDisplay& display) {
    Fingerprint fingerprint{};
    if (!updater.Get_Fingerprint(fingerprint, params.serialPort, Updater::DEFAULT_RECOVERY_SERIAL,
                                 params.firmwareFile, params.baudRate, true)) {
        display.message(kError, "Got no response from chip");
        return false;
    }
    _display_fingerprint(display, fingerprint);
    return true;
}

bool run_download(Parameters& params, Updater& updater, ErrorCountingDisplay& display) {
    display.message(kInfo, "Retrieving firmware for device with serial number %08X", params.deviceSerial);
    if (params.buildNumber.empty()) {
        display.message(kInfo, "No build specified");
        display.message(kInfo, "Using Latest build");
    } else {
        display.message(kInfo, "Retrieving firmware build %s", params.buildNumber.c_str());
    }
    unsigned build =
        updater.Download_Firmware(params.deviceSerial, params.buildNumber, params.overrideModelCheck, false);
    if (build == 0) return false;
    // A following -U installs exactly what was downloaded.
    params.buildNumber = std::to_string(build);
    return true;
}

// A listing: the table (empty or not) is the result, and an error met on the way is on the error
// stream. Scripts read the table; status 1 would make "nothing reachable" look like a bad command line.
int run_discover(Parameters& params, Updater& updater, ErrorCountingDisplay& display) {
    linkType type = (params.transportGiven && params.transport != TRANSPORT_RECOVER) ? params.transport : 0;
    if (params.routerSerial != 0) {
        display.message(kInfo, "Searching for Corvel Network devices connected to %08X", params.routerSerial);
        _display_device_list(display, updater.Discover_CVNetwork_Devices(params.routerSerial, type), type);
    } else {
        display.message(kInfo, "Searching for Corvel devices");
        if (type == 0) type = linkTypeUSB;
        _display_device_list(display, updater.Discover_Devices(type), type);
    }
    return EXIT_OK;
}

int run_update(Parameters& params, Updater& updater, ErrorCountingDisplay& display) {
    unsigned build = build_number(params.buildNumber);
    if (params.transport == TRANSPORT_RECOVER) {
        bool recovered =
            updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.deviceSerial,
                                     params.firmwareFile, params.overrideModelCheck);
        return recovered ? EXIT_OK : EXIT_FAILED;
    }
    if (params.deviceSerial == 0) {
        display.message(kError, "Must specify the specific device to be updated");
        return EXIT_FAILED;
    }
    bool updated =
        updater.Update_Firmware(params.deviceSerial, build, params.firmwareFile, params.moduleAddress,
                                params.routerSerial, params.overrideModelCheck);
    return updated ? EXIT_OK : EXIT_FAILED;
}

bool require_serial(Parameters& params, ErrorCountingDisplay& display, const char* commandName) {
    if (params.deviceSerial != 0) return true;
    display.message(kError, "Error must supply a serial number for the %s command", commandName);
    _display_usage(false, false);
    return false;
}
}  // namespace

int RunCommands(Parameters& params, Updater& updater, ErrorCountingDisplay& display) {
    int status = EXIT_OK;
    const CommandsClass& commands = params.commands;

    if (commands.IsSet(COMMAND_FINGERPRINT)) {
        if (params.serialPort.empty()) {
            display.message(kError, "Must specify the serial port used for connecting");
            return EXIT_FAILED;
        }
        if (!run_fingerprint(params, updater, display)) status = EXIT_FAILED;
    }

    if (commands.IsSet(COMMAND_GET)) {
        if (params.deviceSerial == 0) {
            display.message(kError, "-G must specify a specific device via -d");
            display.message(kError, "--help for usage information");
            return EXIT_FAILED;
        }
        status = run_download(params, updater, display) ? EXIT_OK : EXIT_FAILED;
    }

    if (commands.IsSet(COMMAND_DISCOVER)) return run_discover(params, updater, display);
    if (commands.IsSet(COMMAND_UPDATE)) return run_update(params, updater, display);

    if (commands.IsSet(COMMAND_BUILDS)) {
        if (!require_serial(params, display, "List Builds")) return EXIT_FAILED;
        size_t errorsBefore = display.ErrorCount();
        BuildList builds = updater.Get_BuildList(params.deviceSerial);
        // A failed request is not an empty list: its error and cause lines say what happened.
        if (display.ErrorCount() == errorsBefore) _display_builds(display, builds, params.deviceSerial);
        return status_since(display, errorsBefore);
    }
    if (commands.IsSet(COMMAND_LOCAL_BUILDS)) {
        if (!require_serial(params, display, "List Local Builds")) return EXIT_FAILED;
        size_t errorsBefore = display.ErrorCount();
        BuildList builds = updater.Get_BuildListLocal(params.deviceSerial);
        if (display.ErrorCount() == errorsBefore) _display_builds(display, builds, params.deviceSerial);
        return status_since(display, errorsBefore);
    }
    if (commands.IsSet(COMMAND_JWT)) {
        if (!require_serial(params, display, "Get JWT")) return EXIT_FAILED;
        size_t errorsBefore = display.ErrorCount();
        _display_jwt(display, updater.Get_JWT(params.deviceSerial));
        return status_since(display, errorsBefore);
    }
    return status;
}
