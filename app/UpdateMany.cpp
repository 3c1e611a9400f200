/*
 * Runs -U, optionally after -G, over a list of devices. usable_list first rejects command lines
 * the list form cannot serve; then worker threads take indexes from a shared atomic counter and
 * call run_one, which gives each device its own Updater engine and a FirstErrorDisplay over one
 * common DeviceConsole. run_one writes only the results slot of its own index, so the threads do
 * not share result entries. After all threads are joined and the console is finished,
 * RunDeviceList prints the summary table and the updated count, hands the per-device JSON to the
 * report and chooses the exit status.
 */
#include "app/UpdateMany.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "app/DeviceConsole.h"
#include "output/Interrupt.h"
#include "output/TextFormat.h"
#include "store/BuildPath.h"
#include "updater/SharedDownloads.h"
#include "updater/UpdaterServerOps.h"

namespace {
constexpr UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::info;
constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::error;
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

std::string host_text(const std::pair<uint32_t, uint16_t>& host) {
    // Zero-filled so the text stays empty rather than undefined if inet_ntop writes nothing.
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = host.first;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return TextFormat("%s:%u", text, static_cast<unsigned>(host.second));
}

// The command line must name a run this form can do; false after the error line and its cause.
bool usable_list(const Parameters& params, ErrorCountingDisplay& display) {
    const size_t devices = params.deviceSerials.size();
    const CommandsClass& commands = params.commands;
    // Commands that act on one device; any one of them together with a list rejects the run.
    const bool others = commands.IsSet(COMMAND_DISCOVER) || commands.IsSet(COMMAND_BUILDS) ||
                        commands.IsSet(COMMAND_LOCAL_BUILDS) || commands.IsSet(COMMAND_JWT) ||
                        commands.IsSet(COMMAND_FINGERPRINT);
    // With a list, -U must be set and none of the single-device commands may be, e.g. -B -d A,B
    // fails here while -G -U -d A,B passes.
    if (devices > 1 && (!commands.IsSet(COMMAND_UPDATE) || others)) {
        display.message(kError, "A list of devices is taken only by -U and -G -U");
        display.cause("-d names %zu devices; give the other commands one serial number", devices);
        return false;
    }
    if (devices > 1 && params.transport == TRANSPORT_RECOVER) {
        display.message(kError, "A list of devices is taken only by -U and -G -U");
        display.cause(
            "a recovery (-t RECOVER) reaches one boot ROM on one port; recover one device at a time");
        return false;
    }
    if (devices > 1 && params.routerSerial != 0) {
        display.message(kError, "A list of devices is taken only by -U and -G -U");
        display.cause("devices behind a router (-r) share its one link; update them one at a time");
        return false;
    }
    // A host list with one or no serial number is caught here, before the count test, so it gets
    // the cause about needing a device list.
    if (params.hosts.size() > 1 && devices <= 1) {
        display.message(kError, "Invalid host obtained from argument [%s]", params.host.c_str());
        display.cause("a list of --host addresses goes with a list of devices: -U -d SERIAL,SERIAL,...");
        return false;
    }
    // With both lists, the counts must match one to one: three hosts for two serial numbers is
    // refused.
    if (params.hosts.size() > 1 && params.hosts.size() != devices) {
        display.message(kError, "Invalid host obtained from argument [%s]", params.host.c_str());
        display.cause(
            "--host names %zu addresses for %zu devices; give one ADDRESS[:PORT] per serial number of -d, in "
            "its order",
            params.hosts.size(), devices);
        return false;
    }
    // run_one reads hosts[index] for every device whenever hosts is non-empty, so a single host
    // for a list would leave the later indexes with no entry.
    if (params.hosts.size() == 1 && devices > 1) {
        display.message(kError, "Invalid host obtained from argument [%s]", params.host.c_str());
        display.cause(
            "--host names one address for %zu devices; give one ADDRESS[:PORT] per serial number of -d, in "
            "its order",
            devices);
        return false;
    }
    return true;
}

// Shared by reference by every worker: params and updater are only read, and results is written
// one slot per index.
struct RunContext {
    Parameters& params;
    Updater& updater;
    DeviceConsole& console;
    std::vector<DeviceRunResult>& results;
};

// -G of one device of the list, with the lines a lone -G shows. Returns the build, 0 on failure.
unsigned download_one(RunContext& run, Updater& engine, UpdaterDisplayInterface& out, uint32_t serial,
                      DeviceRunResult& result) {
    // Sets downloaded and downloadPath only when a build came back; the path is
    // <store>/<SerialText of serial>/<build>.bird, matching the file the download wrote.
    const Parameters& params = run.params;
    out.message(kInfo, "Retrieving firmware for device with serial number %08X", serial);
    if (params.buildNumber.empty()) {
        out.message(kInfo, "No build specified");
        out.message(kInfo, "Using Latest build");
    } else {
        out.message(kInfo, "Retrieving firmware build %s", params.buildNumber.c_str());
    }
    const unsigned build =
        engine.Download_Firmware(serial, params.buildNumber, params.overrideModelCheck, false);
    if (build != 0) {
        const std::string name = std::to_string(build) + ".bird";
        result.downloaded = build;
        result.downloadPath = BuildPath(engine.GetStorageDirectory().c_str(),
                                        JsonReport::SerialText(serial).c_str(), name.c_str(), nullptr);
    }
    return build;
}

// Keeps the device's first error line and its cause for the table and the JSON document.
class FirstErrorDisplay : public DeviceDisplay {
  public:
    FirstErrorDisplay(DeviceConsole& console, size_t index, DeviceRunResult& result)
        : DeviceDisplay(console, index), result(result) {}
    // causeOpen is true only when this is the device's first error, so the cause line that follows
    // it is kept and a later error closes the capture; error and cause always come from the same
    // pair. A null first error stores an empty string, so the next error is treated as the first.
    void error_message(const char* text) override {
        causeOpen = result.error.empty();
        if (causeOpen) result.error = text != nullptr ? text : "";
        DeviceDisplay::error_message(text);
    }
    // Every line is still passed on to DeviceDisplay; the capture only copies it.
    void cause_message(const char* text) override {
        if (causeOpen && text != nullptr) result.cause = text;
        causeOpen = false;
        DeviceDisplay::cause_message(text);
    }

  private:
    DeviceRunResult& result;
    bool causeOpen = false;
};

// Does one device from start to end on a worker thread: optional download, update, interruption
// bookkeeping, timing and the link text for the table, then tells the console its final word
// through Done.
void run_one(RunContext& run, size_t index) {
    const Parameters& params = run.params;
    DeviceRunResult& result = run.results[index];
    const uint32_t serial = params.deviceSerials[index];
    FirstErrorDisplay out(run.console, index, result);
    // Set before the interrupt test so that even a device that never started carries its serial in
    // the table and the JSON.
    result.outcome.serial = serial;
    // A Ctrl-C before the device's turn leaves it untouched.
    if (InterruptRequested()) {
        out.Done("not started");
        return;
    }
    result.started = true;
    const auto start = std::chrono::steady_clock::now();
    // A new engine for each device, built from the shared updater's URL and store, with out as its
    // display so its error lines pass through the first-error capture.
    Updater engine(run.updater.GetServerUrl(), run.updater.GetStorageDirectory(), out);
    // usable_list leaves hosts either empty or with one entry per serial number, so index is
    // within hosts here.
    if (!params.hosts.empty()) engine.SetDirectHost(params.hosts[index].first, params.hosts[index].second);

    std::string buildText = params.buildNumber;
    bool downloadFailed = false;
    if (params.commands.IsSet(COMMAND_GET)) {
        const unsigned build = download_one(run, engine, out, serial, result);
        // A failed download still goes on to Update_Firmware with the -b text and downloadFailed
        // set; the device then counts as failed whatever the update returns.
        downloadFailed = build == 0;
        // The update installs exactly what was downloaded.
        if (build != 0) buildText = std::to_string(build);
    }
    // When the text yields no number, build 0 is passed to the update.
    const unsigned build = _parse_build_number(buildText).value_or(0);
    const bool updated = engine.Update_Firmware(serial, build, params.firmwareFile, params.moduleAddress, 0,
                                                params.overrideModelCheck, &result.outcome, downloadFailed);
    // Set again so the row keeps this serial whatever Update_Firmware wrote into the outcome.
    result.outcome.serial = serial;
    // Counted as interrupted only when the update failed while Ctrl-C was pending; an update that
    // succeeded stays updated.
    if (!updated && InterruptRequested()) result.interrupted = true;
    // A transfer stopped by Ctrl-C shows no error line of its own (an update stopped before its
    // loader does).
    if (result.interrupted && result.outcome.error.empty()) {
        result.interruption = TextFormat("Interrupted: the firmware transfer to %08X was stopped", serial);
        result.interruptionCause = TextFormat(
            "the device is left in its loader; run -U again for %08X to finish the update", serial);
        out.message(kError, "%s", result.interruption.c_str());
        out.cause("%s", result.interruptionCause.c_str());
    } else if (result.interrupted) {
        result.interruption = result.outcome.error;
        result.interruptionCause = result.outcome.cause;
    }
    out.Flush();
    // E.g. updated true with downloadFailed true still gives failed.
    result.succeeded = updated && !downloadFailed;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For a --host run over TCP/IP the table shows the address and port from the command line;
    // otherwise it shows the engine's link and address, then the link alone, then "-".
    if (!params.hosts.empty() && result.outcome.link == "TCP/IP")
        result.link = "TCP/IP " + host_text(params.hosts[index]);
    else if (!result.outcome.address.empty())
        result.link = result.outcome.link + " " + result.outcome.address;
    else
        result.link = result.outcome.link.empty() ? "-" : result.outcome.link;
    out.Done(TextFormat("%s (%.1f s)", DeviceRunWord(result), result.seconds));
}

// 0 means no build is known and shows as "-".
std::string build_text(uint32_t build) { return build != 0 ? std::to_string(build) : "-"; }

nlohmann::json device_json(const DeviceRunResult& result) {
    // Starts from the single-update JSON and adds the list fields over it; an empty error or cause
    // becomes JSON null, and download is null unless a -G fetched a build.
    nlohmann::json object = JsonReport::UpdateJson(result.outcome);
    // A failed update has no time of its own; the list reports each device's whole time.
    object["seconds"] = result.seconds;
    object["result"] = DeviceRunWord(result);
    object["error"] = result.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(result.error);
    object["cause"] = result.cause.empty() ? nlohmann::json(nullptr) : nlohmann::json(result.cause);
    if (result.downloaded != 0)
        object["download"] = {{"build", result.downloaded}, {"path", result.downloadPath}};
    else
        object["download"] = nullptr;
    return object;
}
}  // namespace

bool IsDeviceListRun(const Parameters& params) {
    // A single serial number with a single host is not a list run.
    return params.deviceSerials.size() > 1 || params.hosts.size() > 1;
}

const char* DeviceRunWord(const DeviceRunResult& result) {
    // Tested in this order, so "not started" comes before "interrupted", and "interrupted" before
    // "updated" or "failed".
    if (!result.started) return "not started";
    if (result.interrupted) return "interrupted";
    return result.succeeded ? "updated" : "failed";
}

std::vector<std::string> DeviceSummaryLines(const std::vector<uint32_t>& serials,
                                            const std::vector<DeviceRunResult>& results) {
    size_t linkWidth = 4;
    for (const DeviceRunResult& result : results) linkWidth = std::max(linkWidth, result.link.size());
    const int width = static_cast<int>(linkWidth);
    std::vector<std::string> lines;
    lines.push_back(
        TextFormat("%-8s  %-*s  %-14s  %7s  %s", "Serial", width, "Link", "Build", "Seconds", "Result"));
    // Stops at the shorter of the two vectors, so a length mismatch drops rows rather than reading
    // past either one.
    for (size_t i = 0; i < results.size() && i < serials.size(); ++i) {
        const DeviceRunResult& result = results[i];
        // Before and after builds joined by an arrow, e.g. 99528558 -> 99528560, or "- -> -" when
        // neither is known.
        const std::string builds =
            build_text(result.outcome.buildBefore) + " -> " + build_text(result.outcome.buildAfter);
        lines.push_back(TextFormat("%08X  %-*s  %-14s  %7.1f  %s", serials[i], width,
                                   result.link.empty() ? "-" : result.link.c_str(), builds.c_str(),
                                   result.seconds, DeviceRunWord(result)));
    }
    return lines;
}

int RunDeviceList(Parameters& params, Updater& updater, ErrorCountingDisplay& display, JsonReport& report) {
    // Exit status: 0 when every device succeeded; 1 for a refused command line or any failure;
    // INTERRUPT_EXIT_STATUS when a device was interrupted or never started while Ctrl-C is still
    // requested.
    if (!usable_list(params, display)) return kExitFailed;
    if (params.commands.IsSet(COMMAND_GET)) report.Ran("download");
    report.Ran("update");

    const size_t count = params.deviceSerials.size();
    std::vector<DeviceRunResult> results(count);
    {
        // Devices of one run that need the same generic image fetch it once.
        SharedDownloadScope sharedDownloads;
        DeviceConsole console(display, params.deviceSerials);
        RunContext run{params, updater, console, results};
        // next++ hands each index to exactly one worker, so every device runs once and a worker
        // that finishes early takes the next one; a worker stops once the claimed index reaches
        // count.
        std::atomic<size_t> next{0};
        auto worker = [&run, &next, count] {
            for (size_t index = next++; index < count; index = next++) run_one(run, index);
        };
        // A --jobs of 0, or one larger than the list, starts one thread per device; e.g. --jobs 2
        // with 5 devices starts 2 threads that share the 5 indexes.
        const size_t jobs = params.jobs == 0 ? count : std::min<size_t>(params.jobs, count);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < jobs; ++i) {
            try {
                threads.emplace_back(worker);
            } catch (const std::system_error&) {
                break;  // fewer at once; the ones running take the rest
            }
        }
        // If no thread could be started, the calling thread works through the whole list itself.
        if (threads.empty()) worker();
        // Every thread is joined before results is read and before run, console and the shared
        // download scope leave this block.
        for (std::thread& thread : threads) thread.join();
        // Called after the joins, when no worker writes to the console any more.
        console.Finish();
    }

    size_t updated = 0;
    bool interrupted = false;
    std::vector<nlohmann::json> devices;
    for (const DeviceRunResult& result : results) {
        if (result.succeeded) ++updated;
        // A device that never started also counts here, so stopping the list with Ctrl-C returns
        // the interrupt status even when the devices that did start all finished.
        interrupted = interrupted || result.interrupted || !result.started;
        devices.push_back(device_json(result));
    }
    // An empty line separates the per-device output from the table.
    display.message(kInfo, "%s", "");
    for (const std::string& line : DeviceSummaryLines(params.deviceSerials, results))
        display.message(kInfo, "%s", line.c_str());
    display.message(kInfo, "%zu of %zu devices updated", updated, count);
    report.DeviceUpdates(devices);
    // The interruption of the first device whose transfer Ctrl-C stopped is the run's error.
    for (size_t i = 0; i < count; ++i) {
        if (!results[i].interrupted) continue;
        report.Interrupted(TextFormat("%08X: %s", params.deviceSerials[i], results[i].interruption.c_str()),
                           results[i].interruptionCause);
        break;
    }
    // Both are needed: an interrupted or unstarted device decides the exit status only while
    // Ctrl-C is still requested.
    if (interrupted && InterruptRequested()) return INTERRUPT_EXIT_STATUS;
    return updated == count ? kExitOk : kExitFailed;
}
