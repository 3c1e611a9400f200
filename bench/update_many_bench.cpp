// -U of 8 simulated devices over TCP (one simulator process each, on 127.0.0.1 at its own port) in
// one run of the tool, against -U of one of them alone. ratio = time(8) / time(1): 8 would mean the
// devices were updated one after the other, 1 that eight cost no more than one.
// Where the time goes: updater_cpu_s is the tool's CPU time in the run, sims_cpu_s the simulators'
// together; wall_s against (updater_cpu_s + sims_cpu_s) / 2 cores says whether the run waits for
// the processor or for round trips and the protocol's own pauses.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/app_process.h"
#include "tests/support/device_sim_process.h"
#include "tests/support/store_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDevices = 8;
constexpr unsigned kFirmwareBytes = 256 * 1024;

std::string serial_of(int index) {
    char text[9];
    snprintf(text, sizeof text, "%08X", 0x51000000u + static_cast<unsigned>(index));
    return text;
}

// A generic image: each device gets its own serial number patched in.
std::string image_description() {
    return "loader address=0x20000000 size=2048 pattern=7\n"
           "firmware address=0x00010000 size=" +
           std::to_string(kFirmwareBytes) +
           " pattern=8 at=0x00010010:00000000\n"
           "serial-offset serial=0x00010010\n"
           "version build=1300 text=2.16.0 serial=00000000 model=Ginkgo\n";
}

// User and system CPU seconds of a process so far (from /proc).
double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Timed {
    double wall = 0;
    double updaterCpu = 0;
    double simsCpu = 0;
    bool ok = false;
};

class Fleet {
  public:
    Fleet() {
        store_test::MakeBirdImage(image_description(), image());
        for (int i = 0; i < kDevices; ++i)
            sims.push_back(std::make_unique<DeviceSimProcess>(std::vector<std::string>{
                "--serial", serial_of(i), "--build", "1234", "--new-build", "1300", "--new-version", "2.16.0",
                "--load-delay-ms", "100", "--reboot-delay-ms", "100"}));
    }
    std::string image() const { return dir / "image.bird"; }

    // -U of the first `count` devices in one run of the tool.
    Timed update(int count) {
        std::string serials, hosts;
        for (int i = 0; i < count; ++i) {
            serials += (i ? "," : "") + serial_of(i);
            hosts += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(sims[i]->port());
        }
        double simsBefore = 0;
        for (auto& sim : sims) simsBefore += process_cpu_seconds(sim->pid());
        const double childrenBefore = children_cpu_seconds();
        const auto start = Clock::now();
        ProcessResult run = RunProcess(std::string(UPDATER_BIN_DIR) + "/updater",
                                       {"-u", "http://127.0.0.1:1", "-i", dir / "home", "-U", "-d", serials,
                                        "--host", hosts, "-f", image()},
                                       300);
        Timed timed;
        timed.wall = std::chrono::duration<double>(Clock::now() - start).count();
        timed.updaterCpu = children_cpu_seconds() - childrenBefore;
        for (auto& sim : sims) timed.simsCpu += process_cpu_seconds(sim->pid());
        timed.simsCpu -= simsBefore;
        timed.ok = run.status == 0;
        if (!timed.ok)
            fprintf(stderr, "updater failed (%d):\n%s\n%s\n", run.status, run.out.c_str(), run.err.c_str());
        return timed;
    }

  private:
    store_test::ScratchDir dir;
    std::vector<std::unique_ptr<DeviceSimProcess>> sims;
};

void BM_UpdateEightDevicesVsOne(benchmark::State& state) {
    Fleet fleet;
    Timed one{}, eight{};
    int runs = 0;
    for (auto _ : state) {
        // Interleaved, so a change in the machine's load touches both.
        Timed a = fleet.update(1);
        Timed b = fleet.update(kDevices);
        if (!a.ok || !b.ok) {
            state.SkipWithError("an update failed");
            return;
        }
        one.wall += a.wall;
        one.updaterCpu += a.updaterCpu;
        one.simsCpu += a.simsCpu;
        eight.wall += b.wall;
        eight.updaterCpu += b.updaterCpu;
        eight.simsCpu += b.simsCpu;
        ++runs;
    }
    if (runs == 0) return;
    state.counters["one_s"] = one.wall / runs;
    state.counters["eight_s"] = eight.wall / runs;
    state.counters["ratio"] = eight.wall / one.wall;
    state.counters["one_updater_cpu_s"] = one.updaterCpu / runs;
    state.counters["one_sims_cpu_s"] = one.simsCpu / runs;
    state.counters["eight_updater_cpu_s"] = eight.updaterCpu / runs;
    state.counters["eight_sims_cpu_s"] = eight.simsCpu / runs;
}
BENCHMARK(BM_UpdateEightDevicesVsOne)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
