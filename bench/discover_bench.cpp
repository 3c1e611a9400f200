// -D over USB: Discover_Devices on an emulated bus of several devices (each connected, read and
// released), per device, against one link create and destroy of the same device in the same run.
// ratio = link create+destroy time / discovery time per device (1 would mean reading a device costs
// nothing beyond opening its link).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "output/UpdaterDisplayInterface.h"
#include "common/link/cvLink.h"
#include "support/usb_emulator.h"
#include "updater/Updater.h"

namespace {

// Declared before kEmulated, so within this file it is constructed before RunUnderUmockdev writes
// the reason into it during static initialisation.
std::string gWhyNotEmulated;
const bool kEmulated = usbemu::RunUnderUmockdev(&gWhyNotEmulated);

constexpr int kDevices = 4;
constexpr uint8_t kModule = 4;

using Clock = std::chrono::steady_clock;

// Drops progress and info output so printing does not enter the timing, while errors still reach
// stderr.
class QuietDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { fprintf(stderr, "%s\n", text); }
};

// What -D asks a device: synchronisation, the build query and three system-entity gets.
std::vector<uint8_t> device_answer(const std::vector<uint8_t>& packet) {
    // Replies start with the module address; packets matching neither pattern get the emulator's
    // scripted answer.
    if (packet.size() >= 4 && packet[2] == 0x49 && packet[3] == 0xFF)
        return {kModule, 6, 0x49, 0xFF, 0, 0, 4, 0xD2};
    if (packet.size() >= 5 && packet[2] == 3 && (packet[3] & 0x40)) {
        const uint8_t option = packet[3] & 0x3F;
        if (option == 7) return {kModule, 7, 3, option, 0, 0x02, 0x0F, 0x00, 0x00};
        // Only option 1 returns the module address in its last byte; other options return zero
        // there.
        return {kModule, 4, 3, option, 0, static_cast<uint8_t>(option == 1 ? kModule : 0)};
    }
    return usbemu::ScriptedAnswer(kModule, packet);
}

// The devices are added once, on the first call, with consecutive serial numbers 0x40F58490 to
// 0x40F58493.
std::vector<uint32_t>& bus() {
    static std::vector<uint32_t> serials = [] {
        std::vector<uint32_t> made;
        for (int i = 0; i < kDevices; ++i) {
            usbemu::DeviceSpec spec;
            spec.serialNumber = 0x40F58490u + static_cast<uint32_t>(i);
            spec.moduleAddress = kModule;
            usbemu::UsbEmulator::instance().add(spec).setResponder(device_answer);
            made.push_back(spec.serialNumber);
        }
        return made;
    }();
    return serials;
}

void BM_DiscoverPerDeviceVsLinkCreateDestroy(benchmark::State& state) {
    if (!kEmulated) {
        state.SkipWithError(("no emulated USB bus: " + gWhyNotEmulated).c_str());
        return;
    }
    // Calling bus() here puts the devices on the emulated bus before the first discovery.
    const uint32_t first = bus().front();
    QuietDisplay display;
    Updater updater("http://127.0.0.1:1", "/tmp", display);
    std::vector<double> perDevice, perLink;
    for (auto _ : state) {
        auto start = Clock::now();
        std::vector<DeviceInfo> found = updater.Discover_Devices(1);
        // Total discovery time is divided by the device count; for example, 40 ms for four devices
        // gives 10 ms.
        perDevice.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kDevices);
        // A missing or failed device ends the run, because the per-device time would then cover
        // less work.
        if (found.size() != kDevices ||
            std::any_of(found.begin(), found.end(), [](const DeviceInfo& d) { return d.error != 0; })) {
            state.SkipWithError("a device was not read");
            return;
        }
        start = Clock::now();
        // Only the first device's link is timed, once per iteration.
        cvLinkHandle link = cvLink_CreateUSB(first);
        if (link == 0) {
            state.SkipWithError("link could not be made");
            return;
        }
        cvLink_Destroy(&link);
        perLink.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    // Sorts a copy only up to its middle element; with ten samples it returns index 5, the upper
    // of the two middle values.
    auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    state.counters["device_ms"] = median(perDevice) * 1e3;
    state.counters["link_ms"] = median(perLink) * 1e3;
    // For example, a 2 ms link and a 10 ms device give a ratio of 0.2.
    state.counters["ratio"] = median(perLink) / median(perDevice);
}
// Ten iterations give ten samples to each median.
BENCHMARK(BM_DiscoverPerDeviceVsLinkCreateDestroy)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
