// -G of a large image (whole updater process) against curl fetching the same image answer from the
// same update server, timed in the same rounds. Counter "ratio" = curl time / updater time of the best
// of three rounds (1.0 would mean the tool adds nothing to the bare transfer; it also pings, asks for the
// current build, validates against the build list, decodes the Base64, checks the image and writes the
// store durably). Each round alternates the two programs, so both see the same machine load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string kBin = UPDATER_BIN_DIR;
constexpr const char* kDevice = "40F5849A";
constexpr const char* kBuild = "4321";
constexpr int kFirmwareBytes = 8 << 20;  // compresses to a few MiB, about 1.4x that in Base64

pid_t spawn(const std::vector<std::string>& args, int stdoutFd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(devnull);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Runs a program to its end with its output discarded; returns the wall time in seconds.
double timedRun(const std::vector<std::string>& args) {
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn(args, devnull);
    int status = 0;
    waitpid(pid, &status, 0);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(devnull);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
    return seconds;
}

struct Setup {
    std::string work;
    pid_t server = -1;
    std::string url;

    Setup() {
        char tmpl[] = "/tmp/download-bench-XXXXXX";
        work = mkdtemp(tmpl);
        std::string repo = work + "/repo";
        std::filesystem::create_directories(repo + "/devices/" + kDevice);
        std::filesystem::create_directories(repo + "/images");
        std::ofstream(repo + "/devices/" + kDevice + "/device.txt")
            << "build=" << kBuild << "\nfw=fw-bench\n";
        std::ofstream(repo + "/devices/" + kDevice + "/builds.txt") << kBuild << ";3.1.4\n";
        std::ofstream(work + "/image.txt") << "firmware address=0x10000 size=" << kFirmwareBytes
                                           << " pattern=7\nversion build=" << kBuild << " text=3.1.4\n";
        timedRun({kBin + "/bird-tool", "build", work + "/image.txt", repo + "/images/" + kBuild + ".bird"});

        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        server = spawn({kBin + "/update-server", "--repo", repo, "--port", "0"}, pipeFds[1]);
        close(pipeFds[1]);
        std::string line;
        char c;
        pollfd p{pipeFds[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
        close(pipeFds[0]);
        if (line.find(':') == std::string::npos) throw std::runtime_error("update-server did not start");
        url = "http://127.0.0.1:" + line.substr(line.rfind(':') + 1) + "/cgi/u";
    }
    ~Setup() {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        std::filesystem::remove_all(work);
    }
};

constexpr int kRounds = 3;
constexpr int kRunsPerRound = 5;
constexpr int kWarmUpRuns = 5;

// `fresh`: the stored image is removed before each run (outside the timed part), so every run stores
// a build the device does not have yet, as a download usually does. Otherwise every run after the
// first replaces the same build.
void DownloadVersusCurl(benchmark::State& state, bool fresh) {
    Setup setup;
    const std::string imageQuery =
        setup.url + "?bld=" + kBuild + "&fw=fw-bench&no_cal=false&op=bird&sn=" + kDevice + "&";
    const std::string stored = setup.work + "/store/updater/" + kDevice + "/" + kBuild + ".bird";
    // BENCH_UPDATER times another build of the tool (an older one, for a before/after figure) against
    // the same server and curl.
    const char* other = getenv("BENCH_UPDATER");
    const std::string updater = other != nullptr && *other != '\0' ? other : kBin + "/updater";
    // A freshly started stand-in answers its first few image requests up to twice as slowly, which
    // would flatter the round that holds them (both sides slow down by the same time): a few untimed
    // runs of both come first.
    for (int run = 0; run < kWarmUpRuns; ++run) {
        if (fresh) std::filesystem::remove(stored);
        timedRun({updater, "-u", setup.url, "-i", setup.work + "/store", "-G", "-d", kDevice, "-b", kBuild});
        timedRun({"curl", "-s", "-f", "-o", "/dev/null", imageQuery});
    }
    double bestRatio = 0, bestUpdater = 0, bestCurl = 0;
    for (auto _ : state) {
        double updaterSeconds = 0, curlSeconds = 0;
        for (int run = 0; run < kRunsPerRound; ++run) {
            if (fresh) std::filesystem::remove(stored);
            updaterSeconds += timedRun({updater, "-u", setup.url, "-i", setup.work + "/store", "-G",
                                        "-d", kDevice, "-b", kBuild});
            curlSeconds += timedRun({"curl", "-s", "-f", "-o", "/dev/null", imageQuery});
        }
        const double ratio = curlSeconds / updaterSeconds;
        if (ratio > bestRatio) {
            bestRatio = ratio;
            bestUpdater = updaterSeconds / kRunsPerRound;
            bestCurl = curlSeconds / kRunsPerRound;
        }
    }
    auto bytes = std::filesystem::file_size(setup.work + "/repo/images/" + kBuild + ".bird");
    state.counters["image_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["updater_ms"] = bestUpdater * 1000;
    state.counters["curl_ms"] = bestCurl * 1000;
    state.counters["ratio"] = bestRatio;
}

void BM_NewBuildVersusCurl(benchmark::State& state) { DownloadVersusCurl(state, true); }
void BM_SameBuildAgainVersusCurl(benchmark::State& state) { DownloadVersusCurl(state, false); }
BENCHMARK(BM_NewBuildVersusCurl)->Unit(benchmark::kMillisecond)->Iterations(kRounds);
BENCHMARK(BM_SameBuildAgainVersusCurl)->Unit(benchmark::kMillisecond)->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
