#include "app/CommandDispatch.h"

#include <string>

#include "app/ArgumentReaders.h"
#include "app/ResultPrinters.h"
#include "app/UpdateMany.h"
#include "app/Usage.h"
#include "app/WatchMode.h"
#include "store/BuildPath.h"
#include "updater/UpdaterRecovery.h"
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

// A port that cannot work is refused before any probe or download, with its path and cause.
bool usable_port(const std::string& port, ErrorCountingDisplay& display) {
    const std::string problem = _serial_port_problem(port);
    if (problem.empty()) return true;
    display.message(kError, "Cannot use the serial port %s", port.c_str());
    display.cause("%s", problem.c_str());
    return false;
}

bool run_fingerprint(Parameters& params, Updater& updater, ErrorCountingDisplay& display,
                     JsonReport& report) {
    if (!usable_port(params.serialPort, display)) return false;
    Fingerprint fingerprint{};
    if (!updater.Get_Fingerprint(fingerprint, params.serialPort, Updater::DEFAULT_RECOVERY_SERIAL,
                                 params.firmwareFile, params.baudRate, true)) {
        display.message(kError, "Got no response from chip");
        return false;
    }
    _display_fingerprint(display, fingerprint);
    display.message(kInfo, "Chip: %s", FingerprintChipName(fingerprint.chip));
    report.Fingerprint(fingerprint, updater.GetRecoveryChip());
    return true;
}

bool run_download(Parameters& params, Updater& updater, ErrorCountingDisplay& display, JsonReport& report) {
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
    const std::string name = params.buildNumber + ".bird";
    report.Download(params.deviceSerial, build,
                    BuildPath(updater.GetStorageDirectory().c_str(),
                              JsonReport::SerialText(params.deviceSerial).c_str(), name.c_str(), nullptr));
    return true;
}

// A listing: the table (empty or not) is the result, and an error met on the way is on the error
// stream. Scripts read the table; status 1 would make "nothing reachable" look like a bad command line.
int run_discover(Parameters& params, Updater& updater, ErrorCountingDisplay& display, JsonReport& report) {
    linkType type = (params.transportGiven && params.transport != TRANSPORT_RECOVER) ? params.transport : 0;
    // --host reaches the device (or router) over TCP/IP, whatever -t says.
    if (updater.HasDirectHost()) type = linkTypeTCPIP;
    std::vector<DeviceInfo> devices;
    if (params.routerSerial != 0) {
        display.message(kInfo, "Searching for Corvel Network devices connected to %08X", params.routerSerial);
        devices = updater.Discover_CVNetwork_Devices(params.routerSerial, type);
    } else {
        display.message(kInfo, "Searching for Corvel devices");
        if (type == 0) type = linkTypeUSB;
        devices = updater.Discover_Devices(type);
    }
    _display_device_list(display, devices, type);
    report.Devices(devices, type);
    return EXIT_OK;
}

// Ctrl-C ended the firmware write between two blocks: the device waits in its loader.
int interrupted_update(Parameters& params, ErrorCountingDisplay& display, JsonReport& report) {
    display.message(kError, "Interrupted: the firmware transfer to %08X was stopped", params.deviceSerial);
    display.cause("the device is left in its loader; run -U again for %08X to finish the update",
                  params.deviceSerial);
    report.Interrupted(display.Errors().back().message, display.Errors().back().cause);
    return INTERRUPT_EXIT_STATUS;
}

// afterFailedDownload: a -G of this run failed; the update still runs, with what the store holds.
int run_update(Parameters& params, Updater& updater, ErrorCountingDisplay& display, JsonReport& report,
               bool afterFailedDownload) {
    unsigned build = build_number(params.buildNumber);
    if (params.transport == TRANSPORT_RECOVER) {
        report.Ran("recover");
        // The boot ROM is reached only through the port (or "USB" for an i.MX ROM's HID device).
        if (params.serialPort.empty()) {
            display.message(kError, "Must specify the serial port used for connecting");
            display.cause("-s PORT is required for -U -t RECOVER (-s USB for an i.MX boot ROM on USB)");
            return EXIT_FAILED;
        }
        if (!usable_port(params.serialPort, display)) return EXIT_FAILED;
        bool recovered =
            updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.deviceSerial,
                                     params.firmwareFile, params.overrideModelCheck);
        report.Recovery(params.deviceSerial, recovered);
        return recovered ? EXIT_OK : EXIT_FAILED;
    }
    report.Ran("update");
    if (params.deviceSerial == 0) {
        display.message(kError, "Must specify the specific device to be updated");
        return EXIT_FAILED;
    }
    UpdateOutcome outcome;
    bool updated =
        updater.Update_Firmware(params.deviceSerial, build, params.firmwareFile, params.moduleAddress,
                                params.routerSerial, params.overrideModelCheck, &outcome, afterFailedDownload);
    outcome.serial = params.deviceSerial;
    report.Update(outcome);
    if (!updated && InterruptRequested()) return interrupted_update(params, display, report);
    return updated ? EXIT_OK : EXIT_FAILED;
}

bool require_serial(Parameters& params, ErrorCountingDisplay& display, const char* commandName) {
    if (params.deviceSerial != 0) return true;
    display.message(kError, "Error must supply a serial number for the %s command", commandName);
    _display_usage(false, false);
    return false;
}
}  // namespace

int RunCommands(Parameters& params, Updater& updater, ErrorCountingDisplay& display, JsonReport& report) {
    int status = EXIT_OK;
    const CommandsClass& commands = params.commands;
    bool downloadFailed = false;
    if (params.watch) {
        report.Ran("watch");
        if (const std::string problem = WatchProblem(params); !problem.empty()) {
            display.message(kError, "Cannot watch for devices");
            display.cause("%s", problem.c_str());
            return EXIT_FAILED;
        }
        return RunWatch(params, updater, display);
    }

    // Several devices (-d A,B,...) run apart from the one-device commands below.
    if (IsDeviceListRun(params)) return RunDeviceList(params, updater, display, report);

    if (commands.IsSet(COMMAND_FINGERPRINT)) {
        report.Ran("fingerprint");
        if (params.serialPort.empty()) {
            display.message(kError, "Must specify the serial port used for connecting");
            return EXIT_FAILED;
        }
        if (!run_fingerprint(params, updater, display, report)) status = EXIT_FAILED;
    }

    if (commands.IsSet(COMMAND_GET)) {
        report.Ran("download");
        if (params.deviceSerial == 0) {
            display.message(kError, "-G must specify a specific device via -d");
            display.message(kError, "--help for usage information");
            return EXIT_FAILED;
        }
        downloadFailed = !run_download(params, updater, display, report);
        status = downloadFailed ? EXIT_FAILED : EXIT_OK;
    }

    if (commands.IsSet(COMMAND_DISCOVER)) {
        report.Ran("discover");
        return run_discover(params, updater, display, report);
    }
    if (commands.IsSet(COMMAND_UPDATE)) {
        // An update after a failed download did not install what was asked for, even when it succeeds.
        const int updated = run_update(params, updater, display, report, downloadFailed);
        return downloadFailed && updated != INTERRUPT_EXIT_STATUS ? EXIT_FAILED : updated;
    }

    if (commands.IsSet(COMMAND_BUILDS)) {
        report.Ran("builds");
        if (!require_serial(params, display, "List Builds")) return EXIT_FAILED;
        size_t errorsBefore = display.ErrorCount();
        BuildList builds = updater.Get_BuildList(params.deviceSerial);
        // A failed request is not an empty list: its error and cause lines say what happened.
        if (display.ErrorCount() == errorsBefore) _display_builds(display, builds, params.deviceSerial);
        report.Builds("server", params.deviceSerial, builds);
        return status_since(display, errorsBefore);
    }
    if (commands.IsSet(COMMAND_LOCAL_BUILDS)) {
        report.Ran("local-builds");
        if (!require_serial(params, display, "List Local Builds")) return EXIT_FAILED;
        size_t errorsBefore = display.ErrorCount();
        BuildList builds = updater.Get_BuildListLocal(params.deviceSerial);
        if (display.ErrorCount() == errorsBefore) _display_builds(display, builds, params.deviceSerial);
        report.Builds("local", params.deviceSerial, builds);
        return status_since(display, errorsBefore);
    }
    if (commands.IsSet(COMMAND_JWT)) {
        report.Ran("token");
        if (!require_serial(params, display, "Get JWT")) return EXIT_FAILED;
        size_t errorsBefore = display.ErrorCount();
        std::string token = updater.Get_JWT(params.deviceSerial);
        _display_jwt(display, token);
        report.Token(params.deviceSerial, token);
        return status_since(display, errorsBefore);
    }
    return status;
}
