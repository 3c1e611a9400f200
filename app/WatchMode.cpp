#include "app/WatchMode.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include "app/CommandDispatch.h"
#include "app/JsonReport.h"
#include "common/base/cvErrors.h"
#include "common/stream/cvUsbHotplug.h"
#include "output/Interrupt.h"
#include "output/Log.h"
#include "updater/UpdaterServerOps.h"

namespace {
constexpr UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::info;
constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::error;

// How long one wait for a device lasts before Ctrl-C is looked at again.
constexpr uint32_t kWaitSliceMs = 200;
// A loader that comes back under the default serial number cannot be told from any other.
constexpr uint32_t kLoaderSerial = Updater::DEFAULT_RECOVERY_SERIAL;

// The serial number of an eight-hex-digit text, as discovery reads it; nothing for another text.
std::optional<uint32_t> serial_of(const char* text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    if (end - text != 8 || *end != '\0' || value == 0) return std::nullopt;
    for (const char* c = text; c != end; ++c)
        if (!isxdigit(static_cast<unsigned char>(*c))) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// The why of a failed update: its first error line and what explained it.
std::string failure_text(const UpdateOutcome& outcome, bool interrupted) {
    if (interrupted) {
        char text[160];
        snprintf(text, sizeof text, "interrupted; the device is left in its loader, run -U -d %08X to finish",
                 outcome.serial);
        return text;
    }
    std::string why = outcome.error.empty() ? "the update did not complete" : outcome.error;
    if (!outcome.cause.empty()) why += "; " + outcome.cause;
    return why;
}

void print_result(const Parameters& params, ErrorCountingDisplay& display, const UpdateOutcome& outcome,
                  bool interrupted) {
    const std::string why = outcome.succeeded ? "" : failure_text(outcome, interrupted);
    if (outcome.succeeded)
        display.message(kInfo, "%08X: updated to build %u (%.1f s)", outcome.serial,
                        outcome.buildAfter != 0 ? outcome.buildAfter : outcome.buildSent, outcome.seconds);
    else
        display.message(kInfo, "%08X: FAILED: %s", outcome.serial, why.c_str());
    if (!params.json) return;
    nlohmann::json line = JsonReport::UpdateJson(outcome);
    if (outcome.succeeded)
        line["error"] = nullptr;
    else if (interrupted || outcome.error.empty())
        line["error"] = {{"message", why}, {"cause", nullptr}};
    else
        line["error"] = {
            {"message", outcome.error},
            {"cause", outcome.cause.empty() ? nlohmann::json(nullptr) : nlohmann::json(outcome.cause)}};
    printf("%s\n", line.dump().c_str());
    fflush(stdout);
}
}  // namespace

std::string WatchProblem(const Parameters& params) {
    if (!params.commands.IsSet(COMMAND_UPDATE)) return "--watch works with -U only";
    if (params.commands.IsSet(COMMAND_DISCOVER) || params.commands.IsSet(COMMAND_GET) ||
        params.commands.IsSet(COMMAND_FINGERPRINT))
        return "--watch runs -U alone: leave out -D, -G and -N";
    if (params.deviceSerial != 0) return "--watch updates whichever device appears: leave out -d";
    if (params.routerSerial != 0 || params.hostPort != 0 ||
        (params.transportGiven && params.transport != TRANSPORT_USB))
        return "--watch waits for devices on USB: leave out -r, --host and -t other than USB";
    return {};
}

int RunWatch(const Parameters& params, Updater& updater, ErrorCountingDisplay& display) {
    cvUsbWatch* watch = nullptr;
    const cvErr started = cvUsbWatch_Start(cvUsbWatchMode_Auto, &watch);
    if (started != cvErrNone) {
        display.message(kError, "Cannot watch USB for devices");
        display.cause("libusb: %s", cvError_GetErrorText(started));
        return EXIT_FAILED;
    }
    if (cvUsbWatch_UsesHotplug(watch))
        Log::log(DEBUG_Updater, "Watch: devices reported by USB hotplug notifications\n");
    else
        Log::log(DEBUG_Updater, "Watch: no USB hotplug here; looking for new devices every %d ms\n",
                 CV_USB_WATCH_RESCAN_MS);
    display.message(kInfo, "Watching USB for Corvel devices (Ctrl-C stops)");

    const unsigned build = _parse_build_number(params.buildNumber).value_or(0);
    // Every serial number tried in this watch, whatever the outcome: a device comes back on the bus
    // after its own reboot (and after a failed attempt), and must not be started on again.
    std::set<uint32_t> tried;
    int succeeded = 0;
    int failed = 0;
    int status = EXIT_OK;
    // While waiting, Ctrl-C only asks the loop to stop; during an update it acts as on a single -U.
    std::optional<InterruptDeferral> waiting(std::in_place);
    while (!InterruptRequested()) {
        cvUsbArrival arrival;
        if (cvUsbWatch_Next(watch, kWaitSliceMs, &arrival) != cvErrNone) continue;
        if (arrival.openError != 0) {
            display.message(kInfo, "USB device %u-%u: FAILED: cannot read its serial number (%s)",
                            arrival.bus, arrival.address, arrival.openErrorName);
            ++failed;
            continue;
        }
        const std::optional<uint32_t> serial = serial_of(arrival.serialText);
        if (!serial) {
            Log::log(DEBUG_Updater, "Watch: USB device %u-%u has no serial number to update by [%s]\n",
                     arrival.bus, arrival.address, arrival.serialText);
            continue;
        }
        if (*serial == kLoaderSerial) {
            Log::log(DEBUG_Updater, "Watch: a loader under the default serial number %08X is left alone\n",
                     *serial);
            continue;
        }
        if (!tried.insert(*serial).second) {
            Log::log(DEBUG_Updater, "Watch: %08X was already updated in this watch\n", *serial);
            continue;
        }
        waiting.reset();
        UpdateOutcome outcome;
        const bool updated =
            updater.Update_Firmware(*serial, build, params.firmwareFile, params.moduleAddress, 0,
                                    params.overrideModelCheck, &outcome);
        // Back to waiting before the result line, so a Ctrl-C right after it stops the loop cleanly.
        waiting.emplace();
        outcome.serial = *serial;
        outcome.succeeded = updated;
        const bool interrupted = !updated && InterruptRequested();
        print_result(params, display, outcome, interrupted);
        ++(updated ? succeeded : failed);
        if (interrupted) {
            status = INTERRUPT_EXIT_STATUS;
            break;
        }
    }
    cvUsbWatch_Stop(&watch);
    if (status == EXIT_OK && failed > 0) status = EXIT_FAILED;
    display.message(kInfo, "Watch stopped: %d updated, %d failed", succeeded, failed);
    return status;
}
