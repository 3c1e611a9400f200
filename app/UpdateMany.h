// -U (and -G -U) of several devices in one run: -d SERIAL,SERIAL,... Each device is updated on its
// own thread with its own engine and display, exactly as a lone -U of it would be; the run ends
// with a summary table and exits 0 only when every device succeeded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/ErrorCountingDisplay.h"
#include "app/JsonReport.h"
#include "app/Parameters.h"
#include "updater/Updater.h"

// True when the command line names more than one device, or more than one --host address.
bool IsDeviceListRun(const Parameters& params);

// What one device of the list did.
struct DeviceRunResult {
    UpdateOutcome outcome;
    std::string link;      // for the table: "TCP/IP 10.0.4.17:9870", "USB", "-"
    double seconds = 0;    // the device's whole time, download included
    bool started = false;  // false: Ctrl-C came before its turn
    bool interrupted = false;
    bool succeeded = false;   // updated, and a -G of it (when asked for) downloaded
    unsigned downloaded = 0;  // the build a -G fetched, 0 when none
    std::string downloadPath;
    std::string error;  // its first error line and cause
    std::string cause;
    std::string interruption;  // what Ctrl-C did to it, and the cause line
    std::string interruptionCause;
};

// The result word of the table and the JSON: "updated", "failed", "interrupted", "not started".
const char* DeviceRunWord(const DeviceRunResult& result);

// The summary table: a header and one row per device, without trailing newlines.
std::vector<std::string> DeviceSummaryLines(const std::vector<uint32_t>& serials,
                                            const std::vector<DeviceRunResult>& results);

// Runs the list; `updater` gives the server URL and store every device's engine uses. Returns 0,
// 1, or 130 when Ctrl-C stopped a transfer.
int RunDeviceList(Parameters& params, Updater& updater, ErrorCountingDisplay& display, JsonReport& report);
